#pragma once
// The program's handle on the running application: windows, events, exit, folders, managed state.
#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "ipc.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace quillory {

using ListenerId = std::uint64_t;

// App-wide events with JSON payloads, to the page's listeners and to native ones.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Safe from any thread; delivery happens on the event-loop thread.
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

// Emitted to native listeners when the page's web process has ended (it crashed or was killed);
// the page is then loaded afresh, and whatever the old page held is gone.
inline constexpr std::string_view kWebProcessEndedEvent = "web-process-ended";

class AppHandle : public EventSink {
 public:
  ~AppHandle() override = default;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;
  // Runs `fn` on the event-loop thread (queued; safe from any thread).
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Native listener for an app-wide event (page emits included); called on the event-loop thread.
  virtual ListenerId listen(const std::string& event, std::function<void(const Json&)> handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // One message to a page-side channel: a callback the page registered and passed as an argument.
  virtual void send_to_channel(const std::string& window_label, std::uint64_t channel_id, const Json& message) {
    (void)window_label;
    (void)channel_id;
    (void)message;
  }

  // The process's command line (argv[0] included).
  virtual const std::vector<std::string>& launch_args() const = 0;

  // Builds the notification-area icon (event-loop thread only).
  virtual Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec spec) = 0;

  // $XDG_DATA_HOME/<identifier> and $XDG_STATE_HOME/<identifier>/logs (created on demand, 0700).
  virtual std::filesystem::path app_data_dir() const = 0;
  virtual std::filesystem::path app_log_dir() const = 0;

  // Managed state, registered once during set-up and looked up by type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_.emplace(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> state_;
};

}  // namespace quillory
