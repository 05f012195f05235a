// The `quillory` executable: a launcher that links GIO alone. A key binding's `--toggle` reaches the
// running program from here in one bus call; every other launch loads the program, which lives in
// quillory-program.so beside this file (or, installed, in ../lib/quillory), and runs it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "launcher/forward.hpp"
#include "manifest/build_settings.hpp"
#include "shell/api/launch_flags.hpp"

namespace {

constexpr const char* kProgramFile = "quillory-program.so";
constexpr const char* kProgramEntry = "quillory_program_main";

std::string own_folder() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return ".";
  path.resize(static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The program beside the launcher (the build tree), else where the package puts it.
std::string program_path() {
  const std::string folder = own_folder();
  std::string beside = folder + "/" + kProgramFile;
  if (::access(beside.c_str(), F_OK) == 0) return beside;
  std::string installed = folder + "/../lib/quillory/" + kProgramFile;
  return ::access(installed.c_str(), F_OK) == 0 ? installed : beside;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == quillory::kToggleFlag) {
      quillory::forward_to_running_instance(std::string(quillory::build::app_identifier), argc, argv);
      break;
    }
  const std::string path = program_path();
  // Bound at once and for everything loaded after it, as the program was when it was this file.
  void* program = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!program) {
    std::fprintf(stderr, "quillory: cannot load the program: %s\n", ::dlerror());
    return 127;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(program, kProgramEntry));
  if (!entry) {
    std::fprintf(stderr, "quillory: %s has no %s\n", path.c_str(), kProgramEntry);
    return 127;
  }
  return entry(argc, argv);
}
