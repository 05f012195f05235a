// The desktop's clipboard: in a Wayland session, the compositor's data-control protocol where it
// offers one (the program's own window is an XWayland one, which wlroots compositors and KWin do
// not let read or set the clipboard while a Wayland window has the focus); the X11 CLIPBOARD
// selection otherwise. GNOME's mutter offers no data-control: there its remote-desktop session,
// and where that is missing the X11 selection, which mutter bridges to its XWayland.
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "logging/logging.hpp"
#include "shell/clipboard/reconnecting_clipboard.hpp"
#include "shell/clipboard/selection_reader.hpp"
#include "shell/clipboard/x11_clipboard.hpp"
#include "shell/wayland/data_control_clipboard.hpp"
#include "shell/wayland/remote_desktop.hpp"
#include "shell/wayland/remote_desktop_clipboard.hpp"

namespace quillory {

namespace {

std::shared_ptr<ClipboardService> x11_clipboard(ImageRowSinkFactory row_sinks) {
  auto x11 = make_x11_clipboard();
  if (row_sinks) x11->set_row_sinks(std::move(row_sinks));
  return x11;
}

// A lost connection to the compositor (or to mutter's session) is opened again at the next use.
std::shared_ptr<ClipboardService> reconnecting(std::shared_ptr<ClipboardService> first,
                                               std::function<Result<std::shared_ptr<ClipboardService>>()> connect) {
  ReconnectingClipboardOptions options;
  options.connect = std::move(connect);
  options.on_reconnect = [](const VoidResult& opened) {
    if (opened)
      log_lib().info("[CLIPBOARD] The connection to the clipboard was lost; a new one is open");
    else
      log_lib().warn("[CLIPBOARD] The connection to the clipboard was lost and cannot be opened again: {}",
                     opened.error());
  };
  return make_reconnecting_clipboard(std::move(first), std::move(options));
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
      log_lib().info("[CLIPBOARD] Clipboard back end: Wayland {}", (*data_control)->protocol_name());
      if (row_sinks) (*data_control)->set_row_sinks(row_sinks);
      auto connect = [options, row_sinks]() -> Result<std::shared_ptr<ClipboardService>> {
        auto again = wayland::make_data_control_clipboard(options);
        if (!again) return again.failure();
        if (row_sinks) (*again)->set_row_sinks(row_sinks);
        return std::shared_ptr<ClipboardService>(std::move(*again));
      };
      return reconnecting(std::move(*data_control), std::move(connect));
    }
    // GNOME: mutter's remote-desktop session reaches the clipboard instead.
    auto session = wayland::RemoteDesktopSession::shared();
    if (session) {
      auto remote = wayland::make_remote_desktop_clipboard(*session, options);
      if (remote) {
        log_lib().info("[CLIPBOARD] Clipboard back end: Wayland {} session", wayland::kRemoteDesktopName);
        auto connect = [options]() -> Result<std::shared_ptr<ClipboardService>> {
          auto again = wayland::RemoteDesktopSession::shared();
          if (!again) return again.failure();
          return wayland::make_remote_desktop_clipboard(*again, options);
        };
        return reconnecting(std::move(*remote), std::move(connect));
      }
      log_lib().info("[CLIPBOARD] Clipboard back end: X11 through XWayland ({}; {}: {})", data_control.error(),
                     wayland::kRemoteDesktopName, remote.error());
      return x11_clipboard(std::move(row_sinks));
    }
    log_lib().info("[CLIPBOARD] Clipboard back end: X11 through XWayland ({}; {})", data_control.error(),
                   session.error());
    return x11_clipboard(std::move(row_sinks));
  }
  log_lib().info("[CLIPBOARD] Clipboard back end: X11");
  return x11_clipboard(std::move(row_sinks));
}

}  // namespace quillory
