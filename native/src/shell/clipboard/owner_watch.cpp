#include "shell/clipboard/owner_watch.hpp"

#include <xcb/xfixes.h>

#include <thread>

namespace quillory::x11 {

bool OwnerWatch::ensure_connection() {
  if (conn_ && !conn_->broken()) return true;
  conn_.reset();
  auto c = XcbConnection::open(display_);
  if (!c) return false;
  xcb_connection_t* x = (*c)->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x, &xcb_xfixes_id);
  if (!ext || !ext->present) {
    no_xfixes_ = true;
    return false;
  }
  XcbReply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(x, xcb_xfixes_query_version(x, 5, 0), nullptr));
  const xcb_atom_t selection = (*c)->atom(selection_name_);
  if (!version || selection == XCB_ATOM_NONE) return false;
  xcb_xfixes_select_selection_input(x, (*c)->root(), selection,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  xcb_flush(x);
  notify_ = static_cast<std::uint8_t>(ext->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  conn_ = std::move(*c);
  return true;
}

ClipboardReader::OwnerWait OwnerWatch::wait(SteadyTime deadline) {
  if (no_xfixes_ || !ensure_connection()) return ClipboardReader::OwnerWait::Unsupported;
  for (;;) {
    XcbConnection::Wait why;
    XcbEvent ev = conn_->next_event(deadline, why);
    if (ev) {
      if (event_kind(ev.get()) == notify_) return ClipboardReader::OwnerWait::Changed;
      continue;
    }
    if (why == XcbConnection::Wait::Broken) {
      // Sleep out the wait; the next one connects anew.
      conn_.reset();
      std::this_thread::sleep_until(deadline);
    }
    return ClipboardReader::OwnerWait::TimedOut;
  }
}

}  // namespace quillory::x11
