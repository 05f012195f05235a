#pragma once
// The clipboard of a Wayland session, through the compositor's data-control protocol
// (ext-data-control-v1, or wlr-data-control on wlroots compositors and KWin): the seat's selection
// watched, read and set without a focused surface of ours, which the program's XWayland window
// never is for the compositor. One thread with a connection of its own handles the protocol;
// reads run on the caller's thread and read the owner's pipe there, bounded by the same limits as
// the X11 clipboard's.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/api/clipboard.hpp"
#include "shell/clipboard/reconnecting_clipboard.hpp"

namespace quillory::wayland {

struct DataControlOptions {
  std::string display;                                // empty: $WAYLAND_DISPLAY
  std::chrono::milliseconds answer_timeout{2000};     // each piece of an owner's answer
  std::chrono::milliseconds transfer_timeout{10000};  // one whole read
  std::size_t max_bytes = 64u << 20;                  // larger content is refused, not read
  // Whether the ext-data-control-v1 manager is used where the compositor offers both (tests
  // turn it off to reach the wlr one).
  bool prefer_ext = true;
  // Asked at each read when the offer (of these types) carries no secret mark: whether the copy is
  // marked secret all the same. The X11 programs behind XWayland mark theirs with an X11 target
  // that the bridge of wlroots compositors does not pass on as a type, so the X11 side is asked.
  std::function<bool(const std::vector<std::string>& types)> marked_secret_elsewhere;
};

// Lost with its connection (the compositor closed it or ended): a new one takes its place.
class DataControlClipboard : public ClipboardService, public ConnectionBound {
 public:
  // "ext-data-control-v1" or "wlr-data-control".
  virtual const char* protocol_name() const = 0;
  // A decoded image's rows go to a sink from `factory` (see make_system_clipboard).
  virtual void set_row_sinks(ImageRowSinkFactory factory) = 0;
};

// Connects to the compositor and binds its data-control manager for the first seat; an error
// when the compositor cannot be reached or offers no data-control.
Result<std::shared_ptr<DataControlClipboard>> make_data_control_clipboard(DataControlOptions options = {});

}  // namespace quillory::wayland
