#pragma once
// Reads the selection on its own connection: TARGETS, then the chosen target, INCR included,
// each step bounded by the options' time limits.
#include <memory>
#include <mutex>
#include <vector>

#include "shell/clipboard/x11_clipboard.hpp"
#include "shell/clipboard/xcb_connection.hpp"

namespace quillory::x11 {

class SelectionReader {
 public:
  explicit SelectionReader(X11ClipboardOptions options) : options_(std::move(options)) {}
  ~SelectionReader();

  Result<std::string> read_text();
  Result<ClipboardImage> read_image();

 private:
  struct Targets {
    bool known = false;  // false: the owner would not list them
    std::vector<xcb_atom_t> atoms;
    bool has(xcb_atom_t a) const;
  };
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    Bytes bytes;
  };

  VoidResult ensure_connection();
  void renew_window();
  Result<Targets> targets(SteadyTime deadline);
  bool offers_content(const Targets& t);
  // The owner's answer for `target`, INCR transfers followed to their end.
  Result<Property> convert(xcb_atom_t target, SteadyTime deadline);
  Result<Property> read_property(bool remove, std::size_t max_bytes);
  Result<Property> receive_incr(std::size_t lower_bound, xcb_atom_t type, SteadyTime deadline);
  SteadyTime answer_deadline(SteadyTime total) const;
  std::string timeout_text() const;

  X11ClipboardOptions options_;
  std::mutex mutex_;
  std::unique_ptr<XcbConnection> conn_;
  xcb_window_t window_ = 0;
  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE;
};

}  // namespace quillory::x11
