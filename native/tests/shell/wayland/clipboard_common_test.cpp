// What both Wayland clipboards share: the types a text of ours is served under, and the poller's
// wait for a new owner over a clipboard's generation counter.
#include "shell/wayland/clipboard_common.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "shell/wayland/offer_types.hpp"

namespace quillory::wayland {
namespace {

using namespace std::chrono_literals;
using OwnerWait = ClipboardReader::OwnerWait;

std::string text_of(const ServedType& s) { return std::string(s.data->begin(), s.data->end()); }

TEST(ClipboardCommon, ServesTextAsUtf8AndAsLatin1UnderString) {
  const std::string text = "caf\u00e9 \u20ac";
  const auto served = served_text(text);
  ASSERT_EQ(served.size(), own_text_types().size());
  for (std::size_t i = 0; i < served.size(); ++i) {
    EXPECT_EQ(served[i].mime, own_text_types()[i]);
    // ISO 8859-1 has é but no euro sign.
    EXPECT_EQ(text_of(served[i]), served[i].mime == kLatin1Type ? "caf\xe9 ?" : text) << served[i].mime;
  }
}

struct Generations {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t generation = 1;
  std::uint64_t watched = 1;
  bool ended = false;

  OwnerWait wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return await_new_owner(lock, changed, deadline, generation, watched, ended);
  }
  void update(bool end) {
    {
      std::lock_guard lock(mutex);
      if (end)
        ended = true;
      else
        ++generation;
    }
    changed.notify_all();
  }
};

TEST(ClipboardCommon, AnswersEachNewOwnerOnceAndSleepsOutAnEndedConnection) {
  Generations g;
  EXPECT_EQ(g.wait(std::chrono::steady_clock::now() + 20ms), OwnerWait::TimedOut);

  std::thread other([&] { g.update(false); });
  EXPECT_EQ(g.wait(std::chrono::steady_clock::now() + 60s), OwnerWait::Changed);
  other.join();
  // The change was answered: the next wait waits for another.
  EXPECT_EQ(g.wait(std::chrono::steady_clock::now() + 20ms), OwnerWait::TimedOut);
  g.update(false);
  g.update(false);
  EXPECT_EQ(g.wait(std::chrono::steady_clock::now() + 60s), OwnerWait::Changed);

  g.update(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(g.wait(start + 50ms), OwnerWait::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace quillory::wayland
