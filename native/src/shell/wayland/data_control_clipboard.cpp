#include "shell/wayland/data_control_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ext-data-control-v1-client-protocol.h"
#include "shell/wayland/answer_pipe.hpp"
#include "shell/wayland/wayland_ptr.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace quillory::wayland {

namespace {

using std::chrono::steady_clock;
using SteadyTime = steady_clock::time_point;

// The two protocols have the same requests and events in the same order: one implementation
// speaks both through their interface tables.
struct Protocol {
  const char* name;
  const char* manager_name;
  const wl_interface* manager;
  const wl_interface* device;
  const wl_interface* source;
  const wl_interface* offer;
  std::uint32_t max_version;
};
const Protocol kExt{"ext-data-control-v1",
                    "ext_data_control_manager_v1",
                    &ext_data_control_manager_v1_interface,
                    &ext_data_control_device_v1_interface,
                    &ext_data_control_source_v1_interface,
                    &ext_data_control_offer_v1_interface,
                    1};
const Protocol kWlr{"wlr-data-control",
                    "zwlr_data_control_manager_v1",
                    &zwlr_data_control_manager_v1_interface,
                    &zwlr_data_control_device_v1_interface,
                    &zwlr_data_control_source_v1_interface,
                    &zwlr_data_control_offer_v1_interface,
                    2};

constexpr std::uint32_t kCreateSource = EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE;
constexpr std::uint32_t kGetDevice = EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE;
constexpr std::uint32_t kManagerDestroy = EXT_DATA_CONTROL_MANAGER_V1_DESTROY;
constexpr std::uint32_t kSetSelection = EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION;
constexpr std::uint32_t kDeviceDestroy = EXT_DATA_CONTROL_DEVICE_V1_DESTROY;
constexpr std::uint32_t kSourceOffer = EXT_DATA_CONTROL_SOURCE_V1_OFFER;
constexpr std::uint32_t kSourceDestroy = EXT_DATA_CONTROL_SOURCE_V1_DESTROY;
constexpr std::uint32_t kOfferReceive = EXT_DATA_CONTROL_OFFER_V1_RECEIVE;
constexpr std::uint32_t kOfferDestroy = EXT_DATA_CONTROL_OFFER_V1_DESTROY;
static_assert(kCreateSource == ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE &&
              kGetDevice == ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE &&
              kManagerDestroy == ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY &&
              kSetSelection == ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION &&
              kDeviceDestroy == ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY &&
              kSourceOffer == ZWLR_DATA_CONTROL_SOURCE_V1_OFFER &&
              kSourceDestroy == ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY &&
              kOfferReceive == ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE &&
              kOfferDestroy == ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);

// The listeners, as both protocols lay them out.
struct DeviceListener {
  void (*data_offer)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*finished)(void* data, wl_proxy* device);
  void (*primary_selection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct SourceListener {
  void (*send)(void* data, wl_proxy* source, const char* mime_type, std::int32_t fd);
  void (*cancelled)(void* data, wl_proxy* source);
};
struct OfferListener {
  void (*offer)(void* data, wl_proxy* offer, const char* mime_type);
};

constexpr const char* kLostText = "The connection to the Wayland compositor was lost";

// A selection offer as the event thread holds it: the proxy is the event thread's alone and goes
// with the offer.
struct ControlOffer final : Offer {
  wl_proxy* proxy = nullptr;  // null once destroyed
};
struct HeldOffer {
  WlProxyPtr<kOfferDestroy> proxy;
  std::shared_ptr<ControlOffer> record;
};

// The requests sent last (the proxies' destroy requests) go out before the connection closes.
void flush_and_disconnect(wl_display* display) {
  wl_display_flush(display);
  wl_display_disconnect(display);
}

using SeatPtr = WaylandPtr<wl_seat, free_proxy<wl_seat>>;

// What one of the program's sources serves.
using Served = ServedType;

struct Source {
  WlProxyPtr<kSourceDestroy> proxy;
  std::vector<Served> served;
  bool restore = false;  // put back after its owner went away
};

// An answer being written into a reader's pipe.
struct Transfer {
  int fd;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
  SteadyTime deadline;
};

// The transport comes first among the bases: the core is handed it while it is being made.
class DataControlClipboardImpl final : private ClipboardTransport, public DataControlClipboard {
 public:
  DataControlClipboardImpl(DataControlOptions options, WlDisplayPtr display, const Protocol& protocol)
      : DataControlClipboard(*this, std::move(options), kLostText), display_(display.release()), protocol_(protocol) {}

  ~DataControlClipboardImpl() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& t : transfers_) ::close(t.fd);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // The proxies go with their holders, each before the one it came from, and the connection last.
  }

