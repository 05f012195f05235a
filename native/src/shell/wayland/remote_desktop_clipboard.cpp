#include "shell/wayland/remote_desktop_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/api/png.hpp"
#include "shell/clipboard/kept_content.hpp"
#include "shell/clipboard/text_encoding.hpp"
#include "shell/clipboard/x11_clipboard.hpp"
#include "shell/wayland/answer_pipe.hpp"
#include "shell/wayland/clipboard_common.hpp"
#include "shell/wayland/offer_types.hpp"

namespace quillory::wayland {

namespace {

using std::chrono::steady_clock;
using x11::ContentKeeper;
using x11::KeptClipboard;
using x11::OwnerChange;
using x11::OwnershipId;
using SteadyTime = steady_clock::time_point;

constexpr const char* kClosedText = "GNOME's remote-desktop session ended";

Error empty_error() { return make_error(kClipboardEmptyText, ErrorCode::ClipboardEmpty); }
Error no_format_error() { return make_error(kClipboardNoFormatText, ErrorCode::NoFormat); }
Error secret_error() { return make_error(kClipboardSecretText, ErrorCode::Secret); }

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

using Served = std::map<std::string, std::shared_ptr<const Bytes>>;

// Writes `data` into the reader's pipe, each piece within `limit`; answers whether all of it went.
bool write_all(int fd, const Bytes& data, std::chrono::milliseconds limit) {
  // A reader that closes its pipe early must not end the program: writes answer EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::size_t offset = 0;
  while (offset < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    const ssize_t n = ::write(fd, data.data() + offset, std::min<std::size_t>(data.size() - offset, 1u << 20));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

class RemoteDesktopClipboard final : public ClipboardService,
                                     public ConnectionBound,
                                     public std::enable_shared_from_this<RemoteDesktopClipboard> {
 public:
  RemoteDesktopClipboard(std::shared_ptr<RemoteDesktopSession> session, DataControlOptions options)
      : session_(std::move(session)), options_(std::move(options)) {}

  VoidResult start() {
    std::weak_ptr<RemoteDesktopClipboard> weak = weak_from_this();
    RemoteDesktopSession::ClipboardListener listener;
    listener.owner_changed = [weak](std::vector<std::string> types, bool own) {
      if (auto self = weak.lock()) self->on_owner_changed(std::move(types), own);
    };
    listener.transfer = [weak](const std::string& mime, std::uint32_t serial) {
      if (auto self = weak.lock()) self->on_transfer(mime, serial);
    };
    listener.closed = [weak] {
      if (auto self = weak.lock()) self->on_closed();
    };
    session_->set_clipboard_listener(std::move(listener));
    return session_->enable_clipboard();
  }

  // ---- reads ----

  Result<std::string> read_text() override {
    auto snap = snapshot();
    if (!snap) return snap.failure();
    if (secret(snap->types)) {
      keep(*snap, [](ContentKeeper& k, OwnershipId id) { k.secret(id); });
      return secret_error();
    }
    auto type = choose_text_type(snap->types);
    if (!type) {
      keep(*snap, [](ContentKeeper& k, OwnershipId id) { k.missed_text(id); });
      return snap->types.empty() ? empty_error() : no_format_error();
    }
    auto bytes = receive(*snap, type->mime, false);
    if (!bytes) return bytes.failure();
    std::string text =
        decode_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), type->form);
    keep(*snap, [&text](ContentKeeper& k, OwnershipId id) { k.read_text(id, text); });
    return text;
  }

  Result<ClipboardImageDigest> read_image_digest() override {
    std::lock_guard image_lock(image_mutex_);
    auto snap = snapshot();
    if (!snap) return snap.failure();
    // Nobody took the clipboard since its image was read: the same image, without a transfer.
    if (seen_ && seen_->generation == snap->generation) return seen_->digest;
    auto file = read_file(*snap);
    if (!file) return file.failure();
    return file->digest;
  }

  Result<ClipboardImageFile> read_image_file() override {
    std::lock_guard image_lock(image_mutex_);
    auto snap = snapshot();
    if (!snap) return snap.failure();
    return read_file(*snap);
  }

  Result<ClipboardImage> read_image() override {
    auto file = read_image_file();
    if (!file) return file.failure();
    return std::move(file->image);
  }

  OwnerWait wait_for_new_owner(SteadyTime deadline) override {
    std::unique_lock lock(mutex_);
    return await_new_owner(lock, changed_, deadline, generation_, watched_, closed_);
  }

  // ---- writes ----

  VoidResult write_text(const std::string& text) override {
    Served served;
    for (auto& [type, data] : served_text(x11::sanitize_utf8(text))) served[type] = std::move(data);
    return take(std::move(served), own_text_types());
  }

  VoidResult write_image(const Bytes& png) override {
    if (auto ok = check_png_header(png); !ok) return ok;
    Served served{{kPngType, std::make_shared<const Bytes>(png)}};
    return take(std::move(served), {kPngType});
  }

  void set_kept_listener(KeptListener listener) override {
    std::lock_guard lock(mutex_);
    kept_listener_ = std::move(listener);
  }

  VoidResult clear() override {
    // mutter empties the clipboard when the session that owns it lets go: the session takes it
    // with nothing to serve first.
    if (auto taken = take({}, {own_text_types().front()}); !taken) return taken;
    if (auto unset = session_->unset_selection(); !unset)
      return make_error("Clearing the clipboard failed: " + unset.error());
    return {};
  }

 private:
  struct Snapshot {
    std::vector<std::string> types;
    bool own = false;
    std::uint64_t generation = 0;
  };
  struct Seen {
    std::uint64_t generation = 0;
    ClipboardImageDigest digest;
  };

  // The clipboard as the last signal named it; while content is being put back, what comes of it
  // (a read then finds it, not an empty clipboard).
  Result<Snapshot> snapshot() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, options_.answer_timeout, [this] { return closed_ || !restoring_; });
    if (closed_) return make_error(kClosedText);
    return Snapshot{types_, own_, generation_};
  }

