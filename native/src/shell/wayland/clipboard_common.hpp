#pragma once
// What the two Wayland clipboards (data control and GNOME's remote-desktop session) do alike: the
// poller's wait for a new owner over their own state, and the types a text the program puts on the
// clipboard is served under.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/clipboard.hpp"

namespace quillory::wayland {

// ClipboardService::wait_for_new_owner over a clipboard's state, which `lock` holds and `changed`
// signals: Changed once `generation` is no longer `watched`, which then catches up with it. Once
// the connection has `ended`, TimedOut at `deadline` only, so that the poller does not spin.
ClipboardReader::OwnerWait await_new_owner(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                                           std::chrono::steady_clock::time_point deadline,
                                           const std::uint64_t& generation, std::uint64_t& watched, const bool& ended);

// One type a clipboard of the program's serves, with its bytes.
struct ServedType {
  std::string mime;
  std::shared_ptr<const Bytes> data;
};

// A text of the program's under each of own_text_types(): `utf8` as it stands, and as ISO 8859-1
// under "STRING". The bytes are shared between the UTF-8 types.
std::vector<ServedType> served_text(std::string_view utf8);

}  // namespace quillory::wayland
