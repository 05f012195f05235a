// The desktop's clipboard: in a Wayland session, the compositor's data-control protocol where it
// offers one (the program's own window is an XWayland one, which wlroots compositors and KWin do
// not let read or set the clipboard while a Wayland window has the focus); the X11 CLIPBOARD
// selection otherwise, and on GNOME, whose mutter offers no data-control but bridges the
// clipboard to its XWayland.
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "shell/clipboard/selection_reader.hpp"
#include "shell/clipboard/x11_clipboard.hpp"
#include "shell/wayland/data_control_clipboard.hpp"

namespace quillory {

namespace {

spdlog::logger& log() {
  auto named = spdlog::get("quillory_lib");
  return named ? *named : *spdlog::default_logger();
}

}  // namespace

std::shared_ptr<ClipboardService> make_system_clipboard(ImageRowSinkFactory row_sinks) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    X11ClipboardOptions limits;
    wayland::DataControlOptions options;
    options.answer_timeout = limits.answer_timeout;
    options.transfer_timeout = limits.transfer_timeout;
    options.max_bytes = limits.max_bytes;
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
      // A password manager running on XWayland marks its copy with an X11 target only.
      auto xwayland = std::make_shared<x11::SelectionReader>(limits);
      options.marked_secret_elsewhere = [xwayland](const std::vector<std::string>& types) {
        return xwayland->owner_marks_secret(types);
      };
    }
    auto data_control = wayland::make_data_control_clipboard(options);
    if (data_control) {
      log().info("[CLIPBOARD] Clipboard back end: Wayland {}", (*data_control)->protocol_name());
      if (row_sinks) (*data_control)->set_row_sinks(std::move(row_sinks));
      return std::move(*data_control);
    }
    log().info("[CLIPBOARD] Clipboard back end: X11 through XWayland ({})", data_control.error());
  } else {
    log().info("[CLIPBOARD] Clipboard back end: X11");
  }
  auto x11 = make_x11_clipboard();
  if (row_sinks) x11->set_row_sinks(std::move(row_sinks));
  return x11;
}

}  // namespace quillory
