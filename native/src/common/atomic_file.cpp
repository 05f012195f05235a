#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quillory {

namespace {

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> data, mode_t mode,
                            const struct stat* keep_owner) {
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmp = (dir / ".quillory-XXXXXX").string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  auto abandon = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The umask may have taken bits away; the mode is what the caller asked for.
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  if (keep_owner) (void)!::fchown(fd, keep_owner->st_uid, keep_owner->st_gid);
  if (!write_all(fd, data)) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  int err = replace_file_atomically(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
  if (err != 0) return make_error("cannot write " + path.filename().string() + ": " + std::strerror(err));
  return {};
}

VoidResult ensure_dir(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error("cannot create " + dir.filename().string() + ": " + ec.message());
  if (::chmod(dir.c_str(), mode) != 0)
    return make_error("cannot set the mode of " + dir.filename().string() + ": " + errno_text());
  return {};
}

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return make_error("cannot read " + name + ": " + ec.message());
  if (!std::filesystem::exists(st)) return std::optional<std::string>{};
  if (!std::filesystem::is_regular_file(st)) return make_error("cannot read " + name + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot read " + name + ": " + errno_text());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return make_error("cannot read " + name);
  return std::optional<std::string>(out.str());
}

}  // namespace quillory
