/*
 * Owns an X selection and serves its content to other programs from one background thread. Callers
 * never talk to the server themselves: offer(), clear() and hand_over() queue a command, wake the
 * thread through an eventfd and block on the command's future. The thread alternates between
 * commands, X events and timeouts, so the served content, the running transfers and a pending
 * hand-over belong to it alone and need no lock; mutex_ guards just the queue. Small content goes
 * out in one property, larger content in INCR chunks paced by the requestor's deletes.
 */
#include "shell/clipboard/selection_owner.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quillory::x11 {

namespace {

using std::chrono::steady_clock;

constexpr const char* kLostText = "The connection to the X display was lost while serving the clipboard";

}  // namespace

// Opens the connection and the eventfd first, so both failures come back as errors and the
// constructor receives working handles. The new object then owns the descriptor and closes it in
// its destructor.
Result<std::unique_ptr<SelectionOwner>> SelectionOwner::start(const X11ClipboardOptions& options) {
  auto conn = XcbConnection::open(options.display);
  if (!conn) return make_error(conn.error());
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return make_error(std::string("Cannot start the clipboard service: ") + std::strerror(errno));
  return std::unique_ptr<SelectionOwner>(new SelectionOwner(std::move(*conn), options, fd));
}

SelectionOwner::SelectionOwner(std::unique_ptr<XcbConnection> conn, X11ClipboardOptions options, int wake_fd)
    : conn_(std::move(conn)), options_(std::move(options)), wake_fd_(wake_fd) {
  // Property changes on our own window must be reported, because server_time() learns the time
  // from such an event.
  window_ = conn_->create_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
  selection_ = conn_->atom(options_.selection);
  stamp_ = conn_->atom("_QUILLORY_TIMESTAMP");
  targets_atom_ = conn_->atom("TARGETS");
  timestamp_atom_ = conn_->atom("TIMESTAMP");
  incr_ = conn_->atom("INCR");
  multiple_ = conn_->atom("MULTIPLE");
  atom_pair_ = conn_->atom("ATOM_PAIR");
  manager_ = conn_->atom("CLIPBOARD_MANAGER");
  save_targets_ = conn_->atom("SAVE_TARGETS");
  save_property_ = conn_->atom("_QUILLORY_SAVE_TARGETS");
  // Started last: run() uses the window and the atoms without a lock, so they must all be set
  // before the thread exists.
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the eventfd is written, so the thread sees it when it wakes. The
// descriptor may be closed only after the join, since the loop waits on it until then. Transfers
// still running are dropped.
SelectionOwner::~SelectionOwner() {
  stop_ = true;
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(wake_fd_);
}

// Queues a command and blocks until the thread fulfils its promise. On success it returns the
// command itself, so that the caller can read results stored there, such as handed_over. The
// thread holds the command by its own shared pointer, so one that is answered after the caller
// gave up still has a valid promise.
Result<std::shared_ptr<SelectionOwner::Command>> SelectionOwner::submit(std::shared_ptr<Command> cmd,
                                                                        std::chrono::milliseconds wait) {
  if (broken_) return make_error(kLostText);
  auto future = cmd->done.get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(cmd);
  }
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  // The budget covers the command's own wait, one server_time() round and a second to spare: with
  // a limit of 2000 ms and an answer timeout of 500 ms, the caller waits up to 3500 ms.
  if (future.wait_for(wait + options_.answer_timeout + std::chrono::seconds(1)) != std::future_status::ready)
    return make_error("The clipboard service did not respond in time");
  if (auto r = future.get(); !r) return r.failure();
  return cmd;
}

// With `at` given, that timestamp is used to claim the selection and no time is asked of the
// server. The call returns after the server has confirmed or denied the ownership.
VoidResult SelectionOwner::offer(std::vector<OfferedTarget> targets, std::optional<xcb_timestamp_t> at) {
  auto cmd = std::make_shared<Command>();
  cmd->targets = std::move(targets);
  cmd->at = at;
  if (auto r = submit(std::move(cmd), std::chrono::milliseconds(0)); !r) return r.failure();
  return {};
}

