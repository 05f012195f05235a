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
#include <condition_variable>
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

#include "blake3.h"
#include "common/freed_memory.hpp"
#include "ext-data-control-v1-client-protocol.h"
#include "shell/api/png.hpp"
#include "shell/clipboard/kept_content.hpp"
#include "shell/clipboard/pixel_rows.hpp"
#include "shell/clipboard/text_encoding.hpp"
#include "shell/clipboard/x11_clipboard.hpp"
#include "shell/wayland/answer_pipe.hpp"
#include "shell/wayland/clipboard_common.hpp"
#include "shell/wayland/offer_types.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace quillory::wayland {

namespace {

using std::chrono::steady_clock;
using SteadyTime = steady_clock::time_point;
using Hash = std::array<std::uint8_t, 32>;
using x11::ContentKeeper;
using x11::KeptClipboard;
using x11::OwnerChange;
using x11::OwnershipId;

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
// How long a read waits for the types of a selection the compositor names before its types.
constexpr std::chrono::milliseconds kLateTypesWait{1000};
// How long the pixels of a changed image wait for the read that follows the change, and how
// often an unchanged selection's image is read again anyway (its owner may change it in place).
constexpr std::chrono::seconds kKeptPixelsLifetime{10};
constexpr std::chrono::seconds kRecheckInterval{60};

Error empty_error() { return make_error(kClipboardEmptyText, ErrorCode::ClipboardEmpty); }
Error no_format_error() { return make_error(kClipboardNoFormatText, ErrorCode::NoFormat); }
Error secret_error() { return make_error(kClipboardSecretText, ErrorCode::Secret); }
bool owner_has_none(ErrorCode code) { return code == ErrorCode::NoFormat || code == ErrorCode::ClipboardEmpty; }

Hash hash_of(const Bytes& bytes) {
  Hash out{};
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// A decode of a PNG file: the pixels' digest, and the rows for the caller's sink.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ClipboardImageDigest digest;
  std::shared_ptr<ImageRowSink> rows;
};

class DigestingSink final : public PngRowDecoder::Sink {
 public:
  explicit DigestingSink(const ImageRowSinkFactory& sinks) : sinks_(sinks) { blake3_hasher_init(&pixels_); }
  void begin(std::uint32_t width, std::uint32_t height) override {
    out_.width = width;
    out_.height = height;
    out_.rows = sinks_ ? sinks_(width, height) : std::make_shared<PixelRows>(width, height);
  }
  void row(const std::uint8_t* rgba) override {
    blake3_hasher_update(&pixels_, rgba, static_cast<std::size_t>(out_.width) * 4);
    if (out_.rows) out_.rows->row(rgba);
  }
  Decoded finish() {
    out_.digest.rgba_bytes = static_cast<std::size_t>(out_.width) * out_.height * 4;
    blake3_hasher_finalize(&pixels_, out_.digest.blake3.data(), out_.digest.blake3.size());
    return std::move(out_);
  }

 private:
  const ImageRowSinkFactory& sinks_;
  blake3_hasher pixels_;
  Decoded out_;
};

Result<Decoded> decode(const Bytes& png, const ImageRowSinkFactory& sinks) {
  DigestingSink sink(sinks);
  PngRowDecoder decoder(sink);
  if (auto fed = decoder.feed(png.data(), png.size()); !fed) return fed.failure();
  if (auto done = decoder.finish(); !done) return done.failure();
  return sink.finish();
}

ClipboardImageFile file_of(Decoded decoded, Bytes png) {
  ClipboardImageFile file{{decoded.width, decoded.height, {}}, std::move(png), decoded.digest, std::move(decoded.rows)};
  if (auto* pixels = dynamic_cast<PixelRows*>(file.rows.get())) {
    file.image = pixels->take();
    file.rows.reset();
  }
  return file;
}

// A selection offer: its types, as the compositor names them. Types may arrive after the
// selection event that names the offer (KWin sends some late), so readers take them under the
// clipboard's lock each time; the proxy is the event thread's alone and goes with the offer.
struct Offer {
  wl_proxy* proxy = nullptr;  // null once destroyed
  std::vector<std::string> types;
  SteadyTime named_at{};
};

// What one of the program's sources serves.
using Served = ServedType;

struct Source {
  wl_proxy* proxy = nullptr;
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

class DataControlClipboardImpl final : public DataControlClipboard {
 public:
  DataControlClipboardImpl(DataControlOptions options, wl_display* display, const Protocol& protocol)
      : options_(std::move(options)), display_(display), protocol_(protocol) {}

