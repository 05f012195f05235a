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
  // The page needs a few dozen listeners; these bounds keep a page that registers without end
  // from making every emit a flood of work for the event loop.
  static constexpr std::size_t kMaxPerEvent = 256;  // one event, one page
  static constexpr std::size_t kMaxPerPage = 1024;  // all events, one page
  // Delivers one event to all listeners of one page at once (one call of the page delivery function).
  using PageDelivery = std::function<void(const std::string& window_label, const std::vector<PageListener>& listeners,
                                          const std::string& event, const Json& payload)>;

  explicit EventBus(PageDelivery deliver) : deliver_(std::move(deliver)) {}

  // The listener's id, or the refusal when the page has too many.
  Result<std::uint64_t> listen_page(const std::string& event, std::uint64_t handler_id,
                                    const std::string& window_label);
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

// What hands an event to the page's listeners: one function whose text never changes, called with
// the event's data as its arguments. The engine keeps what it compiled by the script's text, so a
// script that carried its payload would stay in the page once for every payload it ever carried.
// The payload travels as one JSON text, parsed once per listener (each gets its own copy), and one
// listener that throws does not keep the event from the rest.
extern const char* const kPageDeliveryFunction;
struct PageDeliveryArguments {
  std::string listeners;  // JSON: [[handler_id, event_id], ...]
  std::string event;
  std::string payload;  // JSON text
};
PageDeliveryArguments page_delivery_arguments(const std::vector<EventBus::PageListener>& listeners,
                                              const std::string& event, const Json& payload);

// A message on a page's channel, the same way: a fixed function, the channel's id as decimal text
// and the message as JSON text.
extern const char* const kChannelDeliveryFunction;

// Event names: letters, digits, '-', '/', ':', '_' (as the page may use for its own events).
bool is_valid_event_name(const std::string& name);

}  // namespace quillory
