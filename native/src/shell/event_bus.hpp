#pragma once
// App-wide events: page listeners (by event name, with ids) and native listeners.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/api/app_handle.hpp"

namespace quillory {

class EventBus {
 public:
  struct PageListener {
    std::uint64_t event_id;
    std::uint64_t handler_id;  // the page-side callback id
    std::string window_label;
  };
  // Delivers one event to one page listener (the shell evaluates script in the webview).
  using PageDelivery = std::function<void(const PageListener&, const std::string& event, const Json& payload)>;

  explicit EventBus(PageDelivery deliver) : deliver_(std::move(deliver)) {}

  std::uint64_t listen_page(const std::string& event, std::uint64_t handler_id, const std::string& window_label);
  void unlisten_page(const std::string& event, std::uint64_t event_id);
  ListenerId listen_native(const std::string& event, std::function<void(const Json&)> handler);
  void unlisten_native(ListenerId id);
  // Call on the event-loop thread.
  void emit(const std::string& event, const Json& payload);
  // Drops page listeners of a window (a reload forgets its callbacks).
  void clear_page(const std::string& window_label);

 private:
  PageDelivery deliver_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::vector<PageListener>> page_;
  std::map<ListenerId, std::pair<std::string, std::function<void(const Json&)>>> native_;
};

// Event names: letters, digits, '-', '/', ':', '_' (as the page may use for its own events).
bool is_valid_event_name(const std::string& name);

}  // namespace quillory
