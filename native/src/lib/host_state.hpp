#pragma once
// The native host's process-wide values. No code path holds two of these locks at once.
#include <cstdint>

#include "common/guarded.hpp"

namespace quillory {

struct HostState {
  // The settings mirror (read from the store file at start-up, changed later only by command).
  Guarded<bool> stay_on_top{false};
  Guarded<bool> hide_dock_icon{false};
  Guarded<std::uint8_t> tray_language{0};  // 0 English, 1 Spanish, 2 Portuguese
  Guarded<bool> start_hidden_on_boot{false};
  // Wall-clock milliseconds since the epoch.
  Guarded<std::uint64_t> last_show_ms{0};
  Guarded<std::uint64_t> last_shortcut_ms{0};

  // Tests only.
  void reset() {
    stay_on_top.reset();
    hide_dock_icon.reset();
    tray_language.reset();
    start_hidden_on_boot.reset();
    last_show_ms.reset();
    last_shortcut_ms.reset();
  }
};

HostState& host_state();

}  // namespace quillory