  // Hands what a read found to the keeper, unless the clipboard changed meanwhile or is our own.
  template <class Keep>
  void keep(const Snapshot& snap, Keep k) {
    std::lock_guard lock(mutex_);
    if (snap.own || generation_ != snap.generation) return;
    k(keeper_, snap.generation);
  }

  bool secret(const std::vector<std::string>& types) const {
    return marked_secret(types) ||
           (!types.empty() && options_.marked_secret_elsewhere && options_.marked_secret_elsewhere(types));
  }

  Result<Bytes> receive(const Snapshot& snap, const std::string& mime, bool large) {
    if (snap.own) {
      // Our own write, which mutter does not read to its own session: what we serve.
      std::lock_guard lock(mutex_);
      auto it = served_.find(mime);
      if (it == served_.end()) return no_format_error();
      return *it->second;
    }
    // mutter reads one selection at a time for a session.
    std::lock_guard one_read(read_mutex_);
    const SteadyTime deadline = steady_clock::now() + options_.transfer_timeout;
    auto fd = session_->selection_read(mime);
    if (!fd) {
      // The owner left before the read: the clipboard is empty.
      if (fd.error().find("No selection owner") != std::string::npos) return empty_error();
      return make_error("Reading the clipboard failed: " + fd.error());
    }
    FdGuard guard{*fd};
    return read_answer(guard.fd, {options_.answer_timeout, options_.transfer_timeout, options_.max_bytes}, deadline,
                       large);
  }

  Result<ClipboardImageFile> read_file(const Snapshot& snap) {
    if (secret(snap.types)) {
      keep(snap, [](ContentKeeper& k, OwnershipId id) { k.secret(id); });
      return secret_error();
    }
    auto type = png_type(snap.types);
    if (!type) {
      keep(snap, [](ContentKeeper& k, OwnershipId id) { k.missed_image(id); });
      return snap.types.empty() ? empty_error() : no_format_error();
    }
    auto png = receive(snap, *type, true);
    if (!png) return png.failure();
    if (png->empty()) return no_format_error();
    auto image = decode_png_rgba(png->data(), png->size());
    if (!image) return image.failure();
    auto kept = std::make_shared<const Bytes>(*png);
    keep(snap, [&](ContentKeeper& k, OwnershipId id) { k.read_image(id, kept, image->width, image->height); });
    ClipboardImageFile file;
    file.digest = digest_of_pixels(image->rgba);
    file.image = std::move(*image);
    file.png = std::move(*png);
    seen_ = Seen{snap.generation, file.digest};
    return file;
  }

