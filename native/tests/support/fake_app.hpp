#pragma once
// An application handle with test windows, a recorded event sink, exit and channel messages, a
// queue for work posted to the event loop, and a tray that records its labels.
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/api/app_handle.hpp"
#include "support/fake_window.hpp"

namespace quillory::test_support {

class FakeTray : public TrayIcon {
 public:
  explicit FakeTray(TraySpec s) : request(std::move(s)) {
    for (const auto& item : request.items) labels[item.id] = item.label;
  }
  VoidResult set_item_label(const std::string& id, const std::string& label) override {
    if (auto it = failures.find(id); it != failures.end()) return make_error(it->second);
    labels[id] = label;
    return {};
  }
  VoidResult set_tooltip(const std::string&) override { return {}; }
  void choose(const std::string& id) { request.on_menu_item(id); }

  TraySpec request;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> failures;  // item id -> error text of set_item_label
};

class FakeApp : public AppHandle {
 public:
  // Work posted to the event loop waits for drain(), or runs at once as a call on the main thread would.
  enum class Posts { Queued, RunAtOnce };
  explicit FakeApp(Posts posts = Posts::Queued) : posts_run_at_once(posts == Posts::RunAtOnce) {
    windows["main"] = main;
  }

  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>("main");
  std::map<std::string, std::shared_ptr<Window>> windows;
  std::vector<std::string> args{"/usr/bin/quillory"};
  std::filesystem::path data_dir = "/nonexistent-quillory-data";
  std::string tray_error;  // create_tray fails with this text when set
  std::shared_ptr<FakeTray> tray;
  bool posts_run_at_once;
  std::promise<int> exited;  // the first exit code

  std::shared_ptr<Window> get_window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  // Recorded, then heard by the listeners of the event.
  void emit(const std::string& event, const Json& payload) override {
    std::vector<std::function<void(const Json&)>> hearing;
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, payload);
      for (const auto& [id, l] : listeners_)
        if (l.first == event) hearing.push_back(l.second);
    }
    for (const auto& h : hearing) h(payload);
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
    if (exit_codes_.size() == 1) exited.set_value(code);
  }
  void run_on_main(std::function<void()> fn) override {
    if (posts_run_at_once) return fn();
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  struct ChannelMessage {
    std::string window;
    std::uint64_t id;
    Json message;
  };
  void send_to_channel(const std::string& window_label, std::uint64_t channel_id, const Json& message) override {
    std::lock_guard lock(mutex_);
    channel_messages_.push_back({window_label, channel_id, message});
  }
  ListenerId listen(const std::string& event, std::function<void(const Json&)> handler) override {
    std::lock_guard lock(mutex_);
    listeners_[++next_id_] = {event, std::move(handler)};
    return next_id_;
  }
  void unlisten(ListenerId id) override {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }
  const std::vector<std::string>& launch_args() const override { return args; }
  Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec request) override {
    if (!tray_error.empty()) return make_error(tray_error);
    tray = std::make_shared<FakeTray>(std::move(request));
    return std::shared_ptr<TrayIcon>(tray);
  }
  std::filesystem::path app_data_dir() const override { return data_dir; }
  std::filesystem::path app_log_dir() const override { return data_dir / "logs"; }

  // Runs what was posted to the event loop, including what that posts in turn.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int event_count(const std::string& name) const {
    int n = 0;
    for (auto& e : events())
      if (e.first == name) ++n;
    return n;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }
  std::vector<ChannelMessage> channel_messages() const {
    std::lock_guard lock(mutex_);
    return channel_messages_;
  }
  // What channel `id` was sent, in order.
  std::vector<Json> channel(std::uint64_t id) const {
    std::vector<Json> out;
    for (auto& m : channel_messages())
      if (m.id == id) out.push_back(m.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<int> exit_codes_;
  std::vector<ChannelMessage> channel_messages_;
  std::deque<std::function<void()>> posted_;
  std::map<ListenerId, std::pair<std::string, std::function<void(const Json&)>>> listeners_;
  ListenerId next_id_ = 0;
};

}  // namespace quillory::test_support
