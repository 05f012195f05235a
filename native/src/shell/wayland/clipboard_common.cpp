/*
 * Waits on and serves clipboard state: the wait works on the caller's lock and counters by
 * reference, and the served bytes are shared rather than copied for each type.
 */
#include "shell/wayland/clipboard_common.hpp"

#include <thread>

#include "shell/clipboard/text_encoding.hpp"
#include "shell/wayland/offer_types.hpp"

namespace quillory::wayland {

ClipboardReader::OwnerWait await_new_owner(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                                           std::chrono::steady_clock::time_point deadline,
                                           const std::uint64_t& generation, std::uint64_t& watched, const bool& ended) {
  using OwnerWait = ClipboardReader::OwnerWait;
  const bool moved = changed.wait_until(lock, deadline, [&] { return generation != watched || ended; });
  if (ended) {
    // Frees the mutex for other threads during the sleep; the caller gets its lock back released.
    lock.unlock();
    std::this_thread::sleep_until(deadline);
    return OwnerWait::TimedOut;
  }
  if (!moved) return OwnerWait::TimedOut;
  // Several changes since the last call count as one: from watched 3 to generation 5 gives a
  // single Changed.
  watched = generation;
  return OwnerWait::Changed;
}

std::vector<ServedType> served_text(std::string_view utf8) {
  auto utf8_bytes = std::make_shared<const Bytes>(utf8.begin(), utf8.end());
  const std::string latin1 = x11::utf8_to_latin1(utf8);
  auto latin1_bytes = std::make_shared<const Bytes>(latin1.begin(), latin1.end());
  std::vector<ServedType> served;
  for (const std::string& type : own_text_types())
    served.push_back({type, type == kLatin1Type ? latin1_bytes : utf8_bytes});
  return served;
}

}  // namespace quillory::wayland
