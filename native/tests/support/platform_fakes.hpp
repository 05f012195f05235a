/*
 * Replaces the platform services with plain in-memory state that has no locks of its own. FakeApp
 * holds the one window, runs work meant for the main thread at once on the caller's, and delivers
 * an emitted event to its listeners before emit returns. FakeRegistry keeps command handlers by
 * key and waits for their answer through a promise. TempDir and LogCapture tidy up after
 * themselves when they go out of scope.
 */
#pragma once
// Test doubles for the platform services: an application handle that records what it is asked,
// a window, a clock moved by hand, a command registry and a temporary folder.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/api/app_handle.hpp"
#include "shell/api/clock.hpp"

namespace quillory::testing {

// Makes a fresh, uniquely named folder and deletes it with all its contents at the end, so files a
// test wants to look at must be read while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of its own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillory-plat-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, remove_all reports failure there instead of throwing out of the
    // destructor; the result is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, just like an
// empty file.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any existing content and does not create parent folders. The stream closes on return,
// so a read that follows sees the text.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// sleep_for is the same as advance: it moves both times together and returns at once, with no
// record of the sleep. A test may also set either field alone.
class FakeClock final : public Clock {
 public:
  std::int64_t wall_ms = 1741338302000;  // 2025-03-07 09:05:02 UTC
  std::chrono::steady_clock::time_point steady{std::chrono::seconds(1000)};

  std::int64_t now_ms() const override { return wall_ms; }
  std::chrono::steady_clock::time_point steady_now() const override { return steady; }
  void sleep_for(std::chrono::milliseconds d) override { advance(d); }
  void advance(std::chrono::milliseconds d) {
    steady += d;
    wall_ms += d.count();
  }
};

// Only show, hide, set_focus and unminimize are logged and change state. The other operations
// succeed without effect, so minimize() leaves minimized as it was and is_maximized() stays false
// after set_maximized(true).
class FakeWindow final : public Window {
 public:
  bool visible = false, minimized = false, focused = false;
  std::vector<std::string> calls;
  std::optional<std::string> fail_show;

  std::string label() const override { return "main"; }
  Result<bool> is_visible() const override { return visible; }
  Result<bool> is_minimized() const override { return minimized; }
  Result<bool> is_focused() const override { return focused; }
  Result<bool> is_maximized() const override { return false; }
  VoidResult show() override {
    calls.push_back("show");
    // The call is logged first, so a failing show still appears in calls while visible keeps its
    // value.
    if (fail_show) return make_error(*fail_show);
    visible = true;
    return {};
  }
  VoidResult hide() override {
    calls.push_back("hide");
    visible = false;
    return {};
  }
  VoidResult set_focus() override {
    calls.push_back("set_focus");
    focused = true;
    return {};
  }
  VoidResult unminimize() override {
    calls.push_back("unminimize");
    minimized = false;
    return {};
  }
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

class FakeApp final : public AppHandle {
 public:
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::vector<std::pair<std::string, Json>> emitted;
  std::vector<std::string> args{"/usr/bin/quillory"};
  // Answers for both the data and the log folder. A test whose code writes files should set it to
  // a real folder, such as a TempDir path.
  std::filesystem::path data_dir = "/nonexistent";
  std::map<ListenerId, std::pair<std::string, std::function<void(const Json&)>>> listeners;
  // Ids only count up, so one freed by unlisten is not handed out again.
  ListenerId next = 1;

  // Stored before the listeners run, so an event that a listener emits in turn comes after its
  // cause. Listeners are called in id order, which is the order they were added. A handler may
  // call listen, as inserting leaves map iterators valid, but must not unlisten itself, since that
  // erases the entry being visited.
  void emit(const std::string& event, const Json& payload) override {
    emitted.emplace_back(event, payload);
    for (auto& [id, l] : listeners)
      if (l.first == event) l.second(payload);
  }
  std::shared_ptr<Window> get_window(std::string_view label) override {
    // Any label other than "main" gives null.
    return label == "main" ? window : nullptr;
  }
  void exit(int) override {}
  // Done before this returns, so a test sees the effects without running an event loop.
  void run_on_main(std::function<void()> fn) override { fn(); }
  ListenerId listen(const std::string& event, std::function<void(const Json&)> handler) override {
    listeners[next] = {event, std::move(handler)};
    return next++;
  }
  void unlisten(ListenerId id) override { listeners.erase(id); }
  const std::vector<std::string>& launch_args() const override { return args; }
  Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec) override { return make_error("no tray in tests"); }
  std::filesystem::path app_data_dir() const override { return data_dir; }
  std::filesystem::path app_log_dir() const override { return data_dir; }
};

// Commands by key, called synchronously; the answer is what the handler replied.
class FakeRegistry final : public CommandRegistry {
 public:
  std::map<std::string, CommandHandler> handlers;

  void add(const std::string& module, const std::string& command, CommandHandler handler) override {
    // Module "store" and command "get" make the key "plugin:store|get"; adding the same key again
    // replaces the handler.
    handlers["plugin:" + module + "|" + command] = std::move(handler);
  }
  // Waits up to two seconds for the answer (some commands answer from another thread);
  // nothing when none came.
  std::optional<Reply> call(const std::string& key, Json args = Json::object()) {
    // Shared with the responder, so a handler that answers after the two seconds still finds a
    // live promise. It also keeps the lambda copyable, as std::function requires.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    Invocation inv;
    inv.command = key;
    inv.args = std::move(args);
    inv.window_label = "main";
    // A promise takes one value, so a handler called through here must answer no more than once.
    inv.respond = [promise](Reply r) { promise->set_value(std::move(r)); };
    // An unregistered key throws std::out_of_range here rather than giving an error reply.
    handlers.at(key)(std::move(inv));
    if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }
};

// Captures what a logger writes while it lives.
class LogCapture {
 public:
  // Lowers the logger to trace, so messages below its usual level are captured too; the destructor
  // puts the old level back.
  explicit LogCapture(spdlog::logger& logger) : logger_(logger) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Leaves just level and message, so an info message "ready" reads "info ready" with no time
    // stamp to vary between runs.
    sink_->set_pattern("%l %v");
    logger_.sinks().push_back(sink_);
    old_level_ = logger_.level();
    logger_.set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    // The sink writes into out_ by reference, so it has to leave the logger before out_ is
    // destroyed.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_.set_level(old_level_);
  }
  std::string text() {
    logger_.flush();
    return out_.str();
  }

 private:
  spdlog::logger& logger_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace quillory::testing
