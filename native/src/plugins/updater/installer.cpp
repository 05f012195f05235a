/*
 * Recognises Debian packages, reads their version through dpkg-deb, runs an installer command to
 * its end and arranges for a program to start after a given process is gone. Commands travel as
 * string vectors and become the pointer arrays GLib spawns from, so argument text is not parsed as
 * shell code. A failed spawn reports GLib's own text, a failed command its exit status.
 */
#include "plugins/updater/installer.hpp"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "common/glib_ptr.hpp"

namespace quillory {

namespace {

// The pointers refer into `argv`, which must outlive the result and stay unchanged meanwhile; the
// closing nullptr ends the array for GLib.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool is_debian_package(const std::filesystem::path& file) {
  static constexpr char kHeader[] = "!<arch>\ndebian-binary   ";
  // One less than the literal's size leaves out its terminating zero: 24 bytes are compared, and a
  // shorter file fails the read.
  char head[sizeof kHeader - 1] = {};
  std::ifstream in(file, std::ios::binary);
  return in.read(head, sizeof head) && std::memcmp(head, kHeader, sizeof head) == 0;
}

Result<std::string> debian_package_version(const std::filesystem::path& file) {
  std::vector<std::string> argv = {"dpkg-deb", "--field", file.string(), "Version"};
  auto args = c_argv(argv);
  gchar* out = nullptr;
  GError* error = nullptr;
  gint status = 0;
  const bool ran = g_spawn_sync(
      nullptr, args.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
      nullptr, &out, nullptr, &status, &error);
  const GCharPtr output(out);
  if (!ran) return make_error("its package version cannot be read: " + take_error(error));
  std::string version = output ? output.get() : "";
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  // `status` is a wait status, so the exit code has to be extracted; a clean exit that printed
  // nothing also counts as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || version.empty())
    return make_error("its package version cannot be read");
  return version;
}

std::vector<std::string> debian_install_command(const std::filesystem::path& package) {
  // The path must hold a slash, or apt-get would look the argument up as a package name.
  return {"/usr/bin/pkexec", "/usr/bin/apt-get", "install", "--yes", std::filesystem::absolute(package).string()};
}

VoidResult run_installer(const std::vector<std::string>& argv) {
  if (argv.empty()) return make_error("no installer is configured");
  auto args = c_argv(argv);
  GError* error = nullptr;
  gint status = 0;
  // Blocks the calling thread until the child ends; argv[0] is not searched for in PATH.
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr, nullptr, nullptr,
                    &status, &error))
    return make_error("The installer could not be started: " + take_error(error));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // pkexec answers 126 when the authorisation was refused or dismissed, 127 without an agent.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127) && argv[0].ends_with("pkexec"))
    return make_error("The update was not installed: the authorisation was refused or cancelled");
  if (WIFEXITED(status))
    return make_error("The installer failed with exit code " + std::to_string(WEXITSTATUS(status)));
  return make_error("The installer ended abnormally");
}

VoidResult start_after_exit(int pid, const std::vector<std::string>& argv) {
  if (argv.empty()) return make_error("nothing to start");
  // The script's $0 is "quillory-restart" and $1 the pid; `shift` drops the pid, leaving "$@" as
  // `argv`. `kill -0` sends no signal and only tests whether the process exists. Success here
  // means that the shell started, not yet the program.
  std::vector<std::string> full = {"/bin/sh", "-c",
                                   "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; shift; exec \"$@\"",
                                   "quillory-restart", std::to_string(pid)};
  full.insert(full.end(), argv.begin(), argv.end());
  auto args = c_argv(full);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, nullptr, &error))
    return make_error("The new version could not be started: " + take_error(error));
  return {};
}

std::filesystem::path own_executable() {
  // Resolved on the first call and then kept. Linux appends " (deleted)" once the file is
  // replaced, so "/usr/bin/app (deleted)" becomes "/usr/bin/app".
  static const std::filesystem::path path = [] {
    std::error_code ec;
    std::string p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
    return std::filesystem::path(p);
  }();
  return path;
}

}  // namespace quillory
