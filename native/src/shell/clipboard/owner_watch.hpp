#pragma once
// Learns at once that another program took the selection (XFixes reports every new owner), on a
// connection of its own, so waiting never holds up the reads.
#include <cstdint>
#include <memory>
#include <string>

#include "shell/api/clipboard.hpp"
#include "shell/clipboard/xcb_connection.hpp"

namespace quillory::x11 {

class OwnerWatch {
 public:
  OwnerWatch(std::string display, std::string selection)
      : display_(std::move(display)), selection_name_(std::move(selection)) {}

  // Changed when a new owner took the selection before `deadline`; Unsupported when the server
  // cannot report it (no display, no XFixes), answered at once.
  ClipboardReader::OwnerWait wait(SteadyTime deadline);

 private:
  bool ensure_connection();

  std::string display_;
  std::string selection_name_;
  std::unique_ptr<XcbConnection> conn_;
  std::uint8_t notify_ = 0;
  bool no_xfixes_ = false;  // the server lacks it: never asked again
};

}  // namespace quillory::x11
