/*
 * Replaces a file by filling a temporary one in the same folder and renaming it over the target,
 * and reads whole files back. A failure after the temporary file is opened removes it again, so
 * the target keeps its old content until the new content is complete and flushed.
 */
#include "plugins/store/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace quillory {

namespace {

std::string errno_text() { return std::strerror(errno); }

// One write may take only part of the text: if 4096 of 10000 bytes go out, the next round tries
// the remaining 5904. An interrupted call is repeated.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

VoidResult ensure_dir(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error("cannot create " + dir.string() + ": " + ec.message());
  // An existing folder keeps its old mode through create_directories, so the mode is set on every
  // call.
  if (::chmod(dir.c_str(), mode) != 0) return make_error("cannot set the mode of " + dir.string() + ": " + errno_text());
  return {};
}

VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // The process id and the counter keep two writers' names apart, and the shared folder matters
  // because a rename cannot cross file systems.
  const std::filesystem::path tmp =
      dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return make_error("cannot create " + tmp.string() + ": " + errno_text());
  auto fail = [&](const std::string& what) -> VoidResult {
    // The text is built before close and unlink, either of which may change errno.
    std::string text = what + ": " + errno_text();
    ::close(fd);
    ::unlink(tmp.c_str());
    return make_error(text);
  };
  // The umask may have taken bits away; the mode is what the caller asked for.
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of " + tmp.string());
  if (!write_all(fd, text)) return fail("cannot write " + tmp.string());
  if (::fsync(fd) != 0) return fail("cannot flush " + tmp.string());
  // The fail helper is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    std::string e = errno_text();
    ::unlink(tmp.c_str());
    return make_error("cannot close " + tmp.string() + ": " + e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = errno_text();
    ::unlink(tmp.c_str());
    return make_error("cannot replace " + path.string() + ": " + e);
  }
  // The new file is already in place, so a folder that cannot be opened or flushed does not turn
  // the write into a failure.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return make_error("cannot read " + path.string() + ": " + ec.message());
  if (!std::filesystem::exists(st)) return std::optional<std::string>{};
  if (!std::filesystem::is_regular_file(st)) return make_error("cannot read " + path.string() + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot read " + path.string() + ": " + errno_text());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return make_error("cannot read " + path.string());
  return std::optional<std::string>(out.str());
}

}  // namespace quillory