  ~DataControlClipboardImpl() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& t : transfers_) ::close(t.fd);
    for (auto& p : pending_syncs_) {
      delete p.then;
      wl_callback_destroy(p.callback);
    }
    for (auto& [proxy, offer] : offers_)
      wl_proxy_marshal_flags(proxy, kOfferDestroy, nullptr, wl_proxy_get_version(proxy), WL_MARSHAL_FLAG_DESTROY);
    for (auto& [proxy, source] : sources_)
      wl_proxy_marshal_flags(proxy, kSourceDestroy, nullptr, wl_proxy_get_version(proxy), WL_MARSHAL_FLAG_DESTROY);
    if (device_)
      wl_proxy_marshal_flags(device_, kDeviceDestroy, nullptr, wl_proxy_get_version(device_), WL_MARSHAL_FLAG_DESTROY);
    if (manager_)
      wl_proxy_marshal_flags(manager_, kManagerDestroy, nullptr, wl_proxy_get_version(manager_),
                             WL_MARSHAL_FLAG_DESTROY);
    if (seat_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
    if (registry_) wl_registry_destroy(registry_);
    wl_display_flush(display_);
    wl_display_disconnect(display_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  const char* protocol_name() const override { return protocol_.name; }

  bool connection_lost() override {
    std::lock_guard lock(mutex_);
    return broken_;
  }

  // Binds the manager and the seat's device and takes in the current selection, then starts the
  // event thread.
  VoidResult start(wl_registry* registry, wl_seat* seat, wl_proxy* manager) {
    registry_ = registry;
    seat_ = seat;
    manager_ = manager;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return make_error(std::string("eventfd: ") + std::strerror(errno));
    device_ = wl_proxy_marshal_flags(manager_, kGetDevice, protocol_.device, wl_proxy_get_version(manager_), 0, nullptr,
                                     seat_);
    if (!device_) return make_error(kLostText);
    wl_proxy_add_listener(device_, reinterpret_cast<void (**)(void)>(const_cast<DeviceListener*>(&kDeviceListener)),
                          this);
    if (wl_display_roundtrip(display_) < 0) return make_error(kLostText);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  // ---- reads ----

  Result<std::string> read_text() override {
    for (int attempt = 0;; ++attempt) {
      const SteadyTime deadline = steady_clock::now() + options_.transfer_timeout;
      auto snap = snapshot();
      if (!snap) return snap.failure();
      if (!snap->offer) return empty_error();
      if (secret(snap->types)) {
        keep(*snap, [](ContentKeeper& k, OwnershipId id) { k.secret(id); });
        return secret_error();
      }
      auto type = choose_text_type(snap->types);
      if (!type) {
        keep(*snap, [](ContentKeeper& k, OwnershipId id) { k.missed_text(id); });
        return snap->types.empty() ? empty_error() : no_format_error();
      }
      auto bytes = receive(*snap, type->mime, deadline, false);
      if (!bytes) {
        // The selection changed under the read: read the one that took its place.
        if (attempt == 0 && changed_since(*snap)) continue;
        return bytes.failure();
      }
      std::string text =
          decode_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), type->form);
      keep(*snap, [&text](ContentKeeper& k, OwnershipId id) { k.read_text(id, text); });
      return text;
    }
  }

  Result<ClipboardImageDigest> read_image_digest() override {
    std::lock_guard image_lock(image_mutex_);
    drop_expired_pixels();
    for (int attempt = 0;; ++attempt) {
      const SteadyTime deadline = steady_clock::now() + options_.transfer_timeout;
      auto snap = snapshot();
      if (!snap) return snap.failure();
      // Nobody took the selection since its image was read: the same image, without a transfer.
      if (seen_ && seen_->generation == snap->generation && steady_clock::now() - seen_->checked_at < kRecheckInterval)
        return seen_->digest;
      auto png = read_png(*snap, deadline);
      if (!png) {
        if (read_image_again(attempt, png.error_code(), *snap)) continue;
        return png.failure();
      }
      const Hash png_hash = hash_of(*png);
      const auto now = steady_clock::now();
      if (seen_ && seen_->png_hash == png_hash) {
        seen_->generation = snap->generation;
        seen_->checked_at = now;
        keep_image(*snap, std::make_shared<const Bytes>(std::move(*png)), seen_->width, seen_->height);
        return seen_->digest;
      }
      auto decoded = decode(*png, row_sinks());
      if (!decoded) return decoded.failure();
      const ClipboardImageDigest digest = decoded->digest;
      auto shared = std::make_shared<const Bytes>(std::move(*png));
      keep_image(*snap, shared, decoded->width, decoded->height);
      // The page reads a changed image next: what the decode left waits for it.
      seen_ = Seen{png_hash,
                   decoded->width,
                   decoded->height,
                   digest,
                   snap->generation,
                   now,
                   now,
                   Kept{std::move(*decoded), shared}};
      return digest;
    }
  }

  Result<ClipboardImageFile> read_image_file() override {
    std::lock_guard image_lock(image_mutex_);
    drop_expired_pixels();
    for (int attempt = 0;; ++attempt) {
      const SteadyTime deadline = steady_clock::now() + options_.transfer_timeout;
      auto snap = snapshot();
      if (!snap) return snap.failure();
      if (seen_ && seen_->kept && seen_->generation == snap->generation) {
        Kept kept = std::move(*seen_->kept);
        seen_->kept.reset();
        return file_of(std::move(kept.decoded), Bytes(*kept.png));
      }
      auto png = read_png(*snap, deadline);
      if (!png) {
        if (read_image_again(attempt, png.error_code(), *snap)) continue;
        return png.failure();
      }
      auto decoded = decode(*png, row_sinks());
      if (!decoded) return decoded.failure();
      const auto now = steady_clock::now();
      keep_image(*snap, std::make_shared<const Bytes>(*png), decoded->width, decoded->height);
      seen_ = Seen{hash_of(*png), decoded->width, decoded->height, decoded->digest, snap->generation, now,
                   now,           std::nullopt};
      return file_of(std::move(*decoded), std::move(*png));
    }
  }

  Result<ClipboardImage> read_image() override {
    auto file = read_image_file();
    if (!file) return file.failure();
    // The decode went to a row sink: the pixels come from the file again.
    if (file->image.rgba.empty()) return decode_png_rgba(file->png.data(), file->png.size());
    return std::move(file->image);
  }

  void set_row_sinks(ImageRowSinkFactory factory) override {
    std::lock_guard image_lock(image_mutex_);
    row_sinks_ = std::move(factory);
    if (seen_) seen_->kept.reset();
  }

  OwnerWait wait_for_new_owner(SteadyTime deadline) override {
    std::unique_lock lock(mutex_);
    return await_new_owner(lock, changed_, deadline, generation_, watched_, broken_);
  }

  // ---- writes ----

  VoidResult write_text(const std::string& text) override { return offer(served_text(x11::sanitize_utf8(text))); }

  VoidResult write_image(const Bytes& png) override {
    if (auto ok = check_png_header(png); !ok) return ok;
    return offer({{kPngType, std::make_shared<const Bytes>(png)}});
  }

  VoidResult clear() override {
    auto done = std::make_shared<std::promise<VoidResult>>();
    auto answer = done->get_future();
    if (!post([this, done] {
          wl_proxy_marshal_flags(device_, kSetSelection, nullptr, wl_proxy_get_version(device_), 0, nullptr);
          sync([done] { done->set_value({}); });
        }))
      return make_error(kLostText);
    return await(answer);
  }

  void set_kept_listener(KeptListener listener) override {
    std::lock_guard lock(mutex_);
    kept_listener_ = std::move(listener);
  }

 private:
  // What a read starts from: the selection as the event thread last saw it.
  struct Snapshot {
    std::shared_ptr<Offer> offer;
    std::vector<std::string> types;
    OwnershipId generation = 0;
    bool own = false;
  };
  struct Kept {
    Decoded decoded;
    std::shared_ptr<const Bytes> png;
  };
  // The image read last.
  struct Seen {
    Hash png_hash{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ClipboardImageDigest digest;
    OwnershipId generation = 0;
    SteadyTime decoded_at{};
    SteadyTime checked_at{};
    std::optional<Kept> kept;
  };

  ImageRowSinkFactory row_sinks() const { return row_sinks_; }

  void drop_expired_pixels() {
    if (seen_ && seen_->kept && steady_clock::now() - seen_->decoded_at > kKeptPixelsLifetime) {
      seen_->kept.reset();
      release_freed_memory();
    }
  }

  // The current selection. Waits while content is being put back (a read then finds it, not an
  // empty clipboard) and while a fresh offer has named no type yet.
  Result<Snapshot> snapshot() {
    std::unique_lock lock(mutex_);
    const SteadyTime limit = steady_clock::now() + options_.answer_timeout;
    changed_.wait_until(lock, limit, [this] {
      if (broken_ || restoring_) return broken_;
      if (!current_ || !current_->types.empty()) return true;
      return steady_clock::now() - current_->named_at >= kLateTypesWait;
    });
    if (broken_) return make_error(kLostText);
    return Snapshot{current_, current_ ? current_->types : std::vector<std::string>{}, generation_, current_own_};
  }

  bool secret(const std::vector<std::string>& types) const {
    return marked_secret(types) ||
           (!types.empty() && options_.marked_secret_elsewhere && options_.marked_secret_elsewhere(types));
  }

  // A first image read that failed for another reason than the owner having none (or a secret) is
  // made once more when the selection changed under it.
  bool read_image_again(int attempt, ErrorCode code, const Snapshot& snap) {
    return attempt == 0 && !owner_has_none(code) && code != ErrorCode::Secret && changed_since(snap);
  }

  bool changed_since(const Snapshot& snap) {
    std::lock_guard lock(mutex_);
    return generation_ != snap.generation;
  }

  // Hands what a read found to the keeper, unless the selection changed meanwhile or is our own.
  template <class Keep>
  void keep(const Snapshot& snap, Keep k) {
    std::lock_guard lock(mutex_);
    if (snap.own || generation_ != snap.generation) return;
    k(keeper_, snap.generation);
  }

  void keep_image(const Snapshot& snap, std::shared_ptr<const Bytes> png, std::uint32_t w, std::uint32_t h) {
    keep(snap, [&](ContentKeeper& k, OwnershipId id) { k.read_image(id, std::move(png), w, h); });
  }

  Result<Bytes> read_png(const Snapshot& snap, SteadyTime deadline) {
    if (!snap.offer) return empty_error();
    if (secret(snap.types)) {
      keep(snap, [](ContentKeeper& k, OwnershipId id) { k.secret(id); });
      return secret_error();
    }
    auto type = png_type(snap.types);
    if (!type) {
      keep(snap, [](ContentKeeper& k, OwnershipId id) { k.missed_image(id); });
      return snap.types.empty() ? empty_error() : no_format_error();
    }
    auto png = receive(snap, *type, deadline, true);
    if (png && png->empty()) return no_format_error();
    return png;
  }

  // Asks the offer's owner for `mime` and reads its answer from the pipe until the owner closes it.
  Result<Bytes> receive(const Snapshot& snap, const std::string& mime, SteadyTime deadline, bool large) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
    FdGuard read_end{fds[0]};
    const int write_end = fds[1];
    auto asked = std::make_shared<std::promise<bool>>();
    auto answer = asked->get_future();
    auto offer = snap.offer;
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
    if (answer.wait_until(std::min(deadline, steady_clock::now() + options_.answer_timeout)) !=
        std::future_status::ready)
      return make_error(kLostText);
    if (!answer.get()) return empty_error();  // the offer was gone already

    return read_answer(read_end.fd, {options_.answer_timeout, options_.transfer_timeout, options_.max_bytes}, deadline,
                       large);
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
    if (answer.wait_for(options_.answer_timeout) != std::future_status::ready)
      return make_error("The compositor did not answer within " + std::to_string(options_.answer_timeout.count()) +
                        " ms");
    return answer.get();
  }

  VoidResult offer(std::vector<Served> served) {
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
    wl_proxy* proxy =
        wl_proxy_marshal_flags(manager_, kCreateSource, protocol_.source, wl_proxy_get_version(manager_), 0, nullptr);
    if (!proxy) {
      done(make_error(kLostText));
      return;
    }
    wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<SourceListener*>(&kSourceListener)),
                          this);
    for (const Served& s : served)
      wl_proxy_marshal_flags(proxy, kSourceOffer, nullptr, wl_proxy_get_version(proxy), 0, s.mime.c_str());
    sources_[proxy] = Source{proxy, std::move(served), restore};
    wl_proxy_marshal_flags(device_, kSetSelection, nullptr, wl_proxy_get_version(device_), 0, proxy);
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
    wl_callback* callback = wl_display_sync(display_);
    if (!callback) {
      then();
      return;
    }
    auto* held = new std::function<void()>(std::move(then));
    pending_syncs_.push_back({callback, held});
    wl_callback_add_listener(callback, &kCallbackListener, this);
  }

