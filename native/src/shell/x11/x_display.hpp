#pragma once
// An Xlib display connection of the shell's own, closed with its holder.
#include <X11/Xlib.h>

#include <memory>

namespace quillory {

struct XDisplayClose {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using XDisplayPtr = std::unique_ptr<Display, XDisplayClose>;

}  // namespace quillory
