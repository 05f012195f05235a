/*
 * Joins three parts into one clipboard: a reader for what other programs offer, a watch that waits
 * for a new owner, and a serving owner started when a write, a clear or a restore first needs it.
 * Text and image writes become lists of targets and go through offer(), while content the reader
 * hands back takes a similar path through restore(). owner_mutex_ guards the serving owner, which
 * owner_locked() creates or replaces.
 */
#include "shell/clipboard/x11_clipboard.hpp"

#include <atomic>
#include <mutex>

#include "shell/api/png.hpp"
#include "shell/clipboard/owner_watch.hpp"
#include "shell/clipboard/selection_owner.hpp"
#include "shell/clipboard/selection_reader.hpp"
#include "shell/clipboard/text_encoding.hpp"

namespace quillory {

namespace {

std::shared_ptr<const Bytes> bytes_of(std::string_view s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

class X11ClipboardImpl final : public X11Clipboard {
 public:
  explicit X11ClipboardImpl(X11ClipboardOptions options)
      : options_(options), reader_(options), watch_(options.display, options.selection) {
    // The callbacks hold a bare `this`. That works because the reader is a member, and the mutex
    // and the atomic make this object neither copyable nor movable.
    reader_.set_restorer(
        [this](const x11::KeptClipboard& content, std::uint32_t time) { return restore(content, time); });
    // Reads the atomic instead of owner_, so the check never waits behind a write that holds
    // owner_mutex_.
    reader_.set_own_window_check([this](xcb_window_t window) { return window == own_window_.load(); });
  }

  Result<std::string> read_text() override { return reader_.read_text(); }
  Result<ClipboardImage> read_image() override { return reader_.read_image(); }
  Result<ClipboardImageDigest> read_image_digest() override { return reader_.read_image_digest(); }
  Result<ClipboardImageFile> read_image_file() override { return reader_.read_image_file(); }
  void set_row_sinks(ImageRowSinkFactory factory) override { reader_.set_row_sinks(std::move(factory)); }
  OwnerWait wait_for_new_owner(std::chrono::steady_clock::time_point deadline) override {
    return watch_.wait(deadline);
  }

  VoidResult write_text(const std::string& text) override { return offer(text_targets(text)); }

  VoidResult write_image(const Bytes& png) override {
    // A refused header returns before the owner is touched, so whatever was offered before stays
    // in place.
    if (auto ok = check_png_header(png); !ok) return ok;
    return offer({{"image/png", "image/png", std::make_shared<const Bytes>(png)}});
  }

  VoidResult clear() override {
    std::lock_guard lock(owner_mutex_);
    auto owner = owner_locked();
    if (!owner) return make_error(owner.error());
    return (*owner)->clear();
  }

  VoidResult offer(std::vector<OfferedTarget> targets) override {
    std::lock_guard lock(owner_mutex_);
    auto owner = owner_locked();
    if (!owner) return make_error(owner.error());
    return (*owner)->offer(std::move(targets));
  }

  void set_kept_listener(KeptListener listener) override { kept_listener_ = std::move(listener); }

  Result<bool> hand_over_to_manager(std::chrono::milliseconds limit) override {
    // The lock is held for the whole hand-over, so a write from another thread waits until it
    // returns.
    std::lock_guard lock(owner_mutex_);
    // Nothing was ever written or put back: nothing of ours is on the clipboard.
    if (!owner_ || owner_->broken()) return false;
    return owner_->hand_over(limit);
  }

 private:
  static std::vector<OfferedTarget> text_targets(const std::string& text) {
    auto utf8 = bytes_of(x11::sanitize_utf8(text));
    // The three UTF-8 targets share one buffer. TEXT is answered with the type UTF8_STRING, and
    // only STRING needs its own Latin-1 bytes.
    return {{"UTF8_STRING", "UTF8_STRING", utf8},
            {"text/plain;charset=utf-8", "text/plain;charset=utf-8", utf8},
            {"TEXT", "UTF8_STRING", utf8},
            {"STRING", "STRING", bytes_of(x11::utf8_to_latin1(text))}};
  }

  // The clipboard's owner went away: what was captured from it goes back on the clipboard, served
  // by us, the way the clipboard of other systems outlives the program that copied.
  bool restore(const x11::KeptClipboard& content, std::uint32_t time) {
    std::vector<OfferedTarget> targets;
    // Text and picture go out in one offer: content with both gives five targets, four for the
    // text and one for the PNG.
    if (content.text) targets = text_targets(*content.text);
    if (content.png) targets.push_back({"image/png", "image/png", content.png});
    std::lock_guard lock(owner_mutex_);
    auto owner = owner_locked();
    if (!owner) return false;
    auto taken = (*owner)->offer(std::move(targets), time);
    // The listener hears of a failed offer too, but not of an owner that could not be started. It
    // runs with owner_mutex_ held, so it must not call a method that takes that lock.
    if (kept_listener_) kept_listener_(taken);
    return taken.ok();
  }

  // The serving thread starts with the first write and again after its connection was lost.
  Result<x11::SelectionOwner*> owner_locked() {
    if (!owner_ || owner_->broken()) {
      // Dropping the broken owner first leaves owner_ null if the start fails, so the next call
      // simply tries again.
      owner_.reset();
      auto started = x11::SelectionOwner::start(options_);
      if (!started) return make_error(started.error());
      owner_ = std::move(*started);
      own_window_ = owner_->window();
    }
    return owner_.get();
  }

  // Kept because owner_locked() needs the options again each time it starts an owner.
  X11ClipboardOptions options_;
  x11::SelectionReader reader_;
  x11::OwnerWatch watch_;
  std::mutex owner_mutex_;
  std::unique_ptr<x11::SelectionOwner> owner_;
  KeptListener kept_listener_;
  // Stays XCB_WINDOW_NONE until the first owner has started.
  std::atomic<xcb_window_t> own_window_{XCB_WINDOW_NONE};
};

}  // namespace

std::shared_ptr<X11Clipboard> make_x11_clipboard(X11ClipboardOptions options) {
  return std::make_shared<X11ClipboardImpl>(std::move(options));
}

}  // namespace quillory
