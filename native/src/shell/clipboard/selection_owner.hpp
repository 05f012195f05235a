#pragma once
// Owns the selection while the program's content is on the clipboard: a thread with its own X
// connection answers other programs' requests, large content in INCR chunks.
#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/clipboard/x11_clipboard.hpp"
#include "shell/clipboard/xcb_connection.hpp"

namespace quillory::x11 {

class SelectionOwner {
 public:
  static Result<std::unique_ptr<SelectionOwner>> start(const X11ClipboardOptions& options);
  ~SelectionOwner();

  // Blocks until the selection is ours with these targets, or fails.
  VoidResult offer(std::vector<OfferedTarget> targets);
  // Leaves the selection without an owner.
  VoidResult clear();
  bool broken() const { return broken_; }

 private:
  struct Command {
    bool clear = false;
    std::vector<OfferedTarget> targets;
    std::promise<VoidResult> done;
  };
  struct Served {
    xcb_atom_t target;
    xcb_atom_t type;
    std::shared_ptr<const Bytes> data;
  };
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    SteadyTime last;
  };

  SelectionOwner(std::unique_ptr<XcbConnection> conn, X11ClipboardOptions options, int wake_fd);
  VoidResult submit(Command cmd);
  void run();
  void handle(Command& cmd);
  void handle_event(const xcb_generic_event_t* ev);
  void answer_request(const xcb_selection_request_event_t* r);
  void continue_transfer(const xcb_property_notify_event_t* n);
  void expire_transfers();
  void forget_requestor_if_idle(xcb_window_t requestor);
  Result<xcb_timestamp_t> server_time();
  void notify(const xcb_selection_request_event_t* r, xcb_atom_t property);

  std::unique_ptr<XcbConnection> conn_;
  X11ClipboardOptions options_;
  int wake_fd_;
  xcb_window_t window_ = 0;
  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_atom_t stamp_ = XCB_ATOM_NONE;
  xcb_atom_t targets_atom_ = XCB_ATOM_NONE;
  xcb_atom_t timestamp_atom_ = XCB_ATOM_NONE;
  xcb_atom_t incr_ = XCB_ATOM_NONE;

  // Thread-owned state.
  std::vector<Served> served_;
  bool owned_ = false;
  xcb_timestamp_t owned_since_ = 0;
  std::vector<Transfer> transfers_;
  std::vector<XcbEvent> deferred_;

  std::mutex mutex_;
  std::deque<std::shared_ptr<Command>> queue_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> broken_{false};
  std::thread thread_;
};

}  // namespace quillory::x11