  const char* protocol_name() const override { return protocol_.name; }

  // Binds the manager and the seat's device and takes in the current selection, then starts the
  // event thread.
  VoidResult start(WlRegistryPtr registry, SeatPtr seat, WlProxyPtr<kManagerDestroy> manager) {
    registry_ = std::move(registry);
    seat_ = std::move(seat);
    manager_ = std::move(manager);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return make_error(std::string("eventfd: ") + std::strerror(errno));
    device_.reset(wl_proxy_marshal_flags(manager_.get(), kGetDevice, protocol_.device,
                                         wl_proxy_get_version(manager_.get()), 0, nullptr, seat_.get()));
    if (!device_) return make_error(kLostText);
    wl_proxy_add_listener(device_.get(),
                          reinterpret_cast<void (**)(void)>(const_cast<DeviceListener*>(&kDeviceListener)), this);
    if (wl_display_roundtrip(display_.get()) < 0) return make_error(kLostText);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  // ---- the transport ----

  VoidResult clear_selection() override {
    auto done = std::make_shared<std::promise<VoidResult>>();
    auto answer = done->get_future();
    if (!post([this, done] {
          wl_proxy_marshal_flags(device_.get(), kSetSelection, nullptr, wl_proxy_get_version(device_.get()), 0,
                                 nullptr);
          sync([done] { done->set_value({}); });
        }))
      return make_error(kLostText);
    return await(answer);
  }

  // Asks the offer's owner for `mime` and reads its answer from the pipe until the owner closes it.
  Result<Bytes> receive(const Selection& selection, const std::string& mime, SteadyTime deadline, bool large) override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
    FdGuard read_end{fds[0]};
    const int write_end = fds[1];
    auto asked = std::make_shared<std::promise<bool>>();
    auto answer = asked->get_future();
    auto offer = std::static_pointer_cast<ControlOffer>(selection.offer);
    const bool posted = post([offer, mime, write_end, asked] {
      bool ok = false;
      if (offer->proxy) {
        // libwayland sends a duplicate of the descriptor: ours closes now.
        wl_proxy_marshal_flags(offer->proxy, kOfferReceive, nullptr, wl_proxy_get_version(offer->proxy), 0,
                               mime.c_str(), write_end);
        ok = true;
      }
      ::close(write_end);
      asked->set_value(ok);
    });
    if (!posted) {
      ::close(write_end);
      return make_error(kLostText);
    }
    if (answer.wait_until(std::min(deadline, steady_clock::now() + options().answer_timeout)) !=
        std::future_status::ready)
      return make_error(kLostText);
    if (!answer.get()) return empty_error();  // the offer was gone already

    const auto& o = options();
    return read_answer(read_end.fd, {o.answer_timeout, o.transfer_timeout, o.max_bytes}, deadline, large);
  }

  // ---- the event thread ----

  bool post(std::function<void()> command) {
    {
      std::lock_guard lock(mutex_);
      if (broken_ || stopping_) return false;
      commands_.push_back(std::move(command));
    }
    wake();
    return true;
  }

  void wake() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  VoidResult await(std::future<VoidResult>& answer) {
    if (answer.wait_for(options().answer_timeout) != std::future_status::ready)
      return make_error("The compositor did not answer within " + std::to_string(options().answer_timeout.count()) +
                        " ms");
    return answer.get();
  }

