// Where the sign-in session ends up: the keyring, the store file, or both emptied, against a
// stand-in keyring that answers, is absent, stays locked or holds its answers back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <random>

#include "logging/logging.hpp"
#include "plugins/keyring/keyring_plugin.hpp"
#include "plugins/keyring/session_keeper.hpp"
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

const std::string kSession = R"({"access_token":"a-1","refresh_token":"r-1"})";
const std::string kNewer = R"({"access_token":"a-2","refresh_token":"r-2"})";
const std::string kToken(kSessionKey);
const std::string kVerifier(kCodeVerifierKey);

class StandInKeyring final : public SecretStore {
 public:
  enum class State { Answering, Absent, Locked };
  State state = State::Answering;
  // Answers wait for release() (a keyring that takes its time), in the order they were asked.
  bool holding = false;
  std::map<std::string, std::string> items;
  int calls = 0;

  void lookup(const std::string& key, std::function<void(Result<std::optional<std::string>>)> done) override {
    answer([this, key, done] {
      if (auto refused = refusal()) return done(*refused);
      auto it = items.find(key);
      done(it == items.end() ? std::nullopt : std::optional<std::string>(it->second));
    });
  }
  void store(const std::string& key, const std::string&, const std::string& secret,
             std::function<void(VoidResult)> done) override {
    answer([this, key, secret, done] {
      if (auto refused = refusal()) return done(*refused);
      items[key] = secret;
      done({});
    });
  }
  void clear(const std::string& key, std::function<void(VoidResult)> done) override {
    answer([this, key, done] {
      if (auto refused = refusal()) return done(*refused);
      items.erase(key);
      done({});
    });
  }
  void release() {
    while (!held.empty()) {
      auto next = std::move(held.front());
      held.pop_front();
      next();
    }
  }

 private:
  std::optional<Error> refusal() const {
    if (state == State::Absent)
      return make_error("The name org.freedesktop.secrets was not provided by any .service files");
    if (state == State::Locked) return make_error("Cannot create an item in a locked collection");
    return std::nullopt;
  }
  void answer(std::function<void()> fn) {
    ++calls;
    if (holding) return held.push_back(std::move(fn));
    fn();
  }
  std::deque<std::function<void()>> held;
};

// A data folder, its store service (writing when asked) and a keeper over both; restart() is the
// next start of the program over the same folder and keyring.
struct Desk {
  TempDir tmp;
  std::filesystem::path dir = tmp.path() / "data";
  FakeClock clock;
  StandInKeyring keyring;
  std::unique_ptr<StoreService> files;
  std::unique_ptr<SessionKeeper> keeper;

  Desk() {
    std::filesystem::create_directories(dir);
    restart();
  }
  void restart() {
    keeper.reset();
    files.reset();
    files = std::make_unique<StoreService>(dir, clock, 100ms, /*background=*/false);
    keeper = std::make_unique<SessionKeeper>(keyring, *files);
  }
  // The file as an older version left it.
  void file_holds(const Json& values) { write_text(dir / "app-store.json", values.dump()); }
  // What app-store.json holds on disk, or an empty object without a file.
  Json on_disk() const {
    const auto path = dir / "app-store.json";
    return std::filesystem::exists(path) ? Json::parse(read_text(path)) : Json::object();
  }
  Result<std::optional<std::string>> get(const std::string& key) {
    std::optional<Result<std::optional<std::string>>> out;
    keeper->get(key, [&](Result<std::optional<std::string>> r) { out = std::move(r); });
    EXPECT_TRUE(out.has_value()) << "no answer to get " << key;
    return out.value_or(make_error("no answer"));
  }
  VoidResult set(const std::string& key, const std::string& value) {
    std::optional<VoidResult> out;
    keeper->set(key, value, [&](VoidResult r) { out = r; });
    return out.value_or(make_error("no answer"));
  }
  VoidResult remove(const std::string& key) {
    std::optional<VoidResult> out;
    keeper->remove(key, [&](VoidResult r) { out = r; });
    return out.value_or(make_error("no answer"));
  }
};

using State = StandInKeyring::State;

std::size_t fallback_lines(const test_support::LogCapture& log) {
  std::size_t n = 0;
  for (const auto& text : log.texts())
    if (text.find("the sign-in session is kept in the file app-store.json") != std::string::npos) ++n;
  return n;
}

// The first read at a start, by what the keyring does and what the file and keyring hold.
struct StartCase {
  const char* name;
  State state;
  std::optional<std::string> in_file;
  std::optional<std::string> in_keyring;
  std::optional<std::string> answered;
  std::optional<std::string> file_after;
  std::optional<std::string> keyring_after;
  bool in_file_mode;
};

class FirstRead : public ::testing::TestWithParam<StartCase> {};