VoidResult SelectionOwner::clear() {
  auto cmd = std::make_shared<Command>();
  cmd->kind = Command::Kind::Clear;
  if (auto r = submit(std::move(cmd), std::chrono::milliseconds(0)); !r) return r.failure();
  return {};
}

// True when the manager reported the content saved. A result of false without an error means that
// there was nothing to hand over, no manager was running, or another hand-over was still pending.
Result<bool> SelectionOwner::hand_over(std::chrono::milliseconds limit) {
  auto cmd = std::make_shared<Command>();
  cmd->kind = Command::Kind::HandOver;
  cmd->limit = limit;
  auto done = submit(std::move(cmd), limit);
  if (!done) return done.failure();
  return (*done)->handed_over;
}

// The thread's loop. Each round runs the queued commands, then the events those commands set
// aside, then the timeouts, and finally waits for one event. It ends when the destructor asks for
// it or the connection breaks.
void SelectionOwner::run() {
  while (!stop_) {
    std::deque<std::shared_ptr<Command>> pending;
    {
      std::lock_guard lock(mutex_);
      // Taking the whole queue at once keeps the lock short, so callers can queue more while these
      // commands wait for the server.
      pending.swap(queue_);
    }
    for (auto& cmd : pending) handle(cmd);
    // Events that arrived while a command waited for the server's time.
    auto deferred = std::move(deferred_);
    // A moved-from container has no guaranteed content, so it is emptied explicitly before new
    // events are collected in it.
    deferred_.clear();
    for (auto& ev : deferred) handle_event(ev.get());
    expire_transfers();

    if (hand_over_ && steady_clock::now() >= hand_over_->deadline)
      end_hand_over(false, make_error("The clipboard manager did not answer within " +
                                      std::to_string(hand_over_->cmd->limit.count()) + " ms"));
    // Sleeps until the earliest thing that can expire, at most 30 seconds. A transfer last served
    // at second 10 with a 5 second timeout wakes the loop at second 15, even if no event comes.
    SteadyTime deadline = steady_clock::now() + std::chrono::seconds(30);
    for (const auto& t : transfers_) deadline = std::min(deadline, t.last + options_.transfer_timeout);
    if (hand_over_) deadline = std::min(deadline, hand_over_->deadline);
    XcbConnection::Wait why;
    XcbEvent ev = conn_->next_event(deadline, why, wake_fd_);
    if (why == XcbConnection::Wait::Woken) {
      // One read resets the eventfd's counter, however many commands were signalled. Reading
      // before the next round takes the queue loses nothing: a command queued later writes to the
      // eventfd again.
      std::uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
      continue;
    }
    if (why == XcbConnection::Wait::Broken) break;
    if (ev) handle_event(ev.get());
  }
  // Leaving the loop without a stop request means the connection broke; from here on submit()
  // refuses at once.
  if (!stop_) broken_ = true;
  // Whoever still waits on a promise is answered now, instead of sitting out the full timeout in
  // submit().
  if (hand_over_) end_hand_over(false, make_error(kLostText));
  std::lock_guard lock(mutex_);
  for (auto& cmd : queue_) cmd->done.set_value(make_error(kLostText));
  queue_.clear();
}

