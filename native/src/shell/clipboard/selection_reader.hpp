#pragma once
// Reads the selection on its own connection: TARGETS, then the chosen target, INCR included,
// each step bounded by the options' time limits.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/clipboard/kept_content.hpp"
#include "shell/clipboard/x11_clipboard.hpp"
#include "shell/clipboard/xcb_connection.hpp"

namespace quillory::x11 {

class SelectionReader {
 public:
  explicit SelectionReader(X11ClipboardOptions options) : options_(std::move(options)) {}
  ~SelectionReader();

  Result<std::string> read_text();
  Result<ClipboardImage> read_image();
  Result<ClipboardImageDigest> read_image_digest();
  Result<ClipboardImageFile> read_image_file();
  void set_row_sinks(ImageRowSinkFactory factory);

  // Puts content back on the clipboard, taking the selection at the server time given (the moment
  // its owner went away: a program that took it since keeps it). Called with the reader's lock
  // held, from the read that learnt of the loss; answers whether the selection was taken.
  using Restorer = std::function<bool(const KeptClipboard& content, std::uint32_t server_time)>;
  // Without one, nothing is kept.
  void set_restorer(Restorer restorer);
  // Whether a window is the program's own selection owner: what it serves itself is not kept again.
  void set_own_window_check(std::function<bool(xcb_window_t)> is_own);
  // Whether the selection's owner lists the password managers' mark (kSecretHintTarget) among its
  // targets and could be the source of a copy offered as `types` elsewhere (XWayland's bridge to
  // Wayland): it serves each of them, under its name or its X11 one. False without an owner or an
  // answer.
  bool owner_marks_secret(const std::vector<std::string>& types);

  // How long the pixels of a changed image wait for the read_image() that follows the change.
  static constexpr std::chrono::seconds kKeptPixelsLifetime{10};
  // Even with no owner change reported, an image is read again this often: an owner may change
  // what it serves without taking the selection anew.
  static constexpr std::chrono::seconds kRecheckInterval{60};
  // A longer TARGETS list is not taken: the owner counts as one that lists none. Real owners
  // offer a few dozen; reading and searching a million would keep the X server and this reader busy.
  static constexpr std::size_t kMaxTargets = 4096;

