/*
 * Checks the decision on software GL against a made-up device directory and environment, so the
 * machine's own graphics setup has no say in the result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "shell/gtk/web_memory.hpp"

namespace quillory {
namespace {

namespace fs = std::filesystem;

TEST(WebMemory, CompositingGoesOffOnlyWhereGlIsSoftware) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("quillory-dri-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Row {
    const char* what;
    std::vector<std::string> nodes;
    std::map<std::string, std::string> env;
    bool software;
  };
  const std::vector<Row> rows = {
      {"no render node", {"card0"}, {}, true},
      {"a render node", {"card0", "renderD128"}, {}, false},
      {"software forced", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true},
      {"software not forced", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false},
  };
  for (const Row& r : rows) {
    // Each row starts from an empty directory; a renderD128 left by an earlier row would otherwise
    // count as a render node.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& n : r.nodes) std::ofstream(dir / n).put('x');
    GlEnvironment env;
    // The pointer returned stays valid because it points into the row's own map, which outlives
    // env.
    env.getenv = [&](const char* name) -> const char* {
      auto it = r.env.find(name);
      return it == r.env.end() ? nullptr : it->second.c_str();
    };
    env.dev_dri = dir.string();
    env.nvidia_control = (dir / "no-nvidia").string();
    EXPECT_EQ(gl_is_software(env), r.software) << r.what;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillory
