#pragma once
// Owns the selection while the program's content is on the clipboard: a thread with its own X
// connection answers other programs' requests, large content in INCR chunks.
#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/clipboard/x11_clipboard.hpp"
#include "shell/clipboard/xcb_connection.hpp"

namespace quillory::x11 {

class SelectionOwner {
 public:
  static Result<std::unique_ptr<SelectionOwner>> start(const X11ClipboardOptions& options);
  ~SelectionOwner();

  // Blocks until the selection is ours with these targets, or fails. With `at`, the selection is
  // taken at that server time, so a program that took it later keeps it.
  VoidResult offer(std::vector<OfferedTarget> targets, std::optional<xcb_timestamp_t> at = std::nullopt);
  // While the selection is ours and a clipboard manager holds CLIPBOARD_MANAGER: asks it to save
  // the content (SAVE_TARGETS) and serves its reads until it answers or `limit` passes. Answers
  // whether it saved the content; false without a manager or without content of ours.
  Result<bool> hand_over(std::chrono::milliseconds limit);
  // Leaves the selection without an owner.
  VoidResult clear();
  bool broken() const { return broken_; }
  // The window that owns the selection while the content is ours.
  xcb_window_t window() const { return window_; }

 private:
  struct Command {
    enum class Kind { Offer, Clear, HandOver } kind = Kind::Offer;
    std::vector<OfferedTarget> targets;
    std::optional<xcb_timestamp_t> at;
    std::chrono::milliseconds limit{0};
    bool handed_over = false;
    std::promise<VoidResult> done;
  };
  // A hand-over waiting for the clipboard manager's answer.
  struct PendingHandOver {
    std::shared_ptr<Command> cmd;
    SteadyTime deadline;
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
  Result<std::shared_ptr<Command>> submit(std::shared_ptr<Command> cmd, std::chrono::milliseconds wait);
  void run();
  void handle(const std::shared_ptr<Command>& cmd);
  void start_hand_over(const std::shared_ptr<Command>& cmd, xcb_timestamp_t time);
  void end_hand_over(bool saved, VoidResult result);
  // Puts the owner's answer for `target` in `property` of `requestor` (INCR for large data);
  // false when the target is not served.
  bool serve(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
  bool serve_multiple(xcb_window_t requestor, xcb_atom_t property);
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
  xcb_atom_t multiple_ = XCB_ATOM_NONE;
  xcb_atom_t atom_pair_ = XCB_ATOM_NONE;
  xcb_atom_t manager_ = XCB_ATOM_NONE;
  xcb_atom_t save_targets_ = XCB_ATOM_NONE;
  xcb_atom_t save_property_ = XCB_ATOM_NONE;

  // Thread-owned state.
  std::vector<Served> served_;
  bool owned_ = false;
  xcb_timestamp_t owned_since_ = 0;
  std::vector<Transfer> transfers_;
  std::vector<XcbEvent> deferred_;
  std::optional<PendingHandOver> hand_over_;

  std::mutex mutex_;
  std::deque<std::shared_ptr<Command>> queue_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> broken_{false};
  std::thread thread_;
};

}  // namespace quillory::x11
