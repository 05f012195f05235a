#pragma once
// The clipboard of a GNOME session through mutter's remote-desktop session: the new owner's types
// come with its signal, reads are pipes mutter hands over, and the program's writes are answered on
// the session's signals. The same limits, text types, PNG handling and digests as the other
// clipboards.
#include <memory>

#include "shell/api/clipboard.hpp"
#include "shell/wayland/data_control_clipboard.hpp"
#include "shell/wayland/remote_desktop.hpp"

namespace quillory::wayland {

// Enables the session's clipboard; an error when mutter refuses it.
Result<std::shared_ptr<ClipboardService>> make_remote_desktop_clipboard(std::shared_ptr<RemoteDesktopSession> session,
                                                                        DataControlOptions options = {});

}  // namespace quillory::wayland
