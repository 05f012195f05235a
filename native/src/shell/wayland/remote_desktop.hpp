#pragma once
// GNOME's compositor (mutter) offers no data-control and no virtual keyboard; its remote-desktop
// service on the session bus (org.gnome.Mutter.RemoteDesktop) types keys and reaches the clipboard
// instead. One session per program: mutter ends it when the D-Bus connection that made it goes,
// so it lives as long as the program, on a private connection whose signals come on a thread of
// its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/api/result.hpp"

namespace quillory::wayland {

inline constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";

class RemoteDesktopSession {
 public:
  // The program's session, made and started at the first call; an error when the session bus has
  // no remote-desktop service (any other desktop than GNOME) or the session could not start. A
  // failure is not kept: the next call asks again.
  static Result<std::shared_ptr<RemoteDesktopSession>> shared();

  virtual ~RemoteDesktopSession() = default;

  // A key by its X keysym, pressed or released, on the session's keyboard.
  virtual VoidResult notify_keysym(std::uint32_t keysym, bool pressed) = 0;

  // The clipboard. Events come on the session's thread; set the listener before enabling.
  struct ClipboardListener {
    // Another owner (or ours, `own`) took the clipboard, offering these types (none: emptied).
    std::function<void(std::vector<std::string> types, bool own)> owner_changed;
    // A program asks for our selection in this type: answer with selection_write and
    // selection_write_done under `serial`.
    std::function<void(const std::string& mime, std::uint32_t serial)> transfer;
    // The session ended (mutter went away or closed it).
    std::function<void()> closed;
  };
  virtual void set_clipboard_listener(ClipboardListener listener) = 0;
  virtual VoidResult enable_clipboard() = 0;
  // Lets go of the clipboard when we own it: it is empty afterwards.
  virtual VoidResult unset_selection() = 0;
  // The descriptor the current owner writes `mime` into; the caller closes it.
  virtual Result<int> selection_read(const std::string& mime) = 0;
  // Makes us the owner of these types.
  virtual VoidResult set_selection(const std::vector<std::string>& types) = 0;
  // The descriptor to write the answer of a transfer into; the caller closes it.
  virtual Result<int> selection_write(std::uint32_t serial) = 0;
  virtual void selection_write_done(std::uint32_t serial, bool success) = 0;
};

}  // namespace quillory::wayland