// Gets a real server timestamp, which the selection requests need in place of CurrentTime. Events
// of other kinds that arrive during the wait are kept in deferred_ for run(), so a paste request
// is delayed, not lost.
Result<xcb_timestamp_t> SelectionOwner::server_time() {
  // A zero-length append changes nothing but makes the server report its current time.
  xcb_connection_t* c = conn_->get();
  xcb_change_property(c, XCB_PROP_MODE_APPEND, window_, stamp_, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(c);
  const SteadyTime deadline = steady_clock::now() + options_.answer_timeout;
  for (;;) {
    XcbConnection::Wait why;
    XcbEvent ev = conn_->next_event(deadline, why);
    if (!ev) return make_error(why == XcbConnection::Wait::Broken ? kLostText : "The X server did not answer in time");
    if (event_kind(ev.get()) == XCB_PROPERTY_NOTIFY) {
      auto* n = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
      if (n->window == window_ && n->atom == stamp_) return n->time;
    }
    deferred_.push_back(std::move(ev));
  }
}

// Runs one command on the thread. Offer and Clear are answered before it returns; a HandOver may
// stay open in hand_over_ and be answered by a later event or timeout.
void SelectionOwner::handle(const std::shared_ptr<Command>& cmd) {
  auto ts = cmd->at ? Result<xcb_timestamp_t>(*cmd->at) : server_time();
  if (!ts) {
    cmd->done.set_value(make_error(ts.error()));
    return;
  }
  xcb_connection_t* c = conn_->get();
  if (cmd->kind == Command::Kind::Clear) {
    // This empties the selection whoever owns it, not just when we do.
    xcb_set_selection_owner(c, XCB_WINDOW_NONE, selection_, *ts);
    // The answer comes once the server took the clear: a read that follows finds the clipboard
    // empty, and an owner that quits afterwards is a former owner.
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr));
    served_.clear();
    owned_ = false;
    if (!owner) {
      cmd->done.set_value(make_error(kLostText));
      return;
    }
    cmd->done.set_value(VoidResult{});
    return;
  }
  if (cmd->kind == Command::Kind::HandOver) {
    start_hand_over(cmd, *ts);
    return;
  }
  std::vector<Served> served;
  // The atoms are resolved before the selection is claimed, so the new list is ready when
  // ownership is confirmed.
  for (const auto& t : cmd->targets) served.push_back({conn_->atom(t.target), conn_->atom(t.type), t.data});
  xcb_set_selection_owner(c, window_, selection_, *ts);
  XcbReply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr));
  if (!owner) {
    cmd->done.set_value(make_error(kLostText));
    return;
  }
  // The server silently ignores a claim whose timestamp is older than the selection's last change,
  // so asking for the owner is the way to notice a refusal.
  if (owner->owner != window_) {
    cmd->done.set_value(make_error("The clipboard could not be taken over from its current owner"));
    return;
  }
  // Replaced only after the confirmation. A request arriving in between is not answered with the
  // old content, because this same thread handles it later. Running transfers keep their own
  // pointer to the earlier data.
  served_ = std::move(served);
  owned_ = true;
  owned_since_ = *ts;
  cmd->done.set_value(VoidResult{});
}

// Asks the clipboard manager to save our content. This cannot block for the answer: the manager
// first requests each target back from us, and run() has to serve those requests before the final
// SelectionNotify comes.
void SelectionOwner::start_hand_over(const std::shared_ptr<Command>& cmd, xcb_timestamp_t time) {
  xcb_connection_t* c = conn_->get();
  if (hand_over_ || !owned_ || served_.empty() || manager_ == XCB_ATOM_NONE) {
    cmd->done.set_value(VoidResult{});
    return;
  }
  XcbReply<xcb_get_selection_owner_reply_t> manager(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager_), nullptr));
  if (!manager || manager->owner == XCB_WINDOW_NONE) {
    cmd->done.set_value(VoidResult{});
    return;
  }
  // The targets to save, as the manager reads them from this property of ours.
  std::vector<xcb_atom_t> list;
  for (const auto& s : served_) list.push_back(s.target);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, save_property_, XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(list.size()), list.data());
  xcb_convert_selection(c, window_, manager_, save_targets_, save_property_, time);
  xcb_flush(c);
  hand_over_ = PendingHandOver{cmd, steady_clock::now() + cmd->limit};
}

// Completes the pending hand-over exactly once, as the reset makes later calls do nothing.
// handed_over is written before the promise is fulfilled, so the waiting caller reads the final
// value.
void SelectionOwner::end_hand_over(bool saved, VoidResult result) {
  if (!hand_over_) return;
  hand_over_->cmd->handed_over = saved;
  hand_over_->cmd->done.set_value(std::move(result));
  hand_over_.reset();
}

