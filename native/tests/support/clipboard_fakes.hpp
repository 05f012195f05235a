/*
 * Lets clipboard code run without a desktop or real waiting: a test presets results in public
 * fields, passes the doubles to the code and then reads what they recorded. FakeApp ties two of
 * them together, handing out its FakeWindow under the label "main" and passing emitted events to
 * its RecordingEvents. FakeClipboard and FakeClock stand alone and are set up separately.
 * LogCapture differs in that it attaches to an existing logger and detaches when it is destroyed.
 */
#pragma once
// Test doubles for the clipboard tests: a scripted clipboard, a clock that only moves when slept,
// an event recorder, an application handle with one window, and a log capture.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "shell/api/app_handle.hpp"
#include "shell/api/clipboard.hpp"
#include "shell/api/clock.hpp"

namespace quillory::clipboard_fakes {

class FakeClipboard : public ClipboardService {
 public:
  Result<std::string> text = make_error("The clipboard is empty");
  Result<ClipboardImage> image = make_error("The clipboard is empty");
  // Makes both reads throw instead of returning an error, for code that must survive an exception
  // in a read. The attempt is still counted in reads.
  bool throw_on_read = false;
  int reads = 0;

  Result<std::string> read_text() override {
    ++reads;
    if (throw_on_read) throw std::runtime_error("read job failed");
    return text;
  }
  Result<ClipboardImage> read_image() override {
    ++reads;
    if (throw_on_read) throw std::runtime_error("read job failed");
    return image;
  }
  // Replaces only the text; an image set earlier stays readable, unlike on a clipboard with a
  // single owner.
  VoidResult write_text(const std::string& t) override {
    text = t;
    return {};
  }
  // The bytes are kept for the test to inspect and do not feed read_image, which goes on returning
  // whatever image was preset.
  VoidResult write_image(const Bytes& png) override {
    written_png = png;
    return {};
  }
  VoidResult clear() override {
    text = make_error("The clipboard is empty");
    image = make_error("The clipboard is empty");
    return {};
  }
  Bytes written_png;
};

class FakeClock : public Clock {
 public:
  std::int64_t now_ms() const override { return wall_; }
  std::chrono::steady_clock::time_point steady_now() const override { return steady_; }
  void sleep_for(std::chrono::milliseconds d) override {
    sleeps.push_back(d.count());
    // The callback runs before the time moves, so it still sees the moment the sleep began. It is
    // the place to change the clipboard or window in the middle of a wait.
    if (on_sleep) on_sleep(d);
    // Both clocks advance by the same amount: after a first sleep of 50 ms, now_ms() gives
    // 1'700'000'000'050 and steady_now() is 50 ms past its epoch.
    steady_ += d;
    wall_ += d.count();
  }
  std::vector<std::int64_t> sleeps;
  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  std::int64_t wall_ = 1'700'000'000'000;
  std::chrono::steady_clock::time_point steady_{};
};

class RecordingEvents : public EventSink {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // emitting.
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == name; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

class FakeWindow : public Window {
 public:
  bool visible = true;
  bool hides_on_request = true;  // false: hide() succeeds but the window stays mapped
  std::string hide_error;
  int hide_calls = 0;
  // How many looks at the display still find the keyboard focus on the hidden window.
  mutable int focus_kept_for_checks = 0;

  std::string label() const override { return "main"; }
  Result<bool> is_visible() const override { return visible; }
  Result<bool> has_left_screen() const override {
    if (visible) return false;
    // Counts down one per look, and only once the window is hidden: with 2 set, the first two
    // looks answer false and the third true. The field is mutable because this method is const.
    if (focus_kept_for_checks > 0) {
      --focus_kept_for_checks;
      return false;
    }
    return true;
  }
  Result<bool> is_minimized() const override { return false; }
  Result<bool> is_focused() const override { return visible; }
  Result<bool> is_maximized() const override { return false; }
  VoidResult show() override {
    visible = true;
    return {};
  }
  VoidResult hide() override {
    // Counted before the outcome is decided, so failed and ineffective requests show up as well. A
    // hide_error leaves the window visible.
    ++hide_calls;
    if (!hide_error.empty()) return make_error(hide_error);
    if (hides_on_request) visible = false;
    return {};
  }
  VoidResult set_focus() override { return {}; }
  VoidResult unminimize() override { return {}; }
  VoidResult minimize() override { return {}; }
  VoidResult toggle_maximize() override { return {}; }
  VoidResult center() override { return {}; }
  VoidResult set_always_on_top(bool) override { return {}; }
  VoidResult set_skip_taskbar(bool) override { return {}; }
  VoidResult request_close() override { return {}; }
  VoidResult start_dragging() override { return {}; }
  Result<WindowGeometry> geometry() const override { return WindowGeometry{}; }
  VoidResult set_geometry(const WindowGeometry&) override { return {}; }
  Result<bool> is_decorated() const override { return false; }
  Result<bool> is_fullscreen() const override { return false; }
  VoidResult set_maximized(bool) override { return {}; }
  VoidResult set_decorated(bool) override { return {}; }
  VoidResult set_fullscreen(bool) override { return {}; }
};

class FakeApp : public AppHandle {
 public:
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  RecordingEvents events;

  // Any other label gives null, and so does "main" once a test resets window, which plays an
  // application whose window is gone.
  std::shared_ptr<Window> get_window(std::string_view label) override {
    return label == "main" && window ? window : nullptr;
  }
  void emit(const std::string& event, const Json& payload) override { events.emit(event, payload); }
  void exit(int) override {}
  // Runs the work at once on the calling thread, so its effects are in place when this returns and
  // no event loop is needed.
  void run_on_main(std::function<void()> fn) override { fn(); }
  // Handlers are dropped: emit records an event but calls nobody, and each registration gets the
  // same id 0.
  ListenerId listen(const std::string&, std::function<void(const Json&)>) override { return 0; }
  void unlisten(ListenerId) override {}
  const std::vector<std::string>& launch_args() const override { return args_; }
  Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec) override { return make_error("no tray in tests"); }
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
  std::filesystem::path app_log_dir() const override { return "/nonexistent"; }

  struct ChannelMessage {
    std::string window;
    std::uint64_t id;
    Json message;
  };
  void send_to_channel(const std::string& window_label, std::uint64_t channel_id, const Json& message) override {
    std::lock_guard lock(channel_mutex_);
    channel_messages.push_back({window_label, channel_id, message});
  }
  std::vector<ChannelMessage> channel_messages;

 private:
  std::vector<std::string> args_{"quillory"};
  std::mutex channel_mutex_;
};

// Collects what a logger writes while it lives.
class LogCapture {
 public:
  // The ring holds the last 512 messages; older ones fall out and are no longer counted. The
  // logger is kept by reference and must outlive the capture.
  explicit LogCapture(spdlog::logger& logger)
      : logger_(logger), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
    // Level and message only, with no time or logger name, so a whole line can be compared
    // exactly, such as "info saved".
    sink_->set_pattern("%l %v");
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    // Removes just this capture's sink, by pointer, and leaves the logger's other sinks in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Counts whole-line matches, level included: "saved" alone does not match "info saved".
  int count(const std::string& line) const {
    auto all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      // The formatter ends each line with a line break, which has to go before the comparison or
      // nothing would match.
      std::string trimmed = l;
      while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
      return trimmed == line;
    }));
  }

 private:
  spdlog::logger& logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace quillory::clipboard_fakes
