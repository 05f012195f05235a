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

Result<std::unique_ptr<SelectionOwner>> SelectionOwner::start(const X11ClipboardOptions& options) {
  auto conn = XcbConnection::open(options.display);
  if (!conn) return make_error(conn.error());
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return make_error(std::string("Cannot start the clipboard service: ") + std::strerror(errno));
  return std::unique_ptr<SelectionOwner>(new SelectionOwner(std::move(*conn), options, fd));
}

SelectionOwner::SelectionOwner(std::unique_ptr<XcbConnection> conn, X11ClipboardOptions options, int wake_fd)
    : conn_(std::move(conn)), options_(std::move(options)), wake_fd_(wake_fd) {
  window_ = conn_->create_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
  selection_ = conn_->atom(options_.selection);
  stamp_ = conn_->atom("_QUILLORY_TIMESTAMP");
  targets_atom_ = conn_->atom("TARGETS");
  timestamp_atom_ = conn_->atom("TIMESTAMP");
  incr_ = conn_->atom("INCR");
  thread_ = std::thread([this] { run(); });
}

SelectionOwner::~SelectionOwner() {
  stop_ = true;
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(wake_fd_);
}

VoidResult SelectionOwner::submit(Command cmd) {
  if (broken_) return make_error(kLostText);
  auto shared = std::make_shared<Command>(std::move(cmd));
  auto future = shared->done.get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(shared);
  }
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (future.wait_for(options_.answer_timeout + std::chrono::seconds(1)) != std::future_status::ready)
    return make_error("The clipboard service did not respond in time");
  return future.get();
}

VoidResult SelectionOwner::offer(std::vector<OfferedTarget> targets) {
  Command cmd;
  cmd.targets = std::move(targets);
  return submit(std::move(cmd));
}

VoidResult SelectionOwner::clear() {
  Command cmd;
  cmd.clear = true;
  return submit(std::move(cmd));
}

void SelectionOwner::run() {
  while (!stop_) {
    std::deque<std::shared_ptr<Command>> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(queue_);
    }
    for (auto& cmd : pending) handle(*cmd);
    // Events that arrived while a command waited for the server's time.
    auto deferred = std::move(deferred_);
    deferred_.clear();
    for (auto& ev : deferred) handle_event(ev.get());
    expire_transfers();

    SteadyTime deadline = steady_clock::now() + std::chrono::seconds(30);
    for (const auto& t : transfers_) deadline = std::min(deadline, t.last + options_.transfer_timeout);
    XcbConnection::Wait why;
    XcbEvent ev = conn_->next_event(deadline, why, wake_fd_);
    if (why == XcbConnection::Wait::Woken) {
      std::uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
      continue;
    }
    if (why == XcbConnection::Wait::Broken) break;
    if (ev) handle_event(ev.get());
  }
  if (!stop_) broken_ = true;
  std::lock_guard lock(mutex_);
  for (auto& cmd : queue_) cmd->done.set_value(make_error(kLostText));
  queue_.clear();
}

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

void SelectionOwner::handle(Command& cmd) {
  auto ts = server_time();
  if (!ts) {
    cmd.done.set_value(make_error(ts.error()));
    return;
  }
  xcb_connection_t* c = conn_->get();
  if (cmd.clear) {
    xcb_set_selection_owner(c, XCB_WINDOW_NONE, selection_, *ts);
    xcb_flush(c);
    served_.clear();
    owned_ = false;
    cmd.done.set_value(VoidResult{});
    return;
  }
  std::vector<Served> served;
  for (const auto& t : cmd.targets) served.push_back({conn_->atom(t.target), conn_->atom(t.type), t.data});
  xcb_set_selection_owner(c, window_, selection_, *ts);
  XcbReply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr));
  if (!owner) {
    cmd.done.set_value(make_error(kLostText));
    return;
  }
  if (owner->owner != window_) {
    cmd.done.set_value(make_error("The clipboard could not be taken over from its current owner"));
    return;
  }
  served_ = std::move(served);
  owned_ = true;
  owned_since_ = *ts;
  cmd.done.set_value(VoidResult{});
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
    default:
      break;  // protocol errors of requests to vanished requestors end up here too
  }
}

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
  xcb_connection_t* c = conn_->get();
  // Obsolete requestors leave the property out; the target's name then serves as property.
  xcb_atom_t property = r->property == XCB_ATOM_NONE ? r->target : r->property;
  bool current = owned_ && r->selection == selection_ &&
                 (r->time == XCB_CURRENT_TIME || r->time >= owned_since_);
  if (!current) {
    notify(r, XCB_ATOM_NONE);
    return;
  }
  if (r->target == targets_atom_) {
    std::vector<xcb_atom_t> list{targets_atom_, timestamp_atom_};
    for (const auto& s : served_) list.push_back(s.target);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
    notify(r, property);
    return;
  }
  if (r->target == timestamp_atom_) {
    std::uint32_t t = owned_since_;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_INTEGER, 32, 1, &t);
    notify(r, property);
    return;
  }
  auto it = std::find_if(served_.begin(), served_.end(), [&](const Served& s) { return s.target == r->target; });
  if (it == served_.end()) {
    notify(r, XCB_ATOM_NONE);
    return;
  }
  const Bytes& data = *it->data;
  if (data.size() <= conn_->chunk_bytes()) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, it->type, 8,
                        static_cast<std::uint32_t>(data.size()), data.data());
    notify(r, property);
    return;
  }
  // Too large for one request: announce INCR and send chunks as the requestor deletes them.
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, r->requestor, XCB_CW_EVENT_MASK, &mask);
  std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX));
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, incr_, 32, 1, &size);
  transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == r->requestor && t.property == property; }),
                   transfers_.end());
  transfers_.push_back(Transfer{r->requestor, property, it->type, it->data, 0, steady_clock::now()});
  notify(r, property);
}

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
  it->last = steady_clock::now();
}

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
  for (xcb_window_t w : gone) forget_requestor_if_idle(w);
}

}  // namespace quillory::x11
