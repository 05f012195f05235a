/*
 * Holds the window's state in plain fields and sends most calls through two helpers: query answers
 * a state field, and act logs the operation's name, then changes the state. Both consult failures
 * before they touch the state, so a test can make one named operation answer an error, and both
 * hold the mutex meanwhile. The test then reads the state fields or the logged calls to see what
 * the program did.
 */
#pragma once
// A window whose state the test sets and whose operations it can make fail.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/api/window.hpp"

namespace quillory::test_support {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}

  // State (guarded: worker threads query visibility while the test changes it).
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool maximized = false;
  bool decorated = false;
  bool fullscreen = false;
  bool always_on_top = false;
  WindowGeometry geo{10, 20, 800, 600};
  std::vector<ScreenArea> work_areas;  // none: the display does not say
  WindowGeometry min_size{0, 0, 370, 370};
  bool hides_on_request = true;  // false: hide() succeeds but the window stays mapped
  // How many looks at the display still find the keyboard focus on the hidden window.
  mutable int focus_kept_for_checks = 0;

  // Operation name ("show", "set_focus", "is_visible", ...) -> error text it answers.
  std::map<std::string, std::string> failures;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Compares the full logged name, argument included: after set_always_on_top(true), counting
  // "set_always_on_top" gives 0 and counting "set_always_on_top(true)" gives 1.
  int call_count(const std::string& name) const {
    int n = 0;
    for (const auto& c : calls())
      if (c == name) ++n;
    return n;
  }
  void set_visible(bool v) {
    std::lock_guard lock(mutex_);
    visible = v;
  }

  std::string label() const override { return label_; }
  Result<bool> is_visible() const override { return query("is_visible", visible); }
  Result<bool> is_minimized() const override { return query("is_minimized", minimized); }
  Result<bool> is_focused() const override { return query("is_focused", focused); }
  Result<bool> is_maximized() const override { return query("is_maximized", maximized); }
  Result<bool> is_decorated() const override { return query("is_decorated", decorated); }
  Result<bool> is_fullscreen() const override { return query("is_fullscreen", fullscreen); }
  // Goes through is_visible(), so an error set for "is_visible" comes back here too. With
  // focus_kept_for_checks at 2, a hidden window answers false, false, then true; looks at a
  // visible window use up none of them.
  Result<bool> has_left_screen() const override {
    auto shown = is_visible();
    if (!shown) return shown;
    if (*shown) return false;
    // Taken only now because is_visible() locks the same non-recursive mutex and has released it
    // by this point.
    std::lock_guard lock(mutex_);
    if (focus_kept_for_checks > 0) {
      --focus_kept_for_checks;
      return false;
    }
    return true;
  }

  VoidResult show() override {
    // Showing also ends the minimized state but gives no focus; that takes a separate set_focus().
    return act("show", [&] {
      visible = true;
      minimized = false;
    });
  }
  VoidResult hide() override {
    return act("hide", [&] {
      // The call is already logged and still succeeds; only the state stays as it was.
      if (!hides_on_request) return;
      visible = false;
      focused = false;
    });
  }
  VoidResult set_focus() override {
    return act("set_focus", [&] { focused = true; });
  }
  VoidResult unminimize() override {
    return act("unminimize", [&] { minimized = false; });
  }
  VoidResult minimize() override {
    return act("minimize", [&] { minimized = true; });
  }
  VoidResult toggle_maximize() override {
    return act("toggle_maximize", [&] { maximized = !maximized; });
  }
  VoidResult center() override {
    return act("center", [] {});
  }
  VoidResult set_always_on_top(bool on) override {
    return act(on ? "set_always_on_top(true)" : "set_always_on_top(false)", [&] { always_on_top = on; });
  }
  VoidResult set_skip_taskbar(bool) override {
    return act("set_skip_taskbar", [] {});
  }
  VoidResult request_close() override {
    return act("request_close", [] {});
  }
  VoidResult start_dragging() override {
    return act("start_dragging", [] {});
  }
  Result<WindowGeometry> geometry() const override {
    // Does its own failure lookup because query answers only bool fields. Like the queries, it
    // leaves no entry in the call log.
    std::lock_guard lock(mutex_);
    if (auto it = failures.find("geometry"); it != failures.end()) return make_error(it->second);
    return geo;
  }
  VoidResult set_geometry(const WindowGeometry& g) override {
    return act("set_geometry", [&] { geo = g; });
  }
  std::vector<ScreenArea> monitor_work_areas() const override {
    std::lock_guard lock(mutex_);
    return work_areas;
  }
  WindowGeometry minimum_size() const override { return min_size; }
  VoidResult set_maximized(bool m) override {
    return act("set_maximized", [&] { maximized = m; });
  }
  VoidResult set_decorated(bool d) override {
    return act("set_decorated", [&] { decorated = d; });
  }
  VoidResult set_fullscreen(bool f) override {
    return act("set_fullscreen", [&] { fullscreen = f; });
  }

 private:
  // The value comes in by reference so that the field is read under the lock; by value, the caller
  // would read it before the lock is taken.
  Result<bool> query(const char* name, const bool& value) const {
    std::lock_guard lock(mutex_);
    if (auto it = failures.find(name); it != failures.end()) return make_error(it->second);
    return value;
  }
  // Logs the call even when it then fails, and runs apply only on success, so a failing operation
  // leaves the state untouched. The mutex is held while apply runs, so apply must not call a
  // method that locks it.
  template <class F>
  VoidResult act(const std::string& name, F&& apply) {
    std::lock_guard lock(mutex_);
    calls_.push_back(name);
    // Cuts off an argument in parentheses, so "set_always_on_top(true)" is looked up in failures
    // as "set_always_on_top". A name without one, such as "show", stays whole because find gives
    // npos.
    std::string base = name.substr(0, name.find('('));
    if (auto it = failures.find(base); it != failures.end()) return make_error(it->second);
    apply();
    return {};
  }

  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace quillory::test_support