TEST_P(FirstRead, AnswersAndMovesAsTheKeyringAllows) {
  const StartCase& c = GetParam();
  Desk desk;
  Json old = {{"pinnedEntries", "kept"}};
  if (c.in_file) old[kToken] = *c.in_file;
  desk.file_holds(old);
  desk.restart();
  if (c.in_keyring) desk.keyring.items[kToken] = *c.in_keyring;
  desk.keyring.state = c.state;
  test_support::LogCapture log(log_lib());

  auto answered = desk.get(kToken);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, c.answered);
  const Json disk = desk.on_disk();
  EXPECT_EQ(disk.value("pinnedEntries", ""), "kept");
  EXPECT_EQ(disk.contains(kToken) ? std::optional<std::string>(disk[kToken]) : std::nullopt, c.file_after);
  auto it = desk.keyring.items.find(kToken);
  EXPECT_EQ(it == desk.keyring.items.end() ? std::nullopt : std::optional<std::string>(it->second), c.keyring_after);
  EXPECT_EQ(desk.keeper->keeps_in_file(), c.in_file_mode);
  EXPECT_EQ(fallback_lines(log), c.in_file_mode ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    SessionKeeper, FirstRead,
    ::testing::Values(StartCase{"moves_an_old_files_session_into_the_keyring", State::Answering, kSession, std::nullopt,
                                kSession, std::nullopt, kSession, false},
                      // The file's copy was written while the keyring was away: it is the newer one.
                      StartCase{"the_files_session_replaces_an_older_one_in_the_keyring", State::Answering, kNewer,
                                kSession, kNewer, std::nullopt, kNewer, false},
                      StartCase{"reads_the_keyring_when_the_file_has_none", State::Answering, std::nullopt, kSession,
                                kSession, std::nullopt, kSession, false},
                      StartCase{"signed_out_everywhere", State::Answering, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, false},
                      StartCase{"without_a_keyring_the_file_keeps_it", State::Absent, kSession, std::nullopt, kSession,
                                kSession, std::nullopt, true},
                      StartCase{"without_a_keyring_or_a_file_session_nobody_is_signed_in", State::Absent, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
                      StartCase{"a_locked_keyring_leaves_the_session_in_the_file", State::Locked, kSession,
                                std::nullopt, kSession, kSession, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionKeeper, WritesGoToTheKeyringAndClearTheFilesCopy) {
  Desk desk;
  desk.file_holds({{kToken, kSession}});
  desk.restart();
  ASSERT_TRUE(desk.set(kVerifier, "verifier-1"));
  ASSERT_TRUE(desk.set(kToken, kNewer));
  EXPECT_EQ(desk.keyring.items, (std::map<std::string, std::string>{{kToken, kNewer}, {kVerifier, "verifier-1"}}));
  EXPECT_FALSE(desk.on_disk().contains(kToken));
  EXPECT_FALSE(desk.on_disk().contains(kVerifier));
  EXPECT_EQ(*desk.get(kToken), kNewer);

  // The next start reads it back from the keyring.
  desk.restart();
  EXPECT_EQ(*desk.get(kToken), kNewer);
  ASSERT_TRUE(desk.remove(kToken));
  ASSERT_TRUE(desk.remove(kVerifier));
  EXPECT_TRUE(desk.keyring.items.empty());
  desk.restart();
  EXPECT_EQ(*desk.get(kToken), std::nullopt);
}

TEST(SessionKeeper, WithoutAKeyringTheFileIsUsedAndSaidSoOnce) {
  Desk desk;
  desk.keyring.state = State::Absent;
  test_support::LogCapture log(log_lib());
  ASSERT_TRUE(desk.set(kVerifier, "verifier-1"));
  ASSERT_TRUE(desk.set(kToken, kSession));
  EXPECT_EQ(*desk.get(kToken), kSession);
  EXPECT_EQ(desk.on_disk()[kToken], kSession);  // on disk before the set answered
  struct stat st {};
  ASSERT_EQ(::stat((desk.dir / "app-store.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fallback_lines(log), 1u);
  // Once the keyring has failed, the run stays with the file: no more waiting on it.
  const int asked = desk.keyring.calls;
  ASSERT_TRUE(desk.set(kToken, kNewer));
  EXPECT_EQ(desk.keyring.calls, asked);
  EXPECT_EQ(desk.on_disk()[kToken], kNewer);
  EXPECT_EQ(fallback_lines(log), 1u);

  // A later start with a keyring moves it there.
  desk.keyring.state = State::Answering;
  desk.restart();
  EXPECT_EQ(*desk.get(kToken), kNewer);
  EXPECT_EQ(desk.keyring.items[kToken], kNewer);
  EXPECT_FALSE(desk.on_disk().contains(kToken));
}

TEST(SessionKeeper, ASignOutWhileTheKeyringIsLockedIsFinishedWhenItOpens) {
  Desk desk;
  ASSERT_TRUE(desk.set(kToken, kSession));
  desk.restart();
  desk.keyring.state = State::Locked;
  ASSERT_TRUE(desk.remove(kToken));
  EXPECT_EQ(*desk.get(kToken), std::nullopt);
  EXPECT_EQ(desk.keyring.items.count(kToken), 1u);  // it could not be reached
  EXPECT_FALSE(desk.on_disk().contains(kToken));

  // Open again at the next start: the session left in it is not taken for a sign-in.
  desk.keyring.state = State::Answering;
  desk.restart();
  EXPECT_EQ(*desk.get(kToken), std::nullopt);
  EXPECT_TRUE(desk.keyring.items.empty());
  EXPECT_FALSE(desk.on_disk().contains(kToken));
}

TEST(SessionKeeper, RequestsRunInTheOrderTheyCame) {
  Desk desk;
  desk.keyring.holding = true;
  std::vector<std::string> answers;
  desk.keeper->set(kToken, kSession, [&](VoidResult r) { answers.push_back(r ? "set" : r.error()); });
  desk.keeper->remove(kToken, [&](VoidResult r) { answers.push_back(r ? "removed" : r.error()); });
  desk.keeper->get(
      kToken, [&](Result<std::optional<std::string>> r) { answers.push_back(r ? r->value_or("null") : r.error()); });
  EXPECT_TRUE(answers.empty());
  desk.keyring.release();
  EXPECT_EQ(answers, (std::vector<std::string>{"set", "removed", "null"}));
  EXPECT_TRUE(desk.keyring.items.empty());
}

// A quit while a keyring call waits: its late answer goes nowhere (the keeper that asked is gone).
TEST(SessionKeeper, AnAnswerAfterTheKeeperIsGoneIsDropped) {
  Desk desk;
  desk.keyring.holding = true;
  int answers = 0;
  desk.keeper->set(kToken, kSession, [&](VoidResult) { ++answers; });
  desk.keeper.reset();
  desk.keyring.release();
  EXPECT_EQ(answers, 0);
}

// Random runs of writes, removals and restarts while the keyring comes and goes: a read answers
// what was last written (or nothing while the keyring holding it does not answer), never an older
// value, and once a keyring answers nothing of the session is left in the file.
TEST(SessionKeeper, RandomRunsReadBackTheLastWrite) {
  const unsigned seeds = 100;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Desk desk;
    std::map<std::string, std::optional<std::string>> model;
    for (int step = 0; step < 40; ++step) {
      const std::string& key = random() % 3 ? kToken : kVerifier;
      switch (random() % 6) {
        case 0:
        case 1: {
          const std::string value = "v" + std::to_string(step);
          if (desk.set(key, value)) model[key] = value;
          break;
        }
        case 2:
          if (desk.remove(key)) model[key] = std::nullopt;
          break;
        case 3:
          desk.keyring.state = static_cast<State>(random() % 3);
          break;
        case 4:
          desk.restart();
          break;
        default: {
          auto value = desk.get(key);
          ASSERT_TRUE(value) << value.error();
          // A keyring that does not answer may keep what it holds to itself; never an older value.
          if (desk.keyring.state == State::Answering || *value) {
            ASSERT_EQ(*value, model[key]) << "step " << step << " key " << key;
          }
        }
      }
    }
    desk.keyring.state = State::Answering;
    desk.restart();
    for (const std::string& key : {kToken, kVerifier}) {
      auto value = desk.get(key);
      ASSERT_TRUE(value);
      ASSERT_EQ(*value, model[key]) << key;
    }
    // With a keyring open, nothing of the session is left in the file.
    const Json disk = desk.on_disk();
    ASSERT_EQ(disk, Json::object()) << disk.dump();
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(KeyringPlugin, TakesOnlyTheSessionsKeys) {
  TempDir tmp;
  FakeClock clock;
  test_support::FakeApp app(test_support::FakeApp::Posts::RunAtOnce);
  app.manage<StoreService>(std::make_shared<StoreService>(tmp.path(), clock, 100ms, false));
  auto keyring = std::make_shared<StandInKeyring>();
  KeyringPlugin plugin(keyring);
  ASSERT_TRUE(plugin.initialize(app));
  test_support::FakeRegistry reg;
  plugin.register_commands(reg);

  EXPECT_EQ(reg.call("plugin:keyring|set", {{"key", kToken}, {"value", kSession}}).value, nullptr);
  EXPECT_EQ(reg.call("plugin:keyring|get", {{"key", kToken}}).value, kSession);
  EXPECT_EQ(keyring->items[kToken], kSession);
  EXPECT_EQ(reg.call("plugin:keyring|delete", {{"key", kToken}}).value, nullptr);
  EXPECT_EQ(reg.call("plugin:keyring|get", {{"key", kToken}}).value, nullptr);

  // The client removes its separate user record at every sign-out.
  EXPECT_EQ(reg.call("plugin:keyring|delete", {{"key", "quillory-auth-token-user"}}).value, nullptr);
  for (const char* command : {"get", "set", "delete"}) {
    const std::string key = std::string("plugin:keyring|") + command;
    EXPECT_EQ(reg.call(key, {{"key", "pinnedEntries"}, {"value", "x"}}).error,
              std::string("invalid args `key` for command `") + command + "`: not a key of the sign-in session");
  }
  EXPECT_EQ(reg.call("plugin:keyring|set", {{"key", kToken}, {"value", 5}}).error,
            "invalid args `value` for command `set`: expected a string");
}

}  // namespace
}  // namespace quillory
