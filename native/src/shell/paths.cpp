/*
 * Finds the user's data and log folders from the environment or the password database, creates
 * what is missing, and checks that a folder is private to its owner. The folder getters build on
 * xdg() and home_dir() and pass the result through ensure_private_dir(). check_private_dir() is a
 * separate step, which the getters do not call.
 */
#include "shell/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillory {

namespace {

// A relative or empty value counts as unset, so the result does not depend on the working folder
// through the variable.
std::filesystem::path xdg(const char* var, const char* fallback_under_home) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return v;
  return home_dir() / fallback_under_home;
}

// Creates the missing folders of `p` with mode 0700 (never wider, whatever the umask).
std::filesystem::path ensure_private_dir(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Walks up from the deepest folder to the first one that exists, so missing holds children
  // before parents; the creation loop below runs in reverse to make parents first.
  for (auto at = p; !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    // The root is its own parent, so the walk would not end without this.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  return p;
}

}  // namespace

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() gives -1 when it has no fixed size, hence the fallback. The found entry points into
  // this buffer, so its folder is copied into the returned path before the buffer goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir == '/')
    return found->pw_dir;
  // No home at all: the working folder's own, never a folder every user shares.
  return std::filesystem::current_path();
}

std::filesystem::path user_data_dir(const std::string& identifier) {
  return ensure_private_dir(xdg("XDG_DATA_HOME", ".local/share") / identifier);
}

std::filesystem::path user_log_dir(const std::string& identifier) {
  auto base = ensure_private_dir(xdg("XDG_STATE_HOME", ".local/state") / identifier);
  return ensure_private_dir(base / "logs");
}

VoidResult check_private_dir(const std::filesystem::path& dir, uid_t owner) {
  const std::string name = dir.string();
  // Checked on the opened folder, never through a link: a link here would send the program's
  // files wherever it points.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat lst {};
    // Opening a link with these flags can fail with either code, so lstat() is asked which case it
    // was. It only picks the wording; the folder is refused either way.
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &lst) == 0)
      return make_error(name +
                        " cannot be used: " + (S_ISLNK(lst.st_mode) ? "it is a symbolic link" : "it is not a folder"));
    return make_error(name + " cannot be used: " + std::strerror(err));
  }
  struct stat st {};
  // Starts as success, and each failed check replaces it. Wrong owner or write access for others
  // is refused, so mode 0770 fails, while 0755 only lets others read and is narrowed to 0700.
  VoidResult r;
  if (::fstat(fd, &st) != 0)
    r = make_error(name + " cannot be used: " + std::strerror(errno));
  else if (!S_ISDIR(st.st_mode))
    r = make_error(name + " cannot be used: it is not a folder");
  else if (st.st_uid != owner)
    r = make_error(name + " cannot be used: it belongs to another user");
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    r = make_error(name + " cannot be used: other users may write to it");
  else if ((st.st_mode & 07777) != 0700)
    (void)::fchmod(fd, 0700);
  ::close(fd);
  return r;
}

}  // namespace quillory
