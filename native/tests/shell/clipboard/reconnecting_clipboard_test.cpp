// A clipboard whose connection went: the next use opens a new one (not more often than allowed),
// the lost one's error stands until then, and what the program set on the old one carries over.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "shell/clipboard/reconnecting_clipboard.hpp"

namespace quillory {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLost = "The connection to the Wayland compositor was lost";

// One connection: its text, and whether it is gone.
class Connection final : public ClipboardService, public ConnectionBound {
 public:
  explicit Connection(std::string text) : text(std::move(text)) {}
  Result<std::string> read_text() override {
    if (lost) return make_error(kLost);
    return text;
  }
  Result<ClipboardImage> read_image() override { return make_error("no image"); }
  OwnerWait wait_for_new_owner(std::chrono::steady_clock::time_point) override { return OwnerWait::TimedOut; }
  VoidResult write_text(const std::string& t) override {
    if (lost) return make_error(kLost);
    text = t;
    return {};
  }
  VoidResult write_image(const Bytes&) override { return {}; }
  VoidResult clear() override { return {}; }
  Result<bool> hand_over_to_manager(std::chrono::milliseconds) override { return true; }
  void set_kept_listener(KeptListener l) override { listener = std::move(l); }
  bool connection_lost() override { return lost; }

  std::string text;
  std::atomic<bool> lost{false};
  KeptListener listener;
};

struct Fixture {
  std::shared_ptr<Connection> first = std::make_shared<Connection>("before");
  std::vector<std::shared_ptr<Connection>> opened;
  int attempts = 0;
  bool reachable = true;
  std::vector<bool> told;  // each reconnect's outcome, as the log gets it
  std::shared_ptr<ClipboardService> clipboard;

  explicit Fixture(std::chrono::milliseconds retry_every) {
    ReconnectingClipboardOptions options;
    options.connect = [this]() -> Result<std::shared_ptr<ClipboardService>> {
      ++attempts;
      if (!reachable) return make_error("The Wayland compositor could not be reached");
      opened.push_back(std::make_shared<Connection>("after " + std::to_string(opened.size() + 1)));
      return std::shared_ptr<ClipboardService>(opened.back());
    };
    options.on_reconnect = [this](const VoidResult& r) { told.push_back(r.ok()); };
    options.retry_every = retry_every;
    clipboard = make_reconnecting_clipboard(first, std::move(options));
  }
};

TEST(ReconnectingClipboard, KeepsALiveConnectionAndReplacesALostOneAtTheNextUse) {
  Fixture f(0ms);
  int kept = 0;
  f.clipboard->set_kept_listener([&kept](const VoidResult&) { ++kept; });
  EXPECT_EQ(f.clipboard->read_text().value(), "before");
  EXPECT_EQ(f.clipboard->wait_for_new_owner(std::chrono::steady_clock::now()), ClipboardReader::OwnerWait::TimedOut);
  EXPECT_EQ(f.attempts, 0);

  f.first->lost = true;
  EXPECT_EQ(f.clipboard->read_text().value(), "after 1");
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.told, std::vector<bool>{true});
  // The listener set on the lost one is the new one's too.
  ASSERT_TRUE(f.opened[0]->listener);
  f.opened[0]->listener(VoidResult{});
  EXPECT_EQ(kept, 1);
  // What was copied while the connection was down is read at once, then waits are the new one's.
  EXPECT_EQ(f.clipboard->wait_for_new_owner(std::chrono::steady_clock::now() + 1h),
            ClipboardReader::OwnerWait::Changed);
  EXPECT_EQ(f.clipboard->wait_for_new_owner(std::chrono::steady_clock::now()), ClipboardReader::OwnerWait::TimedOut);
  // Writes go to the new connection, and a second loss opens a third.
  EXPECT_TRUE(f.clipboard->write_text("written").ok());
  EXPECT_EQ(f.opened[0]->text, "written");
  f.opened[0]->lost = true;
  EXPECT_TRUE(f.clipboard->write_text("again").ok());
  ASSERT_EQ(f.opened.size(), 2u);
  EXPECT_EQ(f.opened[1]->text, "again");
}

TEST(ReconnectingClipboard, AnswersTheLostConnectionsErrorUntilOneOpensAndTriesAtMostOncePerPeriod) {
  Fixture f(1h);
  f.reachable = false;
  f.first->lost = true;
  for (int i = 0; i < 3; ++i) {
    auto text = f.clipboard->read_text();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), kLost);
  }
  EXPECT_FALSE(f.clipboard->write_text("x").ok());
  EXPECT_EQ(f.attempts, 1);
  EXPECT_EQ(f.told, std::vector<bool>{false});
  // Nothing served on a lost connection is handed over at the exit.
  EXPECT_EQ(f.clipboard->hand_over_to_manager(10ms).value(), false);
  EXPECT_EQ(f.attempts, 1);

  Fixture soon(0ms);
  soon.reachable = false;
  soon.first->lost = true;
  EXPECT_FALSE(soon.clipboard->read_text().ok());
  soon.reachable = true;
  EXPECT_EQ(soon.clipboard->read_text().value(), "after 1");
  EXPECT_EQ(soon.attempts, 2);
  EXPECT_EQ(soon.told, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace quillory
