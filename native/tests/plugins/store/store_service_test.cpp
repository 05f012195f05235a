// Store files on disk: what a file looks like after each kind of use, against a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "common/atomic_file.hpp"
#include "logging/logging.hpp"

#include "plugins/store/store_plugin.hpp"
#include "plugins/store/store_service.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_registry.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using test_support::FakeClock;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// The order of the members matters. The service is built last, from the folder and the clock, and
// destroyed first, so a change it still has to write finds the temporary folder in place.
struct Folder {
  TempDir tmp;
  std::filesystem::path dir = tmp.path() / "data";
  FakeClock clock{1741338302000};  // 2025-03-07 09:05:02 UTC, in the names of files moved aside
  std::unique_ptr<StoreService> service = make();

  // Can be called again on the same folder, which stands for a restart of the program. With
  // background off, the tests decide when delayed writes happen by passing a time to save_due; 100
  // ms is the wait after a change.
  std::unique_ptr<StoreService> make() {
    std::filesystem::create_directories(dir);
    return std::make_unique<StoreService>(dir, clock, 100ms, /*background=*/false);
  }
  std::filesystem::path file(const std::string& name = "app-store.json") const { return dir / name; }
  // Sorted because a directory lists its entries in no fixed order. Folders and hidden files are
  // included.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // On failure the test is marked as failed but goes on with id 0.
  StoreId open(const std::string& name = "app-store.json") {
    auto id = service->load(name);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : 0;
  }
};

// The name becomes part of the test's name in GoogleTest, so it must be unique and made of
// letters, digits and underscores.
struct FileCase {
  const char* name;
  std::function<void(Folder&)> run;
};

class StoreFiles : public ::testing::TestWithParam<FileCase> {};

// Each case gets a folder, clock and service of its own, which live until the case returns. A
// failed ASSERT inside a case leaves only that function.
TEST_P(StoreFiles, Behaves) { GetParam().run(*std::make_unique<Folder>()); }

