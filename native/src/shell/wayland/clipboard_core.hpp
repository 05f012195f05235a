#pragma once
// The Wayland clipboard's core, whatever protocol reaches the selection: the current offer and
// its generation, the reads (text, and images with their digests and the pixels kept for the read
// that follows), the copy kept of a program's content and put back when it quits, and the wait for
// a new owner. Each protocol is a small transport under it: it names the offers, answers reads
// with the owner's pipe and makes the program's writes the selection.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/api/clipboard.hpp"
#include "shell/clipboard/kept_content.hpp"
#include "shell/clipboard/reconnecting_clipboard.hpp"
#include "shell/wayland/clipboard_common.hpp"

namespace quillory::wayland {

struct WaylandClipboardOptions {
  std::string display;                                // empty: $WAYLAND_DISPLAY
  std::chrono::milliseconds answer_timeout{2000};     // each piece of an owner's answer
  std::chrono::milliseconds transfer_timeout{10000};  // one whole read
  std::size_t max_bytes = 64u << 20;                  // larger content is refused, not read
  // Whether the ext-data-control-v1 manager is used where the compositor offers both (tests
  // turn it off to reach the wlr one).
  bool prefer_ext = true;
  // Asked at each read when the offer (of these types) carries no secret mark: whether the copy is
  // marked secret all the same. The X11 programs behind XWayland mark theirs with an X11 target
  // that the bridge of wlroots compositors does not pass on as a type, so the X11 side is asked.
  std::function<bool(const std::vector<std::string>& types)> marked_secret_elsewhere;
};

// The errors of a read that finds nothing, or nothing of a kind the program reads.
Error empty_error();
Error no_format_error();

// One owner's offer of the selection. Its types may come after it is named (KWin sends some late):
// they are read and added under the core's lock.
struct Offer {
  virtual ~Offer() = default;
  std::vector<std::string> types;
  std::chrono::steady_clock::time_point named_at{};
};

// What a read starts from: the selection as the transport last named it.
struct Selection {
  std::shared_ptr<Offer> offer;  // none: the clipboard is empty
  std::vector<std::string> types;
  x11::OwnershipId generation = 0;
  bool own = false;  // one of the program's writes
};

// What a protocol does for the core. Called on the readers' and writers' threads, never under the
// core's lock.
class ClipboardTransport {
 public:
  using Done = std::function<void(const VoidResult&)>;
  virtual ~ClipboardTransport() = default;
  // The owner's answer in `mime`, read with read_answer's limits until `deadline`.
  virtual Result<Bytes> receive(const Selection& selection, const std::string& mime,
                                std::chrono::steady_clock::time_point deadline, bool large) = 0;
  // Makes `served` the selection; holds once the compositor has named it ours.
  virtual VoidResult take(std::vector<ServedType> served) = 0;
  // As take, for content put back after its owner quit: called from the transport's own events,
  // so it answers `done` once it is known.
  virtual void put_back(std::vector<ServedType> served, Done done) = 0;
  virtual VoidResult clear_selection() = 0;
};

class WaylandClipboard : public ClipboardService, public ConnectionBound {
 public:
  Result<std::string> read_text() final;
  Result<ClipboardImageDigest> read_image_digest() final;
  Result<ClipboardImageFile> read_image_file() final;
  Result<ClipboardImage> read_image() final;
  OwnerWait wait_for_new_owner(std::chrono::steady_clock::time_point deadline) final;
  VoidResult write_text(const std::string& text) final;
  VoidResult write_image(const Bytes& png) final;
  VoidResult clear() final;
  void set_kept_listener(KeptListener listener) final;
  bool connection_lost() final;
  // A decoded image's rows go to a sink from `factory` (see make_system_clipboard).
  void set_row_sinks(ImageRowSinkFactory factory);

 protected:
  // `transport` is the derived class's and outlives the core's calls; `ended_text` is the error of
  // a read or write once the connection has ended.
  WaylandClipboard(ClipboardTransport& transport, WaylandClipboardOptions options, const char* ended_text);
  ~WaylandClipboard() override;

  const WaylandClipboardOptions& options() const { return options_; }

  // From the transport's events. The selection is now `next` (ours when `own`); answers the offer
  // it replaced.
  std::shared_ptr<Offer> selection_changed(std::shared_ptr<Offer> next, bool own);
  void add_type(Offer& offer, const char* mime);
  // The connection ended: reads and writes fail, and the new-owner wait sleeps out its time.
  void end();
  bool ended();

  // For a transport whose writes hold once it hears of them: the generation now, and a wait of up
  // to `limit` for the next one.
  struct Named {
    bool ended = false;
    bool changed = false;
    bool own = false;
  };
  x11::OwnershipId generation();
  Named wait_for_change(x11::OwnershipId since, std::chrono::milliseconds limit);

 private:
  struct Images;
  Result<Selection> snapshot();
  bool secret(const std::vector<std::string>& types) const;
  bool changed_since(const Selection& selection);
  template <class Keep>
  void keep(const Selection& selection, Keep k);
  void keep_image(const Selection& selection, std::shared_ptr<const Bytes> png, std::uint32_t w, std::uint32_t h);
  Result<Bytes> read_png(const Selection& selection, std::chrono::steady_clock::time_point deadline);
  bool read_image_again(int attempt, ErrorCode code, const Selection& selection);
  template <class T, class FromSeen, class FromPng>
  Result<T> read_image_as(FromSeen from_seen, FromPng from_png);
  void restore(const x11::KeptClipboard& content);

  ClipboardTransport& transport_;
  const WaylandClipboardOptions options_;
  const char* ended_text_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<Offer> current_;
  bool current_own_ = false;
  x11::OwnershipId generation_ = 1;
  x11::OwnershipId watched_ = 1;
  bool restoring_ = false;
  bool ended_ = false;
  x11::ContentKeeper keeper_;
  KeptListener kept_listener_;

  // The image reads' own, under their own lock.
  std::unique_ptr<Images> images_;
};

}  // namespace quillory::wayland