void SelectionOwner::handle_event(const xcb_generic_event_t* ev) {
  switch (event_kind(ev)) {
    case XCB_SELECTION_REQUEST:
      answer_request(reinterpret_cast<const xcb_selection_request_event_t*>(ev));
      break;
    case XCB_SELECTION_CLEAR: {
      auto* e = reinterpret_cast<const xcb_selection_clear_event_t*>(ev);
      if (e->selection != selection_ || !owned_) break;
      // A clear from our own earlier release can arrive after we took the selection again.
      xcb_connection_t* c = conn_->get();
      XcbReply<xcb_get_selection_owner_reply_t> owner(
          xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr));
      if (owner && owner->owner == window_) break;
      served_.clear();
      owned_ = false;
      break;
    }
    case XCB_PROPERTY_NOTIFY:
      continue_transfer(reinterpret_cast<const xcb_property_notify_event_t*>(ev));
      break;
    case XCB_SELECTION_NOTIFY: {
      // The clipboard manager's answer to SAVE_TARGETS: the property back when it saved the content.
      auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(ev);
      if (!hand_over_ || n->requestor != window_ || n->selection != manager_ || n->target != save_targets_) break;
      if (n->property == XCB_ATOM_NONE)
        end_hand_over(false, make_error("The clipboard manager did not save the clipboard content"));
      else
        end_hand_over(true, VoidResult{});
      break;
    }
    default:
      break;  // protocol errors of requests to vanished requestors end up here too
  }
}

// Tells the requestor how its request ended; a property of None means refusal. The flush also
// sends the property data that serve() wrote but did not flush, and that data precedes the event,
// so the requestor finds it in place.
void SelectionOwner::notify(const xcb_selection_request_event_t* r, xcb_atom_t property) {
  // SendEvent always takes 32 bytes.
  char buf[32] = {};
  auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(buf);
  n->response_type = XCB_SELECTION_NOTIFY;
  n->time = r->time;
  n->requestor = r->requestor;
  n->selection = r->selection;
  n->target = r->target;
  n->property = property;
  xcb_send_event(conn_->get(), 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, buf);
  xcb_flush(conn_->get());
}

void SelectionOwner::answer_request(const xcb_selection_request_event_t* r) {
  // Obsolete requestors leave the property out; the target's name then serves as property.
  xcb_atom_t property = r->property == XCB_ATOM_NONE ? r->target : r->property;
  // Requests dated before our ownership are refused. With ownership since 5000, a request stamped
  // 4990 was meant for the previous owner, while one stamped 5000 or CurrentTime is served.
  bool current = owned_ && r->selection == selection_ && (r->time == XCB_CURRENT_TIME || r->time >= owned_since_);
  if (!current) {
    notify(r, XCB_ATOM_NONE);
    return;
  }
  // MULTIPLE needs the property the requestor really named, because its list is read from there;
  // the fallback to the target's name does not apply.
  const bool served = r->target == multiple_ ? r->property != XCB_ATOM_NONE && serve_multiple(r->requestor, property)
                                             : serve(r->requestor, r->target, property);
  notify(r, served ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
}

bool SelectionOwner::serve_multiple(xcb_window_t requestor, xcb_atom_t property) {
  // The requestor's property holds (target, property) pairs; a pair that cannot be served gets None
  // as its property, and the list goes back to the requestor.
  xcb_connection_t* c = conn_->get();
  XcbReply<xcb_get_property_reply_t> pairs(xcb_get_property_reply(
      c, xcb_get_property(c, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
  // Atoms are 32-bit items, so any other format is not a list of pairs.
  if (!pairs || pairs->format != 32) return false;
  const int words = xcb_get_property_value_length(pairs.get()) / 4;
  std::vector<xcb_atom_t> list(static_cast<const xcb_atom_t*>(xcb_get_property_value(pairs.get())),
                               static_cast<const xcb_atom_t*>(xcb_get_property_value(pairs.get())) + words);
  // Each pair is served on its own: with one known and one unknown target, the first is written
  // and just the second gets None. The request as a whole still succeeds.
  for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
    if (list[i] == multiple_ || list[i + 1] == XCB_ATOM_NONE || !serve(requestor, list[i], list[i + 1]))
      list[i + 1] = XCB_ATOM_NONE;
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atom_pair_, 32,
                      static_cast<std::uint32_t>(list.size()), list.data());
  return true;
}

// Writes one target's content into the requestor's property, or only starts a chunked transfer.
// Returns false, with nothing written, for a target that is not offered. The caller sends the
// notification.
bool SelectionOwner::serve(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
  xcb_connection_t* c = conn_->get();
  if (target == targets_atom_) {
    std::vector<xcb_atom_t> list{targets_atom_, timestamp_atom_, multiple_};
    for (const auto& s : served_) list.push_back(s.target);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
    return true;
  }
  if (target == timestamp_atom_) {
    std::uint32_t t = owned_since_;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &t);
    return true;
  }
  auto it = std::find_if(served_.begin(), served_.end(), [&](const Served& s) { return s.target == target; });
  if (it == served_.end()) return false;
  const Bytes& data = *it->data;
  if (data.size() <= conn_->chunk_bytes()) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, it->type, 8,
                        static_cast<std::uint32_t>(data.size()), data.data());
    return true;
  }
  // Too large for one request: announce INCR and send chunks as the requestor deletes them.
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Selected before the INCR property is written, so that the requestor's delete, which asks for
  // the first chunk, cannot be missed.
  xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
  // The size is a hint to the requestor, capped to what a 32-bit item can hold.
  std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX));
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
  // A new request for the same window and property replaces the old transfer; with two entries, a
  // delete would be matched to the stale one.
  transfers_.erase(
      std::remove_if(transfers_.begin(), transfers_.end(),
                     [&](const Transfer& t) { return t.requestor == requestor && t.property == property; }),
      transfers_.end());
  transfers_.push_back(Transfer{requestor, property, it->type, it->data, 0, steady_clock::now()});
  return true;
}

