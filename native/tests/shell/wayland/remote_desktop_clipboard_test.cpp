// The GNOME clipboard's own rules, on a session that answers as mutter's does but is driven by the
// test: mutter itself is met in the end-to-end tests (e2e/wayland-gnome.e2e.ts). Here the cases a
// live mutter does not produce on demand: a write it never confirms, a session it closes.
#include "shell/wayland/remote_desktop_clipboard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace quillory::wayland {
namespace {

using namespace std::chrono_literals;

// mutter as far as the clipboard goes: another program's copy is read from a pipe; SetSelection
// makes us the owner and says so on the signal, unless the test holds that back.
class ScriptedSession final : public RemoteDesktopSession {
 public:
  bool confirm_writes = true;
  std::string others_text;  // what another program's copy holds
  int reads = 0;
  std::vector<std::vector<std::string>> selections;

  VoidResult notify_keysym(std::uint32_t, bool) override { return {}; }
  void set_clipboard_listener(ClipboardListener l) override { listener = std::move(l); }
  VoidResult enable_clipboard() override { return {}; }
  VoidResult unset_selection() override {
    listener.owner_changed({}, false);
    return {};
  }
  Result<int> selection_read(const std::string&) override {
    ++reads;
    int fds[2];
    if (pipe(fds) != 0) return make_error("pipe");
    (void)!write(fds[1], others_text.data(), others_text.size());
    close(fds[1]);
    return fds[0];
  }
  VoidResult set_selection(const std::vector<std::string>& types) override {
    selections.push_back(types);
    if (confirm_writes) listener.owner_changed(types, true);
    return {};
  }
  Result<int> selection_write(std::uint32_t) override { return make_error("not asked"); }
  void selection_write_done(std::uint32_t, bool) override {}

  // Another program copies, or its copy goes with it (no types).
  void other_owner(std::vector<std::string> types) { listener.owner_changed(std::move(types), false); }

  ClipboardListener listener;
};

struct Fixture {
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
  std::shared_ptr<ClipboardService> clipboard;
  Fixture() {
    DataControlOptions options;
    options.answer_timeout = 300ms;
    auto made = make_remote_desktop_clipboard(session, options);
    EXPECT_TRUE(made) << made.error();
    clipboard = *made;
  }
};

TEST(RemoteDesktopClipboard, AWriteHoldsOnlyOnceMutterNamesUsTheOwner) {
  Fixture f;
  f.session->confirm_writes = false;
  auto unconfirmed = f.clipboard->write_text("never confirmed");
  ASSERT_FALSE(unconfirmed);
  EXPECT_NE(unconfirmed.error().find("did not confirm"), std::string::npos) << unconfirmed.error();

  f.session->confirm_writes = true;
  ASSERT_TRUE(f.clipboard->write_text("caf\u00e9"));
  // Our own write is read back from what we serve: mutter refuses a session's read of its own.
  EXPECT_EQ(*f.clipboard->read_text(), "caf\u00e9");
  EXPECT_EQ(f.session->reads, 0);
  EXPECT_EQ(f.clipboard->read_image().error_code(), ErrorCode::NoFormat);
}

TEST(RemoteDesktopClipboard, PutsBackACopyWhoseOwnerQuitButNotOurOwnCleared) {
  Fixture f;
  std::mutex m;
  std::vector<bool> kept;
  f.clipboard->set_kept_listener([&](const VoidResult& r) {
    std::lock_guard lock(m);
    kept.push_back(static_cast<bool>(r));
  });
  f.session->others_text = "copied elsewhere";
  f.session->other_owner({"text/plain;charset=utf-8", "UTF8_STRING"});
  ASSERT_EQ(*f.clipboard->read_text(), "copied elsewhere");

  f.session->other_owner({});
  // A read while it is put back finds it, not an empty clipboard.
  EXPECT_EQ(*f.clipboard->read_text(), "copied elsewhere");
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard lock(m);
    if (!kept.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(m);
    EXPECT_EQ(kept, std::vector<bool>{true});
  }
  ASSERT_EQ(f.session->selections.size(), 1u);
  EXPECT_EQ(f.session->selections[0].front(), "text/plain;charset=utf-8");

  // Cleared while ours: it stays empty.
  ASSERT_TRUE(f.clipboard->clear());
  EXPECT_EQ(f.clipboard->read_text().error_code(), ErrorCode::ClipboardEmpty);
  std::lock_guard lock(m);
  EXPECT_EQ(kept.size(), 1u);
}

TEST(RemoteDesktopClipboard, AClosedSessionFailsReadsAndWrites) {
  Fixture f;
  f.session->listener.closed();
  EXPECT_FALSE(f.clipboard->read_text());
  EXPECT_FALSE(f.clipboard->write_text("after the end"));
  EXPECT_TRUE(f.session->selections.empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.clipboard->wait_for_new_owner(start + 50ms), ClipboardReader::OwnerWait::TimedOut);
  // The waiting thread sleeps out its time instead of spinning on a closed session.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace quillory::wayland