  static void on_sync_done(void* data, wl_callback* callback, std::uint32_t) {
    auto* self = static_cast<DataControlClipboardImpl*>(data);
    auto it = std::find_if(self->pending_syncs_.begin(), self->pending_syncs_.end(),
                           [callback](const PendingSync& p) { return p.callback == callback; });
    if (it == self->pending_syncs_.end()) return;
    std::unique_ptr<std::function<void()>> then(it->then);
    self->pending_syncs_.erase(it);
    wl_callback_destroy(callback);
    (*then)();
  }

  void run() {
    // A reader that closes its pipe early must not end the program: writes answer EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    const int display_fd = wl_display_get_fd(display_);
    for (;;) {
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return lost();
      }
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return lost();
      }
      std::vector<pollfd> fds{{display_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      for (const Transfer& t : transfers_) fds.push_back({t.fd, POLLOUT, 0});
      int timeout = -1;
      if (!transfers_.empty()) timeout = 250;
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) {
        wl_display_cancel_read(display_);
        return lost();
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        if (wl_display_read_events(display_) < 0) return lost();
      } else {
        wl_display_cancel_read(display_);
      }
      if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP)) && !(fds[0].revents & POLLIN)) return lost();
      if (wl_display_dispatch_pending(display_) < 0) return lost();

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
    changed_.notify_all();
    // Each waiting caller learns of the loss: the commands run, and find nothing to act on.
    for (auto& [proxy, offer] : offers_) offer->proxy = nullptr;
    for (auto& c : commands) c();
    for (auto& p : pending_syncs_) {
      std::unique_ptr<std::function<void()>> then(p.then);
      (*then)();
    }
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
        t.deadline = steady_clock::now() + options_.answer_timeout;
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
    {
      std::lock_guard lock(mutex_);
      it->second->proxy = nullptr;
    }
    offers_.erase(it);
    wl_proxy_marshal_flags(proxy, kOfferDestroy, nullptr, wl_proxy_get_version(proxy), WL_MARSHAL_FLAG_DESTROY);
  }

  // Events.

  static DataControlClipboardImpl* self_of(void* data) { return static_cast<DataControlClipboardImpl*>(data); }

  static void on_data_offer(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = self_of(data);
    auto record = std::make_shared<Offer>();
    record->proxy = offer;
    self->offers_[offer] = record;
    wl_proxy_add_listener(offer, reinterpret_cast<void (**)(void)>(const_cast<OfferListener*>(&kOfferListener)), self);
  }

  static void on_offer_type(void* data, wl_proxy* offer, const char* mime_type) {
    auto* self = self_of(data);
    // Looked up, never taken from the proxy: a type may come for an offer that is no longer the selection.
    auto it = self->offers_.find(offer);
    if (it == self->offers_.end() || !mime_type) return;
    {
      std::lock_guard lock(self->mutex_);
      auto& types = it->second->types;
      if (std::find(types.begin(), types.end(), mime_type) == types.end()) types.emplace_back(mime_type);
    }
    self->changed_.notify_all();
  }

  static void on_selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = self_of(data);
    std::shared_ptr<Offer> next;
    if (offer) {
      auto it = self->offers_.find(offer);
      if (it != self->offers_.end()) next = it->second;
    }
    std::shared_ptr<Offer> previous;
    std::optional<KeptClipboard> put_back;
    {
      std::lock_guard lock(self->mutex_);
      previous = self->current_;
      const bool previous_own = self->current_own_;
      const OwnershipId ended = self->generation_++;
      // The selection went from content to none: its owner quit (or cleared it, which a
      // data-control client cannot tell apart). What was captured of a program's copy goes back.
      const bool gone = previous && !next && !previous_own;
      auto kept = self->keeper_.owner_changed(gone ? OwnerChange::OwnerGone : OwnerChange::NewOwner, ended);
      if (gone && kept) put_back = std::move(kept);
      self->current_ = next;
      if (next) next->named_at = steady_clock::now();
      self->current_own_ = next && self->awaiting_own_ != nullptr;
      if (self->current_own_) self->restoring_ = false;
      if (put_back) self->restoring_ = true;
    }
    self->changed_.notify_all();
    if (previous && previous != next && previous->proxy) self->destroy_offer(previous->proxy);
    if (put_back) self->put_back(*put_back);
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
    self->changed_.notify_all();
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
    self->transfers_.push_back({fd, std::move(content), 0, steady_clock::now() + self->options_.answer_timeout});
  }

  static void on_cancelled(void* data, wl_proxy* source) {
    auto* self = self_of(data);
    self->sources_.erase(source);
    if (self->awaiting_own_ == source) self->awaiting_own_ = nullptr;
    wl_proxy_marshal_flags(source, kSourceDestroy, nullptr, wl_proxy_get_version(source), WL_MARSHAL_FLAG_DESTROY);
  }

  // The selection's owner went away: what was captured from it is served by us in its place.
  void put_back(const KeptClipboard& content) {
    std::vector<Served> served;
    if (content.text) served = served_text(*content.text);
    if (content.png) served.push_back({kPngType, content.png});
    take_selection(std::move(served), true, [this](const VoidResult& taken) {
      KeptListener listener;
      {
        std::lock_guard lock(mutex_);
        restoring_ = false;
        listener = kept_listener_;
      }
      changed_.notify_all();
      if (listener) listener(taken);
    });
  }

  struct PendingSync {
    wl_callback* callback;
    std::function<void()>* then;
  };

  static constexpr DeviceListener kDeviceListener{on_data_offer, on_selection, on_finished, on_primary_selection};
  static constexpr SourceListener kSourceListener{on_send, on_cancelled};
  static constexpr OfferListener kOfferListener{on_offer_type};
  static constexpr wl_callback_listener kCallbackListener{on_sync_done};

  DataControlOptions options_;
  wl_display* display_;
  const Protocol& protocol_;
  int wake_fd_ = -1;
  std::thread thread_;

  // The event thread's own.
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* device_ = nullptr;
  std::map<wl_proxy*, std::shared_ptr<Offer>> offers_;
  std::map<wl_proxy*, Source> sources_;
  std::vector<Transfer> transfers_;
  std::vector<PendingSync> pending_syncs_;
  wl_proxy* awaiting_own_ = nullptr;  // a source of ours whose selection the compositor has not confirmed

  // Shared with the callers, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> commands_;
  std::shared_ptr<Offer> current_;
  bool current_own_ = false;
  OwnershipId generation_ = 1;
  OwnershipId watched_ = 1;
  bool restoring_ = false;
  bool broken_ = false;
  bool stopping_ = false;
  ContentKeeper keeper_;
  KeptListener kept_listener_;

  // The image reads' own.
  std::mutex image_mutex_;
  ImageRowSinkFactory row_sinks_;
  std::optional<Seen> seen_;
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
  wl_display* display = wl_display_connect(options.display.empty() ? nullptr : options.display.c_str());
  if (!display) return make_error("The Wayland compositor could not be reached");
  Globals globals;
  globals.display = display;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  if (wl_display_roundtrip(display) < 0) {
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return make_error(kLostText);
  }
  const Protocol* protocol = nullptr;
  for (const Protocol* p : options.prefer_ext ? std::array{&kExt, &kWlr} : std::array{&kWlr, &kExt})
    if (!protocol && globals.managers.count(p->manager_name)) protocol = p;
  if (!protocol || !globals.seat) {
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return make_error(!protocol ? "The compositor offers no data-control protocol" : "The compositor has no seat");
  }
  const auto [manager_name, manager_version] = globals.managers[protocol->manager_name];
  auto* manager = static_cast<wl_proxy*>(
      wl_registry_bind(registry, manager_name, protocol->manager, std::min(manager_version, protocol->max_version)));
  auto* seat = static_cast<wl_seat*>(wl_registry_bind(registry, *globals.seat, &wl_seat_interface, 1));
  // The registry's listener data is this function's: it hears nothing more.
  wl_proxy_set_user_data(reinterpret_cast<wl_proxy*>(registry), nullptr);
  auto clipboard = std::make_shared<DataControlClipboardImpl>(std::move(options), display, *protocol);
  if (auto started = clipboard->start(registry, seat, manager); !started) return started.failure();
  return std::shared_ptr<DataControlClipboard>(std::move(clipboard));
}

}  // namespace quillory::wayland