const FileCase kFileCases[] = {
    {"missing_file_opens_empty_and_writes_nothing_until_a_change",
     [](Folder& f) {
       StoreId id = f.open();
       EXPECT_EQ(*f.service->length(id), 0u);
       // An hour is far beyond the 100 ms wait, so a write that opening had scheduled would show
       // up here.
       f.service->save_due(f.clock.steady_now() + 1h);
       EXPECT_FALSE(std::filesystem::exists(f.file()));
     }},
    {"round_trip_through_a_new_service",
     [](Folder& f) {
       StoreId id = f.open();
       // The value is a string that happens to contain JSON. It has to come back as that string,
       // not as a parsed object.
       ASSERT_TRUE(f.service->set(id, "settings-store", Json("{\"state\":{},\"version\":4}")).ok());
       ASSERT_TRUE(f.service->set(id, "n", Json(3)).ok());
       ASSERT_TRUE(f.service->save(id).ok());
       // The new service is built before the old one is destroyed. The save above matters: without
       // it the old service would still hold the changes while the new one starts.
       f.service = f.make();
       StoreId again = f.open();
       auto v = f.service->get(again, "settings-store");
       EXPECT_EQ(v->first, Json("{\"state\":{},\"version\":4}"));
       // The second half of the pair says whether the key exists. Asking for an absent key is no
       // error; it just answers false there.
       EXPECT_TRUE(v->second);
       EXPECT_EQ(f.service->get(again, "absent")->second, false);
       // Entries come in key order, so "n" precedes "settings-store" although it was set later.
       EXPECT_EQ(*f.service->entries(again),
                 Json::parse(R"([["n",3],["settings-store","{\"state\":{},\"version\":4}"]])"));
     }},
    {"whole_object_pretty_printed_with_two_spaces_mode_0600_in_0700",
     [](Folder& f) {
       StoreId id = f.open();
       (void)f.service->set(id, "a", Json("x"));
       (void)f.service->set(id, "b", Json::object({{"c", 1}}));
       ASSERT_TRUE(f.service->save(id).ok());
       // The exact text counts, including the missing newline at the end.
       EXPECT_EQ(read_text(f.file()), "{\n  \"a\": \"x\",\n  \"b\": {\n    \"c\": 1\n  }\n}");
       struct stat st {};
       ::stat(f.file().c_str(), &st);
       EXPECT_EQ(st.st_mode & 0777, 0600u);
       ::stat(f.dir.c_str(), &st);
       // The fixture created this folder with default permissions, which under a usual umask let
       // others read it, so the service has to narrow them itself.
       EXPECT_EQ(st.st_mode & 0777, 0700u);
       EXPECT_EQ(f.names(), std::vector<std::string>{"app-store.json"});  // no temporary file left
     }},
    {"written_100ms_after_the_last_change",
     [](Folder& f) {
       StoreId id = f.open();
       auto t0 = f.clock.steady_now();
       (void)f.service->set(id, "k", Json(1));
       f.clock.advance(50ms);
       (void)f.service->set(id, "k", Json(2));  // restarts the wait
       // The second change came at 50 ms, so the write is due at 50 + 100 = 150 ms. At 149 ms
       // there is no file yet; at 150 ms it exists and holds the newer value.
       f.service->save_due(t0 + 149ms);
       EXPECT_FALSE(std::filesystem::exists(f.file()));
       f.service->save_due(t0 + 150ms);
       EXPECT_EQ(Json::parse(read_text(f.file())), Json::parse(R"({"k":2})"));
     }},
    {"pending_change_written_when_the_service_ends",
     [](Folder& f) {
       StoreId id = f.open();
       (void)f.service->set(id, "k", Json("v"));
       // No time has passed and save was not called, so the write can come only from the service's
       // destructor.
       f.service.reset();
       EXPECT_EQ(Json::parse(read_text(f.file())), Json::parse(R"({"k":"v"})"));
     }},
    {"delete_answers_whether_the_key_was_there",
     [](Folder& f) {
       StoreId id = f.open();
       (void)f.service->set(id, "k", Json(1));
       EXPECT_EQ(*f.service->remove(id, "k"), true);
       EXPECT_EQ(*f.service->remove(id, "k"), false);
       (void)f.service->save(id);
       // Removing the last key leaves a file with an empty object; the file itself stays.
       EXPECT_EQ(Json::parse(read_text(f.file())), Json::object());
     }},
    {"unreadable_file_moved_aside_store_opens_empty_and_the_copy_is_never_overwritten",
     [](Folder& f) {
       // Cut off after the comma, so it cannot be parsed. It holds a token-like value so the test
       // can show that the reason does not repeat the file's content.
       const std::string broken = "{\"quillory-auth-token\": \"secret-session\", ";
       write_text(f.file(), broken);
       StoreId id = f.open();
       EXPECT_EQ(*f.service->length(id), 0u);
       auto asides = f.service->take_set_asides();
       ASSERT_EQ(asides.size(), 1u);
       EXPECT_EQ(asides[0].file, "app-store.json");
       // The copy's name is the store's file name, ".corrupt-" and the clock's UTC time down to
       // the millisecond.
       EXPECT_EQ(asides[0].moved_to, f.file("app-store.json.corrupt-20250307T090502.000").string());
       EXPECT_TRUE(asides[0].reason.starts_with("it is not valid JSON (at byte ")) << asides[0].reason;
       EXPECT_EQ(asides[0].reason.find("secret"), std::string::npos);  // the file's content is not quoted
       EXPECT_TRUE(f.service->take_set_asides().empty());              // told once
       EXPECT_EQ(read_text(f.file("app-store.json.corrupt-20250307T090502.000")), broken);
       // Its writes leave the kept copy alone.
       (void)f.service->set(id, "k", Json(1));
       (void)f.service->save(id);
       EXPECT_EQ(read_text(f.file("app-store.json.corrupt-20250307T090502.000")), broken);
       EXPECT_EQ(f.names(), (std::vector<std::string>{"app-store.json", "app-store.json.corrupt-20250307T090502.000"}));
     }},
    {"a_json_value_that_is_no_object_counts_as_unreadable",
     [](Folder& f) {
       // This is valid JSON, so the parser accepts it; the store needs an object at the top and
       // treats an array like a broken file, with a reason of its own.
       write_text(f.file("sync.json"), "[1, 2]");
       StoreId id = f.open("sync.json");
       EXPECT_EQ(*f.service->length(id), 0u);
       EXPECT_EQ(read_text(f.file("sync.json.corrupt-20250307T090502.000")), "[1, 2]");
       EXPECT_EQ(f.service->take_set_asides().at(0).reason, "it does not hold a JSON object");
     }},
    {"special_files_are_set_aside_unread_and_what_a_link_points_at_is_left_alone",
     [](Folder& f) {
       const auto outside = f.tmp.path() / "outside.json";
       write_text(outside, R"({"theirs": true})");
       // Reading any of these would go wrong: opening a FIFO with no writer blocks, /dev/zero has
       // no end, and the last link leads to a file outside the store's folder. They have to be
       // recognised by type before being opened for reading.
       struct Special {
         const char* reason;
         std::function<void(const std::filesystem::path&)> make;
       } specials[] = {
           {"it is a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
           {"it is a symbolic link", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }},
           {"it is a symbolic link", [&](const auto& p) { std::filesystem::create_symlink(outside, p); }},
       };
       for (const auto& sp : specials) {
         SCOPED_TRACE(sp.reason);
         // A fresh folder for each kind keeps their copies apart. The outer folder only holds the
         // file that the last link points at.
         Folder g;
         sp.make(g.file());
         StoreId id = g.open();
         EXPECT_EQ(*g.service->length(id), 0u);
         auto asides = g.service->take_set_asides();
         ASSERT_EQ(asides.size(), 1u);
         EXPECT_EQ(asides[0].reason, sp.reason);
         // symlink_status looks at the link itself. A plain exists would follow it and answer for
         // the target instead.
         EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(g.file())));
         EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(asides[0].moved_to)));
         (void)g.service->set(id, "k", Json(1));
         ASSERT_TRUE(g.service->save(id));
         EXPECT_EQ(Json::parse(read_text(g.file())), Json::parse(R"({"k":1})"));
       }
       // Neither moving the link aside nor the later save went through it to the target.
       EXPECT_EQ(read_text(outside), R"({"theirs": true})");
     }},
    {"a_failed_write_is_tried_again_and_written_at_once_when_another_write_succeeds",
     [](Folder& f) {
       // Both stores are opened before the obstacle is made, because a folder in a store's place
       // would make the open itself fail.
       StoreId app = f.open();
       StoreId sync = f.open("sync.json");
       // A folder where the file should be: every write of it fails until it goes.
       std::filesystem::create_directories(f.file() / "blocker");
       test_support::LogCapture log(log_lib());
       auto t0 = f.clock.steady_now();
       (void)f.service->set(app, "pinned", Json("kept"));
       f.service->save_due(t0 + 100ms);
       EXPECT_TRUE(f.service->has_failed_writes());
       // The clock stands still, so all times count from t0: the change is due at 100 ms, fails,
       // and is due again kFirstRetry later. The repeated failure must not add a second log line.
       f.service->save_due(t0 + 100ms + StoreService::kFirstRetry);                  // tried again, fails again
       EXPECT_EQ(log.count_containing("[STORE] Failed to save app-store.json"), 1);  // logged once
       std::filesystem::remove_all(f.file());
       // The next write of another store finds the disk writable: the failed one goes at once.
       (void)f.service->set(sync, "s", Json(1));
       // Called twice with the same time: the first call may already have passed over the failed
       // store when the other store's write succeeds and brings it forward.
       f.service->save_due(t0 + 200ms + StoreService::kFirstRetry);
       f.service->save_due(t0 + 200ms + StoreService::kFirstRetry);
       EXPECT_EQ(Json::parse(read_text(f.file())), Json::parse(R"({"pinned":"kept"})"));
       EXPECT_FALSE(f.service->has_failed_writes());
       EXPECT_TRUE(log.has("[STORE] Saved app-store.json again after a failed write"));
     }},
    {"a_failed_write_reaches_the_disk_by_its_retry_without_another_change",
     [](Folder& f) {
       StoreId app = f.open();
       std::filesystem::create_directories(f.file() / "blocker");
       auto t0 = f.clock.steady_now();
       (void)f.service->set(app, "pinned", Json("kept"));
       // A direct save reports the failure to its caller and still leaves the change waiting for a
       // retry.
       EXPECT_FALSE(f.service->save(app));
       std::filesystem::remove_all(f.file());
       // The failed attempt was made at t0, so the retry is due exactly kFirstRetry later: one
       // millisecond earlier nothing is written.
       f.service->save_due(t0 + StoreService::kFirstRetry - 1ms);
       EXPECT_FALSE(std::filesystem::exists(f.file()));
       f.service->save_due(t0 + StoreService::kFirstRetry);
       EXPECT_EQ(Json::parse(read_text(f.file())), Json::parse(R"({"pinned":"kept"})"));
     }},
    {"reload_of_a_file_broken_meanwhile_keeps_memory_and_the_broken_copy",
     [](Folder& f) {
       StoreId id = f.open();
       (void)f.service->set(id, "k", Json(1));
       (void)f.service->save(id);
       write_text(f.file(), "not json");
       // Unlike a first open, which starts empty, a failed reload returns an error and keeps the
       // values in memory. The broken file is still moved aside.
       EXPECT_FALSE(f.service->reload(id).ok());
       EXPECT_EQ(f.service->get(id, "k")->first, Json(1));
       EXPECT_EQ(read_text(f.file("app-store.json.corrupt-20250307T090502.000")), "not json");
     }},
    {"a_preloaded_file_is_read_once_and_answers_the_open",
     [](Folder& f) {
       write_text(f.file(), R"({"k": 1})");
       f.service->preload("app-store.json");
       StoreId id = f.open();
       std::filesystem::remove(f.file());  // already read: the open does not read it again
       // The file was removed after the first open, so this one can answer only from the store
       // already in memory, under the same id.
       EXPECT_EQ(f.open(), id);
       EXPECT_EQ(f.service->get(id, "k")->first, Json(1));
     }},
    {"only_the_program_s_own_store_names_open_and_nothing_else_of_the_folder_is_touched",
     [](Folder& f) {
       // What else lives in the data folder: the web engine's live data, the window state, a copy.
       std::filesystem::create_directories(f.file("webview") / "storage");
       // Neither this file nor the window state holds valid JSON, so a load that read them before
       // checking the name would move them aside and change the folder's listing.
       write_text(f.file("webview") / "storage" / "x", "live");
       write_text(f.file(".window-state.json"), "not json");
       write_text(f.file("app-store.json.corrupt-20250307T090502.000"), "kept");
       const auto before = f.names();
       // Names are matched exactly, not tidied up first: a different case, a trailing space or a
       // leading "./" is refused, even where the path would lead to a real store file.
       for (const char* name : {"webview", ".window-state.json", "app-store.json.corrupt-20250307T090502.000",
                                "../outside.json", "sub/dir.json", "/tmp/abs.json", "..", ".", "", "a\\b.json",
                                "APP-STORE.JSON", "app-store.json ", "./app-store.json", "other.json"}) {
         auto id = f.service->load(name);
         ASSERT_FALSE(id.ok()) << name;
         EXPECT_TRUE(id.error().starts_with("store path refused: \"")) << id.error();
         EXPECT_NE(id.error().find("is not a store file of this program (app-store.json, sync.json)"),
                   std::string::npos)
             << id.error();
       }
       // A long name is cut short in the answer.
       EXPECT_NE(f.service->load(std::string(300, 'x')).error().find("\"" + std::string(80, 'x') + "...\" is not"),
                 std::string::npos);
       EXPECT_EQ(f.names(), before);
       EXPECT_EQ(read_text(f.file("webview") / "storage" / "x"), "live");
       EXPECT_TRUE(f.service->take_set_asides().empty());
       // This is where "../outside.json" would have ended up.
       EXPECT_FALSE(std::filesystem::exists(f.dir.parent_path() / "outside.json"));
       EXPECT_TRUE(f.service->load("app-store.json").ok());
       EXPECT_TRUE(f.service->load("sync.json").ok());
     }},
    {"a_folder_in_a_store_s_place_is_refused_and_left_as_it_is",
     [](Folder& f) {
       // Unlike a FIFO or a link, a folder is not moved aside: the load fails, nothing is reported
       // as set aside, and the content stays.
       std::filesystem::create_directories(f.file() / "inside");
       test_support::LogCapture log(log_lib());
       auto id = f.service->load("app-store.json");
       ASSERT_FALSE(id.ok());
       EXPECT_EQ(id.error(), "Store file app-store.json cannot be opened: it is a folder");
       EXPECT_TRUE(std::filesystem::is_directory(f.file() / "inside"));
       EXPECT_EQ(f.names(), std::vector<std::string>{"app-store.json"});
       EXPECT_TRUE(f.service->take_set_asides().empty());
       EXPECT_TRUE(log.has("[STORE] Store file app-store.json cannot be opened: it is a folder; left it as it is"));
       // Once it has gone the store opens.
       std::filesystem::remove_all(f.file());
       EXPECT_TRUE(f.service->load("app-store.json").ok());
     }},
    {"a_file_too_large_to_read_is_removed_not_kept",
     [](Folder& f) {
       write_text(f.file(), "");
       // One byte over the limit is the smallest size that must be refused.
       std::filesystem::resize_file(f.file(), kReadLimitBytes + 1);  // sparse: takes no room on disk
       test_support::LogCapture log(log_lib());
       StoreId id = f.open();
       EXPECT_EQ(*f.service->length(id), 0u);
       auto asides = f.service->take_set_asides();
       ASSERT_EQ(asides.size(), 1u);
       EXPECT_EQ(asides[0].reason, "it is larger than 256 MiB");
       // An empty target tells the caller that no copy was kept.
       EXPECT_EQ(asides[0].moved_to, "");
       // Opening a store does not write it, so the folder is empty after the removal.
       EXPECT_TRUE(f.names().empty());
       EXPECT_TRUE(log.has(
           "[STORE] Store file app-store.json cannot be read (it is larger than 256 MiB); removed it, a copy that "
           "large is not kept"));
     }},
    {"of_the_set_aside_copies_only_the_three_newest_stay_and_none_too_large_to_read",
     [](Folder& f) {
       // Makes a file of the given size without real content, since the clean-up goes by name and
       // size.
       const auto copy = [&](const std::string& name, std::uint64_t size = 4) {
         write_text(f.file(name), "");
         std::filesystem::resize_file(f.file(name), size);
       };
       // Older than the clock's now (2025-03-07 09:05:02), in an order the folder does not sort by.
       copy("app-store.json.corrupt-20250301T000000.000-2");
       copy("app-store.json.corrupt-20250301T000000.000");
       copy("app-store.json.corrupt-20250306T120000.500", kReadLimitBytes + 1);  // a copy an older build kept
       copy("app-store.json.corrupt-20250301T000000.000-1");
       copy("app-store.json.corrupt-20250305T000000.000");
       copy("sync.json.corrupt-20250101T000000.000");                                              // another store's
       copy("app-store.json.corrupt-notes.txt");                                                   // not a name we give
       std::filesystem::create_directories(f.file("app-store.json.corrupt-20240101T000000.000"));  // a folder
       write_text(f.file(), "broken");
       test_support::LogCapture log(log_lib());
       (void)f.open();
       // Of the usable copies, by age, 0301, 0301-1, 0301-2, 0305 and the new 0307, the last three
       // stay; the suffix counts copies with the same time, so -2 is the newest of its group. The
       // folder, the other store's copy and the file with no time in its name are not counted or
       // touched.
       EXPECT_EQ(f.names(), (std::vector<std::string>{
                                "app-store.json.corrupt-20240101T000000.000",
                                "app-store.json.corrupt-20250301T000000.000-2",
                                "app-store.json.corrupt-20250305T000000.000",
                                "app-store.json.corrupt-20250307T090502.000",
                                "app-store.json.corrupt-notes.txt",
                                "sync.json.corrupt-20250101T000000.000",
                            }));
       // This copy is newer than the one of 0305 and would have been among the three, but its size
       // rules it out before the counting.
       EXPECT_TRUE(
           log.has("[STORE] Removed app-store.json.corrupt-20250306T120000.500: a set-aside copy larger "
                   "than 256 MiB is not kept"));
       for (const char* gone :
            {"app-store.json.corrupt-20250301T000000.000-1", "app-store.json.corrupt-20250301T000000.000"})
         EXPECT_TRUE(log.has(std::string("[STORE] Removed ") + gone +
                             ": only the 3 newest set-aside copies of app-store.json are kept"))
             << gone;
       // The next bad start keeps the pile at three.
       f.service = f.make();
       // Moves the clock on so that the next copy gets a later time in its name, 090503 instead of
       // 090502.
       f.clock.advance(1s);
       write_text(f.file(), "broken again");
       (void)f.open();
       auto copies = f.names();
       // Leaves only this store's copies from 2025, dropping the untouched entries checked above.
       std::erase_if(copies, [](const std::string& n) { return !n.starts_with("app-store.json.corrupt-2025"); });
       EXPECT_EQ(copies, (std::vector<std::string>{"app-store.json.corrupt-20250305T000000.000",
                                                   "app-store.json.corrupt-20250307T090502.000",
                                                   "app-store.json.corrupt-20250307T090503.000"}));
     }},
    {"one_store_per_file_name",
     [](Folder& f) {
       StoreId a = f.open("app-store.json");
       StoreId b = f.open("sync.json");
       EXPECT_NE(a, b);
       EXPECT_EQ(f.open("app-store.json"), a);
       // Finding looks up stores that are already open. A name that is not open gives no id
       // instead of an error.
       EXPECT_EQ(f.service->find("sync.json"), b);
       EXPECT_EQ(f.service->find("other.json"), std::nullopt);
       // An id that was not handed out gives an error.
       EXPECT_FALSE(f.service->get(999, "k").ok());
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, StoreFiles, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Changes every 20-50 ms without a pause: each must still reach the disk within the write limit of
// its own making, however long the run lasts (the debounce alone would hold them all back).
TEST(StoreWriteDelay, ASteadyRunOfChangesIsWrittenWithinTheLimitOfTheFirst) {
  // Each run draws other intervals. The seed is shown with a failure so that the same run can be
  // repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Folder f;
  StoreId id = f.open();
  const auto t0 = f.clock.steady_now();
  std::vector<std::chrono::steady_clock::time_point> made;  // when change n (value n) was made
  auto next = t0;
  int writes = 0;
  int last_seen = -1;
  // Answers -1 while there is no file. Parsing throws on incomplete JSON, so each step also checks
  // that the file is whole.
  auto on_disk = [&]() -> int {
    if (!std::filesystem::exists(f.file())) return -1;
    return Json::parse(read_text(f.file())).at("k").get<int>();
  };
  // The loop's time and the fake clock must advance together: save_due is given the first, while
  // the service gets its own time from the second.
  for (auto now = t0; now < t0 + 3s; now += 1ms, f.clock.advance(1ms)) {
    if (now >= next) {
      ASSERT_TRUE(f.service->set(id, "k", Json(static_cast<int>(made.size()))).ok());
      made.push_back(now);
      // 20 plus 0 to 30 gives gaps of 20 to 50 ms, always shorter than the 100 ms wait, so the
      // quiet time that would trigger an ordinary write does not come.
      next = now + std::chrono::milliseconds(20 + random() % 31);
    }
    f.service->save_due(now);
    // The newest change old enough that it must be written by now.
    int owed = -1;
    // Change n stores the value n, so the number on disk tells which change was written last. The
    // times only grow, so the last match is the newest change that is overdue.
    for (std::size_t n = 0; n < made.size(); ++n)
      if (made[n] + StoreService::kMaxWriteDelay <= now) owed = static_cast<int>(n);
    int seen = on_disk();
    // A newer value than the one owed is fine, because a write takes the store's current state.
    ASSERT_GE(seen, owed) << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count() << " ms";
    if (seen != last_seen) ++writes;
    last_seen = seen;
  }
  // The debounce still gathers changes into few writes.
  EXPECT_GT(made.size(), 50u);
  // Even at the longest gap, 3 s hold 60 changes. Fewer than one write for every three changes
  // shows that they are still gathered.
  EXPECT_LT(writes * 3, static_cast<int>(made.size()));
}

// The page's commands: argument keys and answer shapes.
TEST(StorePluginCommands, AnswerShapes) {
  TempDir tmp;
  // The test reads each answer right after its command and runs no event loop, so posted work has
  // to run at once.
  test_support::FakeApp app{test_support::FakeApp::Posts::RunAtOnce};
  // Must be set before initialize, which is handed the app; the store file appears in this folder
  // further down.
  app.data_dir = tmp.path();
  StorePlugin plugin;
  test_support::FakeRegistry reg;
  plugin.register_commands(reg);
  ASSERT_TRUE(plugin.initialize(app).ok());

  auto rid = reg.answer("plugin:store|load", {{"path", "app-store.json"}});
  ASSERT_TRUE(rid && !rid->is_error());
  Json r = rid->value;
  EXPECT_TRUE(r.is_number_unsigned());
  EXPECT_EQ(reg.answer("plugin:store|get_store", {{"path", "app-store.json"}})->value, r);
  // A known store that is not open answers null, while a name outside the list is an error, for
  // get_store as well as for load.
  EXPECT_EQ(reg.answer("plugin:store|get_store", {{"path", "sync.json"}})->value, nullptr);  // not open
  EXPECT_EQ(reg.answer("plugin:store|get_store", {{"path", "webview"}})->error,
            "store path refused: \"webview\" is not a store file of this program (app-store.json, sync.json)");
  EXPECT_EQ(reg.answer("plugin:store|load", {{"path", "webview"}})->error,
            "store path refused: \"webview\" is not a store file of this program (app-store.json, sync.json)");
  EXPECT_EQ(reg.answer("plugin:store|set", {{"rid", r}, {"key", "a"}, {"value", "x"}})->value, nullptr);
  // The answer is the value with a flag for whether the key exists, so a missing key, [null,
  // false], differs from a stored null.
  EXPECT_EQ(reg.answer("plugin:store|get", {{"rid", r}, {"key", "a"}})->value, Json::parse(R"(["x", true])"));
  EXPECT_EQ(reg.answer("plugin:store|get", {{"rid", r}, {"key", "b"}})->value, Json::parse(R"([null, false])"));
  EXPECT_EQ(reg.answer("plugin:store|has", {{"rid", r}, {"key", "a"}})->value, true);
  EXPECT_EQ(reg.answer("plugin:store|keys", {{"rid", r}})->value, Json::parse(R"(["a"])"));
  EXPECT_EQ(reg.answer("plugin:store|values", {{"rid", r}})->value, Json::parse(R"(["x"])"));
  EXPECT_EQ(reg.answer("plugin:store|entries", {{"rid", r}})->value, Json::parse(R"([["a","x"]])"));
  EXPECT_EQ(reg.answer("plugin:store|length", {{"rid", r}})->value, 1);
  EXPECT_EQ(reg.answer("plugin:store|delete", {{"rid", r}, {"key", "a"}})->value, true);
  EXPECT_EQ(reg.answer("plugin:store|save", {{"rid", r}})->value, nullptr);  // answered once written
  EXPECT_EQ(Json::parse(read_text(tmp.path() / "app-store.json")), Json::object());
  // These run after the save, so reload finds a file to read.
  for (const char* cmd : {"clear", "reset", "reload"})
    EXPECT_EQ(reg.answer(std::string("plugin:store|") + cmd, {{"rid", r}})->value, nullptr) << cmd;

  // An id given as text is refused, even when the text is a number.
  EXPECT_EQ(reg.answer("plugin:store|get", {{"rid", "1"}, {"key", "a"}})->error,
            "invalid args `rid` for command `get`: expected a resource id");
  // Both key and value are missing here; the error names the key, so that is checked first.
  EXPECT_EQ(reg.answer("plugin:store|set", {{"rid", r}})->error,
            "invalid args `key` for command `set`: expected a string");
  EXPECT_EQ(reg.answer("plugin:store|load", Json::object())->error,
            "invalid args `path` for command `load`: expected a string");
}

}  // namespace
}  // namespace quillory