 private:
  // What an owner's TARGETS list offers, taken in one pass over it: of the atoms, only those the
  // reader asks about are kept.
  struct Targets {
    bool known = false;    // false: the owner would not list them (or listed too many)
    bool content = false;  // lists anything beyond the targets that describe the selection itself
    std::vector<xcb_atom_t> atoms;
    bool has(xcb_atom_t a) const;
  };
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    Bytes bytes;
    std::size_t size = 0;  // of the value read (also when it went to a sink)
  };
  // One period of ownership of the selection: the owner's window and the time it took the
  // selection (its TIMESTAMP answer). Owners take the selection anew for new content.
  struct Ownership {
    xcb_window_t owner = XCB_WINDOW_NONE;
    std::uint32_t since = 0;
    bool operator==(const Ownership&) const = default;
  };
  using Hash = std::array<std::uint8_t, 32>;
  // What a decode leaves: the digest and the row sink's work, never the pixels themselves.
  struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ClipboardImageDigest digest;
    std::shared_ptr<ImageRowSink> rows;
  };
  // A decoded image waiting for the read that follows its change, with the file it came from.
  struct KeptImage {
    Decoded decoded;
    Bytes png;
  };
  // The last image this reader decoded. A poll that finds the same PNG again needs no decode;
  // the page's read after a change takes what the poll's decode left instead of reading again.
  struct SeenImage {
    Hash png_hash{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Hash head_hash{};  // of the file's first kHeadBytes
    ClipboardImageDigest digest;
    std::optional<Ownership> ownership;  // known when the owner answered TIMESTAMP before and after
    std::optional<KeptImage> kept;
    SteadyTime decoded_at{};
    SteadyTime checked_at{};          // the last read that found this file
    std::uint64_t owner_changes = 0;  // owner_changes_ when the read began
  };
  struct PngRead {
    Bytes png;
    std::optional<Ownership> ownership;
  };
  // A file read and, unless it began as the one seen last, decoded while it arrived.
  struct StreamedRead {
    PngRead read;
    Hash png_hash{};
    Hash head_hash{};
    std::optional<Decoded> decoded;
  };
  // Called with everything a transfer has received so far, after each piece.
  using Progress = std::function<void(const Bytes& so_far)>;

 public:
  // A file whose first this many bytes are those of the image seen last is most likely the same
  // file again (an owner taking the selection anew, the periodic check): it is only hashed while
  // it arrives, and decoded afterwards only if it differs after all.
  static constexpr std::size_t kHeadBytes = 64u << 10;

 private:
  class ImageStream;

  // A change of the selection's owner the server reported, not yet taken into account.
  struct PendingChange {
    OwnerChange change;
    std::uint32_t time;
  };

  VoidResult ensure_connection();
  // One read of the owner's content under the ownership current at its start; `keep` hands what
  // it found to the keeper unless another owner took the selection meanwhile. A read that found no
  // owner because its owner had just gone away runs again once its content is back.
  template <class T, class Read, class Keep>
  Result<T> read_owned(Read read, Keep keep);
  Result<std::string> read_text_locked();
  Result<ClipboardImageDigest> read_image_digest_locked();
  // Moves the owner changes xcb has already queued to the pending ones.
  void take_queued_changes();
  // Takes the pending owner changes in order; answers whether content was put back.
  bool settle_owner_changes();
  bool marked_secret(const Targets& t);
  template <class T>
  Result<T> read_image_owned(std::function<Result<T>()> read);
  void keep_image(OwnershipId ownership, ErrorCode failure, bool ok);
  // The owner's window, or an error; kClipboardEmptyText when nobody owns the selection.
  Result<xcb_window_t> owner_window();
  // The current ownership, when the owner lists TIMESTAMP among its targets and answers it.
  std::optional<Ownership> ownership(const Targets& t, SteadyTime deadline);
  // The owner's targets when it may have an image; the read's error text otherwise.
  Result<Targets> image_targets(SteadyTime deadline);
  // The owner's PNG file, and the ownership it was read under when that stayed the same.
  Result<PngRead> read_png(const Targets& t, SteadyTime deadline, const Progress* progress);
  Result<StreamedRead> read_and_decode(const Targets& t, SteadyTime deadline);
  Result<Decoded> decode(const Bytes& png) const;
  // The decode of a read, made now if the transfer did not make it.
  Result<Decoded> decoded_of(StreamedRead& read) const;
  void drop_expired_pixels();
  // Counts the selection-owner changes the server reported (XFixes) and drops other stale events.
  void drain_events();
  bool note_owner_change(const xcb_generic_event_t* ev);
  XcbEvent next_event(SteadyTime deadline, XcbConnection::Wait& why);
  // Whether the image last read is still on the clipboard as far as the server tells.
  bool seen_unchanged() const;
  // The image file with its pixels: those a poll kept when the selection is unchanged, else read.
  Result<ClipboardImageFile> take_or_read_file();
  void watch_owner_changes();
  void renew_window();
  Result<Targets> targets(SteadyTime deadline);
  bool offers_content(const Targets& t) const { return t.content; }
  // The owner's answer for `target`, INCR transfers followed to their end.
  // A value over `max_bytes` (0: the options' limit) is refused and sets over_limit_.
  Result<Property> convert(xcb_atom_t target, SteadyTime deadline, const Progress* progress = nullptr,
                           std::size_t max_bytes = 0);
  // The property's value, appended to `sink` instead of `bytes` when one is given.
  Result<Property> read_property(bool remove, std::size_t max_bytes, Bytes* sink = nullptr);
  Result<Property> receive_incr(std::size_t lower_bound, std::size_t max_bytes, xcb_atom_t type, SteadyTime deadline,
                                const Progress* progress);
  SteadyTime answer_deadline(SteadyTime total) const;
  std::string timeout_text() const;

  X11ClipboardOptions options_;
  std::mutex mutex_;
  std::unique_ptr<XcbConnection> conn_;
  xcb_window_t window_ = 0;
  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE;
  std::optional<SeenImage> seen_;
  ImageRowSinkFactory row_sinks_;
  // With XFixes the server reports every change of the selection's owner (a new copy takes the
  // selection anew), so an unchanged image needs no transfer at all.
  bool xfixes_ = false;
  std::uint8_t xfixes_notify_ = 0;
  std::uint64_t owner_changes_ = 0;
  std::vector<PendingChange> pending_;
  ContentKeeper keeper_;
  Restorer restorer_;
  std::function<bool(xcb_window_t)> is_own_;
  bool over_limit_ = false;  // the last value refused for its size
  // The owner a read found, when it asked.
  xcb_window_t read_owner_ = XCB_WINDOW_NONE;
  // The file an image read transferred, for the keeper.
  struct FoundImage {
    std::shared_ptr<const Bytes> png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::optional<FoundImage> found_;
};

}  // namespace quillory::x11
