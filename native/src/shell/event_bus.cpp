/*
 * Keeps the listeners of pages and of native code and passes emitted events to them. Both kinds
 * are stored under one mutex and draw their ids from one counter, so an id is never shared between
 * them. emit() copies the matching listeners under the lock, then calls out without it, pages
 * first and native handlers after. Pages are reached through fixed scripts, with the arguments
 * built as JSON text.
 */
#include "shell/event_bus.hpp"

#include <algorithm>
#include <cctype>

namespace quillory {

bool is_valid_event_name(const std::string& name) {
  // A name of 256 characters still passes; 257 is too long.
  if (name.empty() || name.size() > 256) return false;
  // The parameter is unsigned because std::isalnum is undefined for negative values, which a plain
  // char may hold for non-ASCII bytes.
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'; });
}

Result<std::uint64_t> EventBus::listen_page(const std::string& event, std::uint64_t handler_id,
                                            const std::string& window_label) {
  std::lock_guard lock(mutex_);
  // Counted afresh on each call, so the methods that remove listeners have no totals to keep in
  // step.
  std::size_t on_event = 0, on_page = 0;
  for (const auto& [name, v] : page_)
    for (const auto& l : v)
      if (l.window_label == window_label) {
        ++on_page;
        if (name == event) ++on_event;
      }
  // Checked before adding: with 256 listeners of this page on the event, the next is refused and
  // uses up no id.
  if (on_event >= kMaxPerEvent)
    return make_error("too many listeners for the event " + event + " (at most " + std::to_string(kMaxPerEvent) + ")");
  if (on_page >= kMaxPerPage)
    return make_error("too many event listeners on this page (at most " + std::to_string(kMaxPerPage) + ")");
  auto id = next_id_++;
  page_[event].push_back({id, handler_id, window_label});
  return id;
}

void EventBus::unlisten_page(const std::string& event, std::uint64_t event_id) {
  std::lock_guard lock(mutex_);
  auto it = page_.find(event);
  if (it == page_.end()) return;
  auto& v = it->second;
  // Ids are unique, so at most one entry goes. An emptied list stays in the map and is reused by
  // the next listener.
  v.erase(std::remove_if(v.begin(), v.end(), [&](const PageListener& l) { return l.event_id == event_id; }), v.end());
}

ListenerId EventBus::listen_native(const std::string& event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  native_[id] = {event, std::move(handler)};
  return id;
}

void EventBus::unlisten_native(ListenerId id) {
  std::lock_guard lock(mutex_);
  // An emit() that has already copied the handler can still call it after this returns, so what
  // the handler uses must outlive such a call.
  native_.erase(id);
}

void EventBus::clear_page(const std::string& window_label) {
  std::lock_guard lock(mutex_);
  for (auto& [event, v] : page_)
    v.erase(std::remove_if(v.begin(), v.end(), [&](const PageListener& l) { return l.window_label == window_label; }),
            v.end());
}

// An error is thrown again from a timer, which reports it as uncaught while the loop goes on to
// the next listener.
const char* const kPageDeliveryFunction =
    "var I=window.__QUILLORY_INTERNALS__;if(!I)return;var L=JSON.parse(listeners);"
    "for(var i=0;i<L.length;i++){try{I.runCallback(L[i][0],{event:event,id:L[i][1],payload:JSON.parse(payload)})}"
    "catch(x){(function(y){setTimeout(function(){throw y})})(x)}}";

const char* const kChannelDeliveryFunction =
    "var I=window.__QUILLORY_INTERNALS__;if(!I)return;try{I.runCallback(Number(channel),JSON.parse(message))}"
    "catch(x){(function(y){setTimeout(function(){throw y})})(x)}";

PageDeliveryArguments page_delivery_arguments(const std::vector<EventBus::PageListener>& listeners,
                                              const std::string& event, const Json& payload) {
  Json pairs = Json::array();
  for (const auto& l : listeners) pairs.push_back(Json::array({l.handler_id, l.event_id}));
  // The replace handler matters for text that is not valid UTF-8: dump() would otherwise throw,
  // and now puts a replacement character there. A listener with handler 7 and event id 3 becomes
  // [[7,3]].
  const auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  return {dump(pairs), event, dump(payload)};
}

void EventBus::emit(const std::string& event, const Json& payload) {
  std::vector<PageListener> pages;
  std::vector<std::function<void(const Json&)>> natives;
  {
    // Copying lets a handler add or remove listeners while it runs; calling it under this
    // non-recursive lock would deadlock.
    std::lock_guard lock(mutex_);
    if (auto it = page_.find(event); it != page_.end()) pages = it->second;
    for (auto& [id, entry] : native_)
      if (entry.first == event) natives.push_back(entry.second);
  }
  // One delivery per page, in the order the listeners were added.
  std::map<std::string, std::vector<PageListener>> by_page;
  // The map sorts by label, so the order of first appearance is kept apart: listeners from windows
  // b, a, b give one delivery to b with two listeners, then one to a.
  std::vector<std::string> order;
  for (auto& l : pages) {
    auto [it, added] = by_page.try_emplace(l.window_label);
    if (added) order.push_back(l.window_label);
    it->second.push_back(std::move(l));
  }
  for (const auto& label : order) deliver_(label, by_page[label], event, payload);
  for (const auto& fn : natives) fn(payload);
}

}  // namespace quillory