  VoidResult take(std::vector<Served> served) override {
    auto done = std::make_shared<std::promise<VoidResult>>();
    auto answer = done->get_future();
    if (!post([this, served = std::move(served), done]() mutable {
          take_selection(std::move(served), false, [done](const VoidResult& r) { done->set_value(r); });
        }))
      return make_error(kLostText);
    return await(answer);
  }

  // On the event thread: a source of ours with `served` becomes the selection; `done` learns,
  // once the compositor has answered, whether it still is.
  void take_selection(std::vector<Served> served, bool restore, std::function<void(const VoidResult&)> done) {
    wl_proxy* proxy = wl_proxy_marshal_flags(manager_.get(), kCreateSource, protocol_.source,
                                             wl_proxy_get_version(manager_.get()), 0, nullptr);
    if (!proxy) {
      done(make_error(kLostText));
      return;
    }
    wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<SourceListener*>(&kSourceListener)),
                          this);
    for (const Served& s : served)
      wl_proxy_marshal_flags(proxy, kSourceOffer, nullptr, wl_proxy_get_version(proxy), 0, s.mime.c_str());
    sources_[proxy] = Source{WlProxyPtr<kSourceDestroy>(proxy), std::move(served), restore};
    wl_proxy_marshal_flags(device_.get(), kSetSelection, nullptr, wl_proxy_get_version(device_.get()), 0, proxy);
    awaiting_own_ = proxy;
    sync([this, proxy, done = std::move(done)] {
      if (awaiting_own_ == proxy) awaiting_own_ = nullptr;
      const bool held = sources_.count(proxy) != 0;
      done(held ? VoidResult{}
                : VoidResult{make_error("The compositor gave the clipboard to another program at once")});
    });
  }

  // Calls `then` on the event thread once the compositor has handled every request sent before.
  void sync(std::function<void()> then) {
    WlCallbackPtr callback(wl_display_sync(display_.get()));
    if (!callback) {
      then();
      return;
    }
    wl_callback_add_listener(callback.get(), &kCallbackListener, this);
    pending_syncs_.push_back({std::move(callback), std::make_unique<std::function<void()>>(std::move(then))});
  }

  static void on_sync_done(void* data, wl_callback* callback, std::uint32_t) {
    auto* self = static_cast<DataControlClipboardImpl*>(data);
    auto it = std::find_if(self->pending_syncs_.begin(), self->pending_syncs_.end(),
                           [callback](const PendingSync& p) { return p.callback.get() == callback; });
    if (it == self->pending_syncs_.end()) return;
    std::unique_ptr<std::function<void()>> then = std::move(it->then);
    self->pending_syncs_.erase(it);
    (*then)();
  }

  void run() {
    // A reader that closes its pipe early must not end the program: writes answer EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    const int display_fd = wl_display_get_fd(display_.get());
    for (;;) {
      while (wl_display_prepare_read(display_.get()) != 0) {
        if (wl_display_dispatch_pending(display_.get()) < 0) return lost();
      }
      if (wl_display_flush(display_.get()) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_.get());
        return lost();
      }
      std::vector<pollfd> fds{{display_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      for (const Transfer& t : transfers_) fds.push_back({t.fd, POLLOUT, 0});
      int timeout = -1;
      if (!transfers_.empty()) timeout = 250;
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) {
        wl_display_cancel_read(display_.get());
        return lost();
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        if (wl_display_read_events(display_.get()) < 0) return lost();
      } else {
        wl_display_cancel_read(display_.get());
      }
      if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP)) && !(fds[0].revents & POLLIN)) return lost();
      if (wl_display_dispatch_pending(display_.get()) < 0) return lost();

      if (ready > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      std::deque<std::function<void()>> commands;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        commands.swap(commands_);
      }
      for (auto& c : commands) c();
      if (ready > 0) continue_transfers(fds);
      expire_transfers();
    }
  }

  void lost() {
    std::deque<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      broken_ = true;
      commands.swap(commands_);
    }
    end();
    // Each waiting caller learns of the loss: the commands run, and find nothing to act on.
    for (auto& [proxy, offer] : offers_) offer.record->proxy = nullptr;
    for (auto& c : commands) c();
    for (auto& p : pending_syncs_) (*p.then)();
    pending_syncs_.clear();
  }

  void continue_transfers(const std::vector<pollfd>& fds) {
    // fds[2 + i] belongs to transfers_[i] as they were when polled; new ones came after them.
    std::vector<std::size_t> finished;
    for (std::size_t i = 0; i + 2 < fds.size() && i < transfers_.size(); ++i) {
      if (!fds[i + 2].revents) continue;
      Transfer& t = transfers_[i];
      bool done = (fds[i + 2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      while (!done) {
        const std::size_t left = t.data->size() - t.offset;
        if (left == 0) {
          done = true;
          break;
        }
        const ssize_t n = ::write(t.fd, t.data->data() + t.offset, std::min<std::size_t>(left, 1u << 20));
        if (n < 0) {
          if (errno == EAGAIN) break;
          if (errno == EINTR) continue;
          done = true;  // the reader went away (EPIPE)
          break;
        }
        t.offset += static_cast<std::size_t>(n);
        t.deadline = steady_clock::now() + options().answer_timeout;
      }
      if (done) finished.push_back(i);
    }
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
      ::close(transfers_[*it].fd);
      transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }

  void expire_transfers() {
    const auto now = steady_clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now >= it->deadline) {
        ::close(it->fd);
        it = transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void destroy_offer(wl_proxy* proxy) {
    auto it = offers_.find(proxy);
    if (it == offers_.end()) return;
    it->second.record->proxy = nullptr;
    offers_.erase(it);
  }

  // Events.

  static DataControlClipboardImpl* self_of(void* data) { return static_cast<DataControlClipboardImpl*>(data); }

  static void on_data_offer(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = self_of(data);
    auto record = std::make_shared<ControlOffer>();
    record->proxy = offer;
    self->offers_[offer] = HeldOffer{WlProxyPtr<kOfferDestroy>(offer), record};
    wl_proxy_add_listener(offer, reinterpret_cast<void (**)(void)>(const_cast<OfferListener*>(&kOfferListener)), self);
  }

  static void on_offer_type(void* data, wl_proxy* offer, const char* mime_type) {
    auto* self = self_of(data);
    // Looked up, never taken from the proxy: a type may come for an offer that is no longer the selection.
    auto it = self->offers_.find(offer);
    if (it == self->offers_.end() || !mime_type) return;
    self->add_type(*it->second.record, mime_type);
  }

  static void on_selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = self_of(data);
    std::shared_ptr<ControlOffer> next;
    if (offer) {
      auto it = self->offers_.find(offer);
      if (it != self->offers_.end()) next = it->second.record;
    }
    // A source of ours that the compositor has not confirmed yet is the one it names now.
    const bool own = next && self->awaiting_own_ != nullptr;
    auto previous = std::static_pointer_cast<ControlOffer>(self->selection_changed(next, own));
    if (previous && previous != next && previous->proxy) self->destroy_offer(previous->proxy);
  }

  static void on_primary_selection(void* data, wl_proxy*, wl_proxy* offer) {
    // Only the clipboard is watched.
    if (offer) self_of(data)->destroy_offer(offer);
  }

  static void on_finished(void* data, wl_proxy*) {
    auto* self = self_of(data);
    {
      std::lock_guard lock(self->mutex_);
      self->broken_ = true;
    }
    self->end();
  }

  static void on_send(void* data, wl_proxy* source, const char* mime_type, std::int32_t fd) {
    auto* self = self_of(data);
    auto it = self->sources_.find(source);
    std::shared_ptr<const Bytes> content;
    if (it != self->sources_.end() && mime_type)
      for (const Served& s : it->second.served)
        if (s.mime == mime_type) content = s.data;
    if (!content) {
      ::close(fd);
      return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    self->transfers_.push_back({fd, std::move(content), 0, steady_clock::now() + self->options().answer_timeout});
  }

  static void on_cancelled(void* data, wl_proxy* source) {
    auto* self = self_of(data);
    if (self->awaiting_own_ == source) self->awaiting_own_ = nullptr;
    // The source goes with its record; one we hold none of goes all the same.
    if (self->sources_.erase(source) == 0) send_destroy<kSourceDestroy>(source);
  }

  // Called from on_selection, on the event thread.
  void put_back(std::vector<Served> served, Done done) override { take_selection(std::move(served), true, done); }

  struct PendingSync {
    WlCallbackPtr callback;
    std::unique_ptr<std::function<void()>> then;
  };

  static constexpr DeviceListener kDeviceListener{on_data_offer, on_selection, on_finished, on_primary_selection};
  static constexpr SourceListener kSourceListener{on_send, on_cancelled};
  static constexpr OfferListener kOfferListener{on_offer_type};
  static constexpr wl_callback_listener kCallbackListener{on_sync_done};

  // Declared first: the connection outlives every proxy on it.
  WaylandPtr<wl_display, flush_and_disconnect> display_;
  const Protocol& protocol_;
  int wake_fd_ = -1;
  std::thread thread_;

  // The event thread's own.
  WlRegistryPtr registry_;
  SeatPtr seat_;
  WlProxyPtr<kManagerDestroy> manager_;
  WlProxyPtr<kDeviceDestroy> device_;
  std::map<wl_proxy*, HeldOffer> offers_;
  std::map<wl_proxy*, Source> sources_;
  std::vector<Transfer> transfers_;
  std::vector<PendingSync> pending_syncs_;
  wl_proxy* awaiting_own_ = nullptr;  // a source of ours whose selection the compositor has not confirmed

  // Shared with the callers, under mutex_.
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  bool broken_ = false;
  bool stopping_ = false;
};

// What the compositor's registry offers.
struct Globals {
  wl_display* display = nullptr;
  std::optional<std::uint32_t> seat;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> managers;  // interface: name, version
};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  if (!g) return;  // globals that come after the start: not looked at
  const std::string iface = interface ? interface : "";
  if (iface == "wl_seat" && !g->seat) g->seat = name;
  if (iface == kExt.manager_name || iface == kWlr.manager_name) g->managers[iface] = {name, version};
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

}  // namespace

Result<std::shared_ptr<DataControlClipboard>> make_data_control_clipboard(DataControlOptions options) {
  WlDisplayPtr display(wl_display_connect(options.display.empty() ? nullptr : options.display.c_str()));
  if (!display) return make_error("The Wayland compositor could not be reached");
  Globals globals;
  globals.display = display.get();
  // Declared after the connection, so it goes first on the way out.
  WlRegistryPtr registry(wl_display_get_registry(display.get()));
  wl_registry_add_listener(registry.get(), &kRegistryListener, &globals);
  if (wl_display_roundtrip(display.get()) < 0) return make_error(kLostText);
  const Protocol* protocol = nullptr;
  for (const Protocol* p : options.prefer_ext ? std::array{&kExt, &kWlr} : std::array{&kWlr, &kExt})
    if (!protocol && globals.managers.count(p->manager_name)) protocol = p;
  if (!protocol || !globals.seat)
    return make_error(!protocol ? "The compositor offers no data-control protocol" : "The compositor has no seat");
  const auto [manager_name, manager_version] = globals.managers[protocol->manager_name];
  WlProxyPtr<kManagerDestroy> manager(static_cast<wl_proxy*>(wl_registry_bind(
      registry.get(), manager_name, protocol->manager, std::min(manager_version, protocol->max_version))));
  SeatPtr seat(static_cast<wl_seat*>(wl_registry_bind(registry.get(), *globals.seat, &wl_seat_interface, 1)));
  // The registry's listener data is this function's: it hears nothing more.
  wl_proxy_set_user_data(reinterpret_cast<wl_proxy*>(registry.get()), nullptr);
  auto clipboard = std::make_shared<DataControlClipboardImpl>(std::move(options), std::move(display), *protocol);
  if (auto started = clipboard->start(std::move(registry), std::move(seat), std::move(manager)); !started)
    return started.failure();
  return std::shared_ptr<DataControlClipboard>(std::move(clipboard));
}

}  // namespace quillory::wayland