// Sends the next chunk each time the requestor deletes the property. With 250 bytes and chunks of
// 100, the deletes yield 100, 100, 50 and then 0 bytes, which ends the transfer. Our own writes
// also raise property events, but with another state, so they are ignored.
void SelectionOwner::continue_transfer(const xcb_property_notify_event_t* n) {
  if (n->state != XCB_PROPERTY_DELETE) return;
  auto it = std::find_if(transfers_.begin(), transfers_.end(),
                         [&](const Transfer& t) { return t.requestor == n->window && t.property == n->atom; });
  if (it == transfers_.end()) return;
  xcb_connection_t* c = conn_->get();
  const Bytes& data = *it->data;
  std::size_t len = std::min(conn_->chunk_bytes(), data.size() - it->offset);
  // A zero-length chunk after the last one ends the transfer.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                      static_cast<std::uint32_t>(len), data.data() + it->offset);
  xcb_flush(c);
  if (len == 0) {
    xcb_window_t requestor = it->requestor;
    transfers_.erase(it);
    forget_requestor_if_idle(requestor);
    return;
  }
  it->offset += len;
  // Restarts the timeout, which thus limits the pause between chunks and not the whole transfer.
  it->last = steady_clock::now();
}

// Stops watching a window once its last transfer is over. The event mask covers the whole window,
// so clearing it earlier would stall another transfer to the same requestor.
void SelectionOwner::forget_requestor_if_idle(xcb_window_t requestor) {
  for (const auto& t : transfers_)
    if (t.requestor == requestor) return;
  std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(conn_->get(), requestor, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(conn_->get());
}

void SelectionOwner::expire_transfers() {
  // A requestor that stopped taking chunks (or vanished) must not pin the data forever.
  auto now = steady_clock::now();
  std::vector<xcb_window_t> gone;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (now - it->last > options_.transfer_timeout) {
      gone.push_back(it->requestor);
      it = transfers_.erase(it);
    } else {
      ++it;
    }
  }
  // Done after all stale entries are erased, so a window stays watched only if it still has a live
  // transfer.
  for (xcb_window_t w : gone) forget_requestor_if_idle(w);
}

}  // namespace quillory::x11
