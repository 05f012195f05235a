#include "shell/wayland/remote_desktop_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/wayland/answer_pipe.hpp"
#include "shell/wayland/clipboard_core.hpp"
#include "shell/wayland/offer_types.hpp"

namespace quillory::wayland {

namespace {

using std::chrono::steady_clock;
using SteadyTime = steady_clock::time_point;

constexpr const char* kClosedText = "GNOME's remote-desktop session ended";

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

// The transport comes first among the bases: the core is handed it while it is being made.
class RemoteDesktopClipboard final : private ClipboardTransport,
                                     public WaylandClipboard,
                                     public std::enable_shared_from_this<RemoteDesktopClipboard> {
 public:
  RemoteDesktopClipboard(std::shared_ptr<RemoteDesktopSession> session, DataControlOptions options)
      : WaylandClipboard(*this, std::move(options), kClosedText), session_(std::move(session)) {}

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
      if (auto self = weak.lock()) self->end();
    };
    session_->set_clipboard_listener(std::move(listener));
    return session_->enable_clipboard();
  }

 private:
  // ---- the transport ----

  Result<Bytes> receive(const Selection& selection, const std::string& mime, SteadyTime, bool large) override {
    if (selection.own) {
      // Our own write, which mutter does not read to its own session: what we serve.
      std::lock_guard lock(mutex_);
      auto it = served_.find(mime);
      if (it == served_.end()) return no_format_error();
      return *it->second;
    }
    // mutter reads one selection at a time for a session; the time of a read starts once it is its turn.
    std::lock_guard one_read(read_mutex_);
    const SteadyTime deadline = steady_clock::now() + options().transfer_timeout;
    auto fd = session_->selection_read(mime);
    if (!fd) {
      // The owner left before the read: the clipboard is empty.
      if (fd.error().find("No selection owner") != std::string::npos) return empty_error();
      return make_error("Reading the clipboard failed: " + fd.error());
    }
    FdGuard guard{*fd};
    const auto& o = options();
    return read_answer(guard.fd, {o.answer_timeout, o.transfer_timeout, o.max_bytes}, deadline, large);
  }

  VoidResult take(std::vector<ServedType> served) override {
    Served by_type;
    std::vector<std::string> types;
    for (auto& [type, data] : served) {
      types.push_back(type);
      by_type[type] = std::move(data);
    }
    return take(std::move(by_type), types);
  }

  // Off the session's thread, whose signal says the put-back took.
  void put_back(std::vector<ServedType> served, Done done) override {
    std::thread([self = shared_from_this(), served = std::move(served), done = std::move(done)]() mutable {
      done(self->take(std::move(served)));
    }).detach();
  }

  VoidResult clear_selection() override {
    // mutter empties the clipboard when the session that owns it lets go: the session takes it
    // with nothing to serve first.
    if (auto taken = take(Served{}, {own_text_types().front()}); !taken) return taken;
    if (auto unset = session_->unset_selection(); !unset)
      return make_error("Clearing the clipboard failed: " + unset.error());
    return {};
  }

  VoidResult take(Served served, const std::vector<std::string>& types) {
    if (ended()) return make_error(kClosedText);
    {
      // Served from now on: a reader may ask before mutter's word that we own the clipboard.
      std::lock_guard lock(mutex_);
      pending_ = std::move(served);
    }
    const auto before = generation();
    if (auto set = session_->set_selection(types); !set)
      return make_error("Writing the clipboard failed: " + set.error());
    // mutter names the new owner to every session, ours too: the write holds once it named us.
    const auto limit = options().answer_timeout;
    const Named named = wait_for_change(before, limit);
    if (named.ended) return make_error(kClosedText);
    if (!named.changed)
      return make_error("GNOME did not confirm the clipboard write within " + std::to_string(limit.count()) + " ms");
    if (!named.own) return make_error("GNOME gave the clipboard to another program at once");
    return {};
  }

  // ---- the session's thread ----

  void on_owner_changed(std::vector<std::string> types, bool own) {
    {
      std::lock_guard lock(mutex_);
      if (own) {
        if (pending_) served_ = std::move(*pending_);
        pending_.reset();
      } else {
        served_.clear();
      }
    }
    std::shared_ptr<Offer> next;
    if (!types.empty()) {
      next = std::make_shared<Offer>();
      next->types = std::move(types);
    }
    selection_changed(std::move(next), own);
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
    std::thread([session, data, serial, limit = options().answer_timeout] {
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

  std::shared_ptr<RemoteDesktopSession> session_;

  // What the program serves, under mutex_: the content of its write that mutter has named the
  // owner, and the one of a write it has not named yet.
  std::mutex mutex_;
  Served served_;
  std::optional<Served> pending_;
  std::mutex read_mutex_;
};

}  // namespace

Result<std::shared_ptr<ClipboardService>> make_remote_desktop_clipboard(std::shared_ptr<RemoteDesktopSession> session,
                                                                        DataControlOptions options) {
  auto clipboard = std::make_shared<RemoteDesktopClipboard>(std::move(session), std::move(options));
  if (auto started = clipboard->start(); !started) return started.failure();
  return std::shared_ptr<ClipboardService>(std::move(clipboard));
}

}  // namespace quillory::wayland
