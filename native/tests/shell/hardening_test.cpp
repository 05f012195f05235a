// The host's guards against hostile input and hostile files: request limits, the data-folder
// check, the program's own folders and temporaries, the sandbox decision and the owner of the
// worker threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/worker_threads.hpp"
#include "shell/event_bus.hpp"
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
      {R"({"a":"[[[[[[","b":{}})", 2},      // brackets inside a string
      {R"(["\"[[[[", {}])", 2},             // an escaped quote does not end the string
      {R"(["\\", [[[]]]])", std::nullopt},  // an escaped backslash does
      {"]]]][[[", 3},                       // stray closers do not lower the count below zero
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
  EXPECT_EQ(ipc_args_header_too_large_text("x"),
            "IPC request for command x is too large: the arguments header may hold at most 64 KiB");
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
      struct stat st {};
      ::stat(dir.c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    }
  }
  tmp.write("file", "x");
  EXPECT_EQ(check_private_dir(tmp.path() / "file", ::geteuid()).error(),
            (tmp.path() / "file").string() + " cannot be used: it is not a folder");
  EXPECT_FALSE(check_private_dir(tmp.path() / "missing", ::geteuid()).ok());
  // A link to a folder of ours is refused, not followed.
  std::filesystem::create_symlink(tmp.path() / "private", tmp.path() / "linked");
  EXPECT_EQ(check_private_dir(tmp.path() / "linked", ::geteuid()).error(),
            (tmp.path() / "linked").string() + " cannot be used: it is a symbolic link");
  // A folder that belongs to someone else, even with the tightest mode.
  EXPECT_EQ(check_private_dir(tmp.path() / "private", ::geteuid() + 1).error(),
            (tmp.path() / "private").string() + " cannot be used: it belongs to another user");
}

TEST(OwnFolders, AreMadeWithoutFollowingALinkThatWasPlantedThere) {
  TempDir tmp;
  const auto elsewhere = tmp.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    bool replace_link;
    const char* refusal;  // empty: made or kept as a private folder
  } cases[] = {
      {"missing, parents too", [](const auto&) {}, false, ""},
      {"an existing folder, tightened",
       [](const auto& p) { std::filesystem::create_directories(p), ::chmod(p.c_str(), 0755); }, false, ""},
      {"a link, replaced",
       [&](const auto& p) {
         std::filesystem::create_directories(p.parent_path()), std::filesystem::create_directory_symlink(elsewhere, p);
       },
       true, ""},
      {"a dangling link, replaced",
       [&](const auto& p) {
         std::filesystem::create_directories(p.parent_path()),
             std::filesystem::create_symlink(tmp.path() / "nowhere", p);
       },
       true, ""},
      {"a link, refused",
       [&](const auto& p) {
         std::filesystem::create_directories(p.parent_path()), std::filesystem::create_directory_symlink(elsewhere, p);
       },
       false, "it is a symbolic link"},
      {"a file",
       [](const auto& p) { std::filesystem::create_directories(p.parent_path()), test_support::write_text(p, "x"); },
       true, "it is not a folder"},
      {"a folder others may write",
       [](const auto& p) { std::filesystem::create_directories(p), ::chmod(p.c_str(), 0777); }, true,
       "other users may write to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp.path() / c.name / "state" / "logs";
    c.plant(dir);
    auto r = make_own_dir(dir, c.replace_link);
    struct stat st {};
    if (*c.refusal == '\0') {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), dir.string() + " cannot be used: " + c.refusal);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(OwnFolders, StaleTemporariesOfTheAtomicWriterAreRemovedAndNothingElse) {
  TempDir tmp;
  const auto outside = tmp.path() / "outside";
  test_support::write_text(outside, "theirs");
  // A temporary left by a killed write, as the writer names them.
  ASSERT_TRUE(write_file_atomically(tmp.path() / "app-store.json", "{}", 0600));
  for (const char* name : {".quillory-a1B2c3", ".quillory-ZZZZZZ"}) tmp.write(name, "{\"pinned\": []}");
  for (const char* name : {".quillory-abc", ".quillory-abcdefg", ".quillory-ab-cde", "quillory-abcdef",
                           ".window-state.json", "app-store.json.corrupt-20250307T090502.000"})
    tmp.write(name, "keep");
  std::filesystem::create_symlink(outside, tmp.path() / ".quillory-link00");
  std::filesystem::create_directory(tmp.path() / ".quillory-folder");
  // The copy of a write still under way (of an instance that is ending, say): its writer holds it.
  tmp.write(".quillory-LiVe00", "{}");
  int live = ::open((tmp.path() / ".quillory-LiVe00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  EXPECT_EQ(remove_stale_temporaries(tmp.path()), 2);
  ::close(live);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".quillory-LiVe00", ".quillory-ab-cde", ".quillory-abc", ".quillory-abcdefg",
                                      ".quillory-folder", ".quillory-link00", ".window-state.json", "app-store.json",
                                      "app-store.json.corrupt-20250307T090502.000", "outside", "quillory-abcdef"}));
  EXPECT_EQ(test_support::read_text(outside), "theirs");
}

TEST(PageEvents, ListenersAreBoundedAndOneEmitIsOneDeliveryPerPage) {
  struct Delivery {
    std::string label;
    std::vector<std::uint64_t> handlers;
  };
  std::vector<Delivery> deliveries;
  EventBus bus(
      [&](const std::string& label, const std::vector<EventBus::PageListener>& ls, const std::string&, const Json&) {
        Delivery d{label, {}};
        for (const auto& l : ls) d.handlers.push_back(l.handler_id);
        deliveries.push_back(std::move(d));
      });
  for (std::uint64_t h = 1; h <= EventBus::kMaxPerEvent; ++h) ASSERT_TRUE(bus.listen_page("flood", h, "main"));
  auto refused = bus.listen_page("flood", 999, "main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many listeners for the event flood (at most 256)");
  // Another page has its own allowance; the page's other events share one bound.
  EXPECT_TRUE(bus.listen_page("flood", 1, "other"));
  std::size_t n = EventBus::kMaxPerEvent;
  for (int e = 0; n < EventBus::kMaxPerPage; ++e)
    for (int i = 0; i < 200 && n < EventBus::kMaxPerPage; ++i, ++n)
      ASSERT_TRUE(bus.listen_page("event-" + std::to_string(e), 1, "main"));
  EXPECT_EQ(bus.listen_page("one-more", 1, "main").error(), "too many event listeners on this page (at most 1024)");
  // Removing one makes room again.
  auto id = bus.listen_page("flood", 2, "other");
  ASSERT_TRUE(id);
  bus.unlisten_page("flood", *id);

  bus.emit("flood", Json{{"n", 1}});
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].label, "main");
  EXPECT_EQ(deliveries[0].handlers.size(), EventBus::kMaxPerEvent);
  EXPECT_EQ(deliveries[0].handlers.front(), 1u);
  EXPECT_EQ(deliveries[1].label, "other");
  EXPECT_EQ(deliveries[1].handlers, std::vector<std::uint64_t>{1});
}

// Calls one of the fixed delivery functions the way the web view does (an async function whose
// parameters are the call's arguments) in a JavaScript context of its own, beside a stand-in for the
// page's callback table. The stand-in's callback 9 throws; the others change the payload they were
// handed.
// Answers [[callback id, what it was handed], ...] as JSON, and what was rethrown later.
std::pair<Json, int> run_in_page(const char* body, const std::vector<std::pair<std::string, Json>>& args) {
  std::string names, values;
  for (const auto& [name, value] : args) {
    names += (names.empty() ? "" : ",") + name;
    values += (values.empty() ? "" : ",") + value.dump();
  }
  const std::string script =
      "var got=[],rethrown=0;var setTimeout=function(f){try{f()}catch(e){rethrown++}};"
      "var window={__QUILLORY_INTERNALS__:{runCallback:function(id,data){"
      "if(id===9)throw new Error('listener failed');got.push([id,JSON.parse(JSON.stringify(data))]);"
      "if(data&&data.payload)data.payload.n=-1;}}};"
      "(async function(" +
      names + "){" + body + "})(" + values + ");JSON.stringify([got,rethrown])";
  JSCContext* context = jsc_context_new();
  JSCValue* result = jsc_context_evaluate(context, script.c_str(), -1);
  char* text = jsc_value_to_string(result);
  Json answer = Json::parse(text);
  g_free(text);
  g_object_unref(result);
  g_object_unref(context);
  return {answer[0], answer[1].get<int>()};
}

TEST(PageEvents, OneFixedFunctionHandsEachListenerItsOwnCopyOfThePayload) {
  std::vector<EventBus::PageListener> ls = {{7, 70, "main"}, {8, 9, "main"}, {9, 90, "main"}};
  // Texts that would end or escape a script if the payload were written into one; and bytes that
  // are not UTF-8, which the call's arguments could not carry as they are.
  const Json payload{{"text", "</script>\"'\\\u2028${x}`"}, {"n", 1}};
  const auto call = page_delivery_arguments(ls, "deep-link://new-url", payload);
  auto [got, rethrown] = run_in_page(kPageDeliveryFunction,
                                     {{"listeners", call.listeners}, {"event", call.event}, {"payload", call.payload}});
  // Every listener in order, the one that threw (handler 9) rethrown apart, each with the payload
  // as it was sent although the listener before it changed its own copy.
  EXPECT_EQ(got, Json::array({Json::array({70, {{"event", "deep-link://new-url"}, {"id", 7}, {"payload", payload}}}),
                              Json::array({90, {{"event", "deep-link://new-url"}, {"id", 9}, {"payload", payload}}})}))
      << got.dump();
  EXPECT_EQ(rethrown, 1);

  const auto bad = page_delivery_arguments(ls, "paste-error",
                                           Json{{"text", std::string("a\xff\xfe"
                                                                     "b")}});
  EXPECT_TRUE(g_utf8_validate(bad.payload.c_str(), -1, nullptr)) << bad.payload;
}

TEST(PageEvents, AChannelMessageGoesToItsCallbackThroughAFixedFunction) {
  const Json message{{"event", "Progress"}, {"data", {{"chunk", "</script>'\""}}}};
  auto [got, rethrown] = run_in_page(kChannelDeliveryFunction, {{"channel", "70"}, {"message", message.dump()}});
  EXPECT_EQ(got, Json::array({Json::array({70, message})}));
  EXPECT_EQ(rethrown, 0);
  std::tie(got, rethrown) = run_in_page(kChannelDeliveryFunction, {{"channel", "9"}, {"message", message.dump()}});
  EXPECT_EQ(got, Json::array());
  EXPECT_EQ(rethrown, 1);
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