  VoidResult take(Served served, const std::vector<std::string>& types) {
    std::uint64_t before;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return make_error(kClosedText);
      // Served from now on: a reader may ask before mutter's word that we own the clipboard.
      pending_ = std::move(served);
      before = generation_;
    }
    if (auto set = session_->set_selection(types); !set)
      return make_error("Writing the clipboard failed: " + set.error());
    // mutter names the new owner to every session, ours too: the write holds once it named us.
    std::unique_lock lock(mutex_);
    const bool named =
        changed_.wait_for(lock, options_.answer_timeout, [&] { return closed_ || generation_ != before; });
    if (closed_) return make_error(kClosedText);
    if (!named)
      return make_error("GNOME did not confirm the clipboard write within " +
                        std::to_string(options_.answer_timeout.count()) + " ms");
    if (!own_) return make_error("GNOME gave the clipboard to another program at once");
    return {};
  }

  // ---- the session's thread ----

  void on_owner_changed(std::vector<std::string> types, bool own) {
    std::optional<KeptClipboard> put_back;
    {
      std::lock_guard lock(mutex_);
      // From content to none: its owner quit (or emptied it, which mutter does not tell apart).
      // What was captured of another program's copy goes back.
      const bool gone = !types_.empty() && types.empty() && !own_;
      auto kept = keeper_.owner_changed(gone ? OwnerChange::OwnerGone : OwnerChange::NewOwner, generation_);
      if (gone && kept) {
        put_back = std::move(kept);
        restoring_ = true;
      }
      if (own) {
        if (pending_) served_ = std::move(*pending_);
        pending_.reset();
      } else {
        served_.clear();
      }
      types_ = std::move(types);
      own_ = own;
      ++generation_;
    }
    changed_.notify_all();
    // Off the session's thread, whose signal says the put-back took.
    if (put_back)
      std::thread([self = shared_from_this(), content = std::move(*put_back)] { self->restore(content); }).detach();
  }

  void restore(const KeptClipboard& content) {
    Served served;
    std::vector<std::string> types;
    if (content.text) {
      for (auto& [type, data] : served_text(*content.text)) {
        served[type] = std::move(data);
        types.push_back(type);
      }
    }
    if (content.png) {
      served[kPngType] = content.png;
      types.push_back(kPngType);
    }
    const VoidResult taken = take(std::move(served), types);
    KeptListener listener;
    {
      std::lock_guard lock(mutex_);
      restoring_ = false;
      listener = kept_listener_;
    }
    changed_.notify_all();
    if (listener) listener(taken);
  }

  void on_transfer(const std::string& mime, std::uint32_t serial) {
    std::shared_ptr<const Bytes> data;
    {
      std::lock_guard lock(mutex_);
      const Served* from = pending_ ? &*pending_ : &served_;
      if (auto it = from->find(mime); it != from->end()) data = it->second;
    }
    auto session = session_;
    if (!data) {
      session->selection_write_done(serial, false);
      return;
    }
    // Off the session's thread: a slow reader holds up no other signal.
    std::thread([session, data, serial, limit = options_.answer_timeout] {
      auto fd = session->selection_write(serial);
      if (!fd) return;
      bool ok;
      {
        FdGuard guard{*fd};
        ok = write_all(guard.fd, *data, limit);
      }
      session->selection_write_done(serial, ok);
    }).detach();
  }

  bool connection_lost() override {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  void on_closed() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  std::shared_ptr<RemoteDesktopSession> session_;
  DataControlOptions options_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> types_;
  bool own_ = false;
  std::uint64_t generation_ = 1;
  std::uint64_t watched_ = 1;
  bool closed_ = false;
  bool restoring_ = false;
  ContentKeeper keeper_;
  KeptListener kept_listener_;
  Served served_;
  std::optional<Served> pending_;

  std::mutex read_mutex_;
  std::mutex image_mutex_;
  std::optional<Seen> seen_;
};

}  // namespace

Result<std::shared_ptr<ClipboardService>> make_remote_desktop_clipboard(std::shared_ptr<RemoteDesktopSession> session,
                                                                        DataControlOptions options) {
  auto clipboard = std::make_shared<RemoteDesktopClipboard>(std::move(session), std::move(options));
  if (auto started = clipboard->start(); !started) return started.failure();
  return std::shared_ptr<ClipboardService>(std::move(clipboard));
}

}  // namespace quillory::wayland
