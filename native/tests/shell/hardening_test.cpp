// The host's guards against hostile input and hostile files: request limits, the data-folder
// check, the sandbox decision and the owner of the worker threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/worker_threads.hpp"
#include "shell/gtk/web_sandbox.hpp"
#include "shell/ipc_limits.hpp"
#include "shell/paths.hpp"
#include "support/temp_dir.hpp"

namespace quillory {
namespace {

using test_support::TempDir;

TEST(IpcLimits, JsonDepthCountsOnlyStructureOutsideStrings) {
  struct Case {
    std::string text;
    std::optional<std::size_t> depth;  // within a limit of 3
  } cases[] = {
      {"", 0},
      {"42", 0},
      {"{}", 1},
      {"[[[]]]", 3},
      {"[[[[]]]]", std::nullopt},
      {"[1,[2],[3,[4]]]", 3},
      {R"({"a":"[[[[[[","b":{}})", 2},          // brackets inside a string
      {R"(["\"[[[[", {}])", 2},                  // an escaped quote does not end the string
      {R"(["\\", [[[]]]])", std::nullopt},       // an escaped backslash does
      {"]]]][[[", 3},                            // stray closers do not lower the count below zero
      {std::string(100000, '['), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text, 3), c.depth) << c.text.substr(0, 40);
  EXPECT_EQ(json_depth_within(std::string(kMaxIpcJsonDepth, '['), kMaxIpcJsonDepth), kMaxIpcJsonDepth);
  EXPECT_EQ(json_depth_within(std::string(kMaxIpcJsonDepth + 1, '['), kMaxIpcJsonDepth), std::nullopt);
}

TEST(IpcLimits, LeaveRoomForALargeImageAndSayWhatWasRefused) {
  // A 64 MiB image as bytes, or as base64 text inside JSON.
  EXPECT_GE(kMaxIpcBodyBytes, (64ull << 20) * 4 / 3 + 4096);
  EXPECT_EQ(ipc_body_too_large_text("plugin:store|set"),
            "IPC request for command plugin:store|set is too large: the body may hold at most 256 MiB");
  EXPECT_EQ(ipc_args_header_too_large_text("x"), "IPC request for command x is too large: the arguments header may hold at most 64 KiB");
  EXPECT_EQ(ipc_too_deep_text("x"), "invalid IPC body for command x: values may nest at most 64 levels deep");
}

TEST(DataFolder, OnlyAFolderOfTheUserThatNobodyElseMayWrite) {
  TempDir tmp;
  struct Case {
    const char* name;
    mode_t mode;
    bool ok;
    const char* reason;
  } cases[] = {
      {"private", 0700, true, ""},
      {"readable", 0755, true, ""},  // ours, so it is tightened
      {"group-writable", 0770, false, "other users may write to it"},
      {"world-writable", 0707, false, "other users may write to it"},
      {"sticky-shared", 01777, false, "other users may write to it"},
  };
  for (const auto& c : cases) {
    auto dir = tmp.path() / c.name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto r = check_private_dir(dir, ::geteuid());
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), dir.string() + " cannot be used: " + c.reason);
    }
    if (c.ok) {
      struct stat st{};
      ::stat(dir.c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    }
  }
  tmp.write("file", "x");
  EXPECT_EQ(check_private_dir(tmp.path() / "file", ::geteuid()).error(),
            (tmp.path() / "file").string() + " cannot be used: it is not a folder");
  EXPECT_FALSE(check_private_dir(tmp.path() / "missing", ::geteuid()).ok());
  // A folder that belongs to someone else, even with the tightest mode.
  EXPECT_EQ(check_private_dir(tmp.path() / "private", ::geteuid() + 1).error(),
            (tmp.path() / "private").string() + " cannot be used: it belongs to another user");
}

TEST(DataFolder, HomeComesFromThePasswordDatabaseWithoutHome) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::unsetenv("HOME");
  auto home = home_dir();
  ::setenv("HOME", "relative/path", 1);
  auto relative = home_dir();
  if (saved) ::setenv("HOME", keep.c_str(), 1);
  EXPECT_TRUE(home.is_absolute());
  EXPECT_NE(home, std::filesystem::path("/tmp"));
  EXPECT_EQ(relative, home);  // a relative HOME is no home either
}

TEST(WebSandbox, RunsUnsandboxedOnlyWithTheExplicitConsent) {
  ::unsetenv(kAllowUnsandboxedVar);
  auto broken = [] { return std::string("bubblewrap cannot create its namespaces"); };
  EXPECT_EQ(decide_web_sandbox([] { return std::string(); }).value_or(false), true);
  auto refused = decide_web_sandbox(broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "the web process sandbox cannot run here: bubblewrap cannot create its namespaces; set "
            "QUILLORY_ALLOW_UNSANDBOXED=1 to run without it");
  for (const char* value : {"0", "yes", ""}) {
    ::setenv(kAllowUnsandboxedVar, value, 1);
    EXPECT_FALSE(decide_web_sandbox(broken).ok()) << value;
  }
  ::setenv(kAllowUnsandboxedVar, "1", 1);
  auto consented = decide_web_sandbox(broken);
  ::unsetenv(kAllowUnsandboxedVar);
  ASSERT_TRUE(consented.ok());
  EXPECT_FALSE(*consented);
}

TEST(WebSandbox, TheProbeWorksOnThisMachine) {
  // CI and the virtual desktop run the page sandboxed, so the probe must pass here.
  EXPECT_EQ(probe_bubblewrap(), "");
}

TEST(WorkerThreads, StopWakesSleepersJoinsEveryWorkerAndRefusesNewOnes) {
  WorkerThreads owner;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(owner
                    .start([&] {
                      while (owner.sleep_for(std::chrono::hours(1))) {
                      }
                      ++finished;
                    })
                    .ok());
  ASSERT_TRUE(owner.start([&] { ++finished; }).ok());
  owner.stop_and_join();
  EXPECT_EQ(finished.load(), 4);  // all ended before stop_and_join returned
  EXPECT_TRUE(owner.stopping());
  EXPECT_FALSE(owner.sleep_for(std::chrono::hours(1)));
  EXPECT_FALSE(owner.start([] {}).ok());
}

}  // namespace
}  // namespace quillory
