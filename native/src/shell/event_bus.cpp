#include "shell/event_bus.hpp"

#include <algorithm>

namespace quillory {

bool is_valid_event_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::uint64_t EventBus::listen_page(const std::string& event, std::uint64_t handler_id, const std::string& window_label) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  page_[event].push_back({id, handler_id, window_label});
  return id;
}

void EventBus::unlisten_page(const std::string& event, std::uint64_t event_id) {
  std::lock_guard lock(mutex_);
  auto it = page_.find(event);
  if (it == page_.end()) return;
  auto& v = it->second;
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
  native_.erase(id);
}

void EventBus::clear_page(const std::string& window_label) {
  std::lock_guard lock(mutex_);
  for (auto& [event, v] : page_)
    v.erase(std::remove_if(v.begin(), v.end(), [&](const PageListener& l) { return l.window_label == window_label; }),
            v.end());
}

void EventBus::emit(const std::string& event, const Json& payload) {
  std::vector<PageListener> pages;
  std::vector<std::function<void(const Json&)>> natives;
  {
    std::lock_guard lock(mutex_);
    if (auto it = page_.find(event); it != page_.end()) pages = it->second;
    for (auto& [id, entry] : native_)
      if (entry.first == event) natives.push_back(entry.second);
  }
  for (const auto& l : pages) deliver_(l, event, payload);
  for (const auto& fn : natives) fn(payload);
}

}  // namespace quillory
