#include "shell/clipboard/reconnecting_clipboard.hpp"

#include <thread>
#include <utility>

namespace quillory {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool lost(ClipboardService& clipboard) {
  auto* bound = dynamic_cast<ConnectionBound*>(&clipboard);
  return bound && bound->connection_lost();
}

class ReconnectingClipboard final : public ClipboardService {
 public:
  ReconnectingClipboard(std::shared_ptr<ClipboardService> first, ReconnectingClipboardOptions options)
      : options_(std::move(options)), current_(std::move(first)) {}

  Result<std::string> read_text() override { return use()->read_text(); }
  Result<ClipboardImage> read_image() override { return use()->read_image(); }
  Result<ClipboardImageDigest> read_image_digest() override { return use()->read_image_digest(); }
  Result<ClipboardImageFile> read_image_file() override { return use()->read_image_file(); }

  OwnerWait wait_for_new_owner(SteadyClock::time_point deadline) override {
    auto clipboard = use();
    {
      // What was copied while the connection was down is read at once.
      std::lock_guard lock(mutex_);
      if (std::exchange(unseen_, false)) return OwnerWait::Changed;
    }
    return clipboard->wait_for_new_owner(deadline);
  }

  VoidResult write_text(const std::string& text) override { return use()->write_text(text); }
  VoidResult write_image(const Bytes& png) override { return use()->write_image(png); }
  VoidResult clear() override { return use()->clear(); }
  Result<bool> hand_over_to_manager(std::chrono::milliseconds limit) override {
    std::shared_ptr<ClipboardService> clipboard;
    {
      std::lock_guard lock(mutex_);
      clipboard = current_;
    }
    // At the exit: a lost connection serves nothing that could be handed over.
    if (lost(*clipboard)) return false;
    return clipboard->hand_over_to_manager(limit);
  }
  void set_kept_listener(KeptListener listener) override {
    std::shared_ptr<ClipboardService> clipboard;
    {
      std::lock_guard lock(mutex_);
      kept_listener_ = listener;
      clipboard = current_;
    }
    clipboard->set_kept_listener(std::move(listener));
  }

 private:
  // The clipboard to use now: a new one in place of a lost one where it can be opened.
  std::shared_ptr<ClipboardService> use() {
    std::unique_lock lock(mutex_);
    if (!options_.connect || !lost(*current_)) return current_;
    const auto now = SteadyClock::now();
    if (tried_ && now - last_try_ < options_.retry_every) return current_;
    tried_ = true;
    last_try_ = now;
    // Opened outside the lock: a connect takes a round trip or a D-Bus call, and other users keep
    // answering the lost connection's error meanwhile.
    lock.unlock();
    auto opened = options_.connect();
    lock.lock();
    if (!opened) {
      if (options_.on_reconnect) options_.on_reconnect(opened.failure());
      return current_;
    }
    if (kept_listener_) (*opened)->set_kept_listener(kept_listener_);
    // The lost one goes when its last user lets go of it.
    current_ = std::move(*opened);
    unseen_ = true;
    if (options_.on_reconnect) options_.on_reconnect(VoidResult{});
    return current_;
  }

  ReconnectingClipboardOptions options_;
  std::mutex mutex_;
  std::shared_ptr<ClipboardService> current_;
  KeptListener kept_listener_;
  bool tried_ = false;
  SteadyClock::time_point last_try_{};
  bool unseen_ = false;
};

}  // namespace

std::shared_ptr<ClipboardService> make_reconnecting_clipboard(std::shared_ptr<ClipboardService> first,
                                                              ReconnectingClipboardOptions options) {
  return std::make_shared<ReconnectingClipboard>(std::move(first), std::move(options));
}

}  // namespace quillory
