#pragma once
// The clipboard of a Wayland session, through the compositor's data-control protocol
// (ext-data-control-v1, or wlr-data-control on wlroots compositors and KWin): the seat's selection
// watched, read and set without a focused surface of ours, which the program's XWayland window
// never is for the compositor. One thread with a connection of its own handles the protocol;
// reads run on the caller's thread and read the owner's pipe there, bounded by the same limits as
// the X11 clipboard's.
#include <memory>

#include "shell/wayland/clipboard_core.hpp"

namespace quillory::wayland {

using DataControlOptions = WaylandClipboardOptions;

// Lost with its connection (the compositor closed it or ended): a new one takes its place.
class DataControlClipboard : public WaylandClipboard {
 public:
  // "ext-data-control-v1" or "wlr-data-control".
  virtual const char* protocol_name() const = 0;

 protected:
  using WaylandClipboard::WaylandClipboard;
};

// Connects to the compositor and binds its data-control manager for the first seat; an error
// when the compositor cannot be reached or offers no data-control.
Result<std::shared_ptr<DataControlClipboard>> make_data_control_clipboard(DataControlOptions options = {});

}  // namespace quillory::wayland
