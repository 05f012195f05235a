/*
 * Replaces files so that readers of the name find the old content or the new, reads regular files
 * within a size limit, and prepares folders. A write goes to a temporary copy beside the target,
 * which is synced and then renamed over it; copies left by dead writers are recognised by name and
 * lock and removed by the sweep. Reads and the private-folder check judge the opened descriptor,
 * because a name can come to mean something else between two calls. Failures come back as errno
 * values, reasons or error results.
 */
#include "common/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quillory {

namespace {

constexpr std::string_view kTemporaryPrefix = ".quillory-";
constexpr std::size_t kTemporaryRandom = 6;  // the XXXXXX of mkostemp

std::string errno_text() { return std::strerror(errno); }

// Owns the descriptor and closes it on every way out. Copying is deleted because two owners would
// close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string kind_text(mode_t mode) {
  if (S_ISLNK(mode)) return "it is a symbolic link";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISSOCK(mode)) return "it is a socket";
  return "it is not a regular file";
}

// One write may take only part of the data: if 4 of 10 bytes go out, the span shrinks to the other
// 6. On false, errno still holds the cause.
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

// Returns 0 or the errno of the step that failed. Until the rename succeeds the target is
// untouched, and a failure removes the copy.
int replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> data, mode_t mode,
                            const struct stat* keep_owner) {
  // The copy must be in the target's own folder, since rename cannot cross file systems. A bare
  // name such as "a.json" has an empty parent, hence ".".
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmp = (dir / (std::string(kTemporaryPrefix) + "XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // Held until the copy is renamed: the start-up sweep takes only copies nobody holds.
  (void)::flock(fd, LOCK_EX);
  // The error is passed in as a value because close and unlink may overwrite errno.
  auto abandon = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The umask may have taken bits away; the mode is what the caller asked for.
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  // Best effort: only a privileged process may give a file away, so a refusal does not stop the
  // write.
  if (keep_owner) (void)!::fchown(fd, keep_owner->st_uid, keep_owner->st_gid);
  if (!write_all(fd, data)) return abandon(errno);
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return abandon(errno);
  int closed = ::close(fd);
  // Cleared before the result is tested, so abandon does not close the number a second time.
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  // Syncing the folder makes the rename itself durable. The new file is already in place by now,
  // so a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  int err =
      replace_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
  if (err != 0) return make_error("cannot write " + path.filename().string() + ": " + std::strerror(err));
  return {};
}

// Matches exactly 16 characters, the prefix of 10 and 6 letters or digits: ".quillory-aB3xY9"
// passes, ".quillory-notes.txt" does not.
bool is_atomic_temporary_name(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryRandom || !name.starts_with(kTemporaryPrefix)) return false;
  for (char c : name.substr(kTemporaryPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Returns how many copies were removed; a folder that cannot be opened counts as 0.
int remove_stale_temporaries(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  // On success the stream owns dfd and closedir closes it; only after a failure must it be closed
  // by hand.
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (!is_atomic_temporary_name(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer that is still alive holds its copy locked (an instance that is ending may still be
    // writing its last state): only a copy whose writer is gone is stale.
    Fd f(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // LOCK_NB makes a held lock fail at once, so the sweep never waits for a writer. The lock
    // taken here goes when f closes at the end of the round.
    if (f.fd < 0 || ::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

FileRead read_regular_file(const std::filesystem::path& path, std::uint64_t limit, bool follow_link) {
  FileRead r;
  struct stat st {};
  // Looked at before opening, so a device is never opened at all.
  // A failed look, or anything but a regular file, ends the read with its reason.
  auto refused = [&r](bool looked, const struct stat& seen) {
    // errno is read at once, before another call can change it.
    if (!looked) {
      r.kind = FileRead::Kind::Failed;
      r.reason = errno_text();
      return true;
    }
    if (S_ISREG(seen.st_mode)) return false;
    r.kind = FileRead::Kind::NotRegular;
    r.reason = kind_text(seen.st_mode);
    return true;
  };
  const bool looked = (follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
  // A file that does not exist is no failure: r goes back without a reason.
  if (!looked && errno == ENOENT) return r;
  if (refused(looked, st)) return r;
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the look.
  Fd f(::open(path.c_str(), O_RDONLY | (follow_link ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) {
    int err = errno;
    if (err == ENOENT) return r;
    // Under O_NOFOLLOW, ELOOP means that the name is now a symbolic link.
    r.kind = err == ELOOP ? FileRead::Kind::NotRegular : FileRead::Kind::Failed;
    r.reason = err == ELOOP ? kind_text(S_IFLNK) : std::strerror(err);
    return r;
  }
  // What was opened decides: the name may have been swapped since the look above.
  if (refused(::fstat(f.fd, &st) == 0, st)) return r;
  // A file of exactly the limit is accepted.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    r.kind = FileRead::Kind::TooLarge;
    r.reason = "it is larger than " + std::to_string(limit >> 20) + " MiB";
    return r;
  }
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      // The file may have grown since fstat; read on, within the limit.
      if (text.size() >= limit) {
        // At the limit, one more byte tells a file that ends here from one that goes on, without
        // storing anything beyond the limit.
        char probe;
        ssize_t n = ::read(f.fd, &probe, 1);
        if (n > 0) {
          r.kind = FileRead::Kind::TooLarge;
          r.reason = "it is larger than " + std::to_string(limit >> 20) + " MiB";
          return r;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      // Unchanged files come here too, since only a read of 0 shows the end. Growth is 64 KiB at
      // most: with a limit of 100000, a size of 40000 becomes 100000, not 105536.
      text.resize(std::min<std::uint64_t>(limit, text.size() + 65536));
    }
    ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.kind = FileRead::Kind::Failed;
      r.reason = errno_text();
      return r;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the unused part of the buffer, which also covers a file that shrank during the read.
  text.resize(got);
  r.kind = FileRead::Kind::Text;
  r.text = std::move(text);
  return r;
}

// Makes sure dir is a real folder of this user with no access for others, creating it if needed.
// With replace_link, a symbolic link in its place is removed first; otherwise it is an error.
VoidResult make_own_dir(const std::filesystem::path& dir, bool replace_link) {
  const std::string name = dir.string();
  std::error_code ec;
  if (dir.has_parent_path() && !std::filesystem::exists(dir.parent_path(), ec)) {
    // Collected from the deepest up and created in reverse: for /a/b/c/d with only /a present,
    // /a/b is made before /a/b/c. A failed mkdir here surfaces when dir itself cannot be created.
    std::vector<std::filesystem::path> missing;
    for (auto at = dir.parent_path(); !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
      missing.push_back(at);
      // The root is its own parent, so the walk would not end there by itself.
      if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  }
  // Three rounds are just enough for the longest normal course: remove a link, create the folder,
  // open and check it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) {
      int err = errno;
      if (err == ENOENT) {
        // EEXIST means someone else was quicker; the next round examines what they made.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
          return make_error(name + " cannot be created: " + errno_text());
        continue;
      }
      struct stat st {};
      if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode) && replace_link) {
          if (::unlink(dir.c_str()) != 0)
            return make_error(name + " cannot be used: it is a symbolic link that cannot be removed: " + errno_text());
          continue;
        }
        return make_error(name + " cannot be used: " +
                          (S_ISLNK(st.st_mode) ? kind_text(st.st_mode) : std::string("it is not a folder")));
      }
      return make_error(name + " cannot be used: " + std::strerror(err));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return make_error(name + " cannot be used: " + errno_text());
    if (!S_ISDIR(st.st_mode)) return make_error(name + " cannot be used: it is not a folder");
    if (st.st_uid != ::geteuid()) return make_error(name + " cannot be used: it belongs to another user");
    // Refused, not repaired: others may already have put something into such a folder.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return make_error(name + " cannot be used: other users may write to it");
    // Narrows a merely readable folder, such as 0755 to 0700. The result is not checked.
    if ((st.st_mode & 07777) != 0700) (void)::fchmod(f.fd, 0700);
    return {};
  }
  return make_error(name + " cannot be used: it keeps changing");
}

// An existing folder is accepted. The mode goes to the last folder only, by chmod, so the umask
// does not reduce it; parents created on the way keep the default mode.
VoidResult ensure_dir(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error("cannot create " + dir.filename().string() + ": " + ec.message());
  if (::chmod(dir.c_str(), mode) != 0)
    return make_error("cannot set the mode of " + dir.filename().string() + ": " + errno_text());
  return {};
}

// A missing file is a success with no value, which callers can tell from an empty file, a success
// with an empty string.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  FileRead r = read_regular_file(path, kReadLimitBytes, /*follow_link=*/true);
  switch (r.kind) {
    case FileRead::Kind::Missing:
      return std::optional<std::string>{};
    case FileRead::Kind::Text:
      return std::optional<std::string>(std::move(r.text));
    default:
      return make_error("cannot read " + path.filename().string() + ": " + r.reason);
  }
}

}  // namespace quillory
