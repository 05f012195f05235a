#include "shell/wayland/clipboard_core.hpp"

#include <algorithm>
#include <array>

#include "blake3.h"
#include "common/freed_memory.hpp"
#include "shell/api/png.hpp"
#include "shell/clipboard/pixel_rows.hpp"
#include "shell/clipboard/text_encoding.hpp"
#include "shell/clipboard/x11_clipboard.hpp"
#include "shell/wayland/offer_types.hpp"

namespace quillory::wayland {

namespace {

using std::chrono::steady_clock;
using SteadyTime = steady_clock::time_point;
using Hash = std::array<std::uint8_t, 32>;
using x11::ContentKeeper;
using x11::KeptClipboard;
using x11::OwnerChange;
using x11::OwnershipId;

// How long a read waits for the types of a selection the compositor names before its types.
constexpr std::chrono::milliseconds kLateTypesWait{1000};
// How long the pixels of a changed image wait for the read that follows the change, and how
// often an unchanged selection's image is read again anyway (its owner may change it in place).
constexpr std::chrono::seconds kKeptPixelsLifetime{10};
constexpr std::chrono::seconds kRecheckInterval{60};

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

}  // namespace

Error empty_error() { return make_error(kClipboardEmptyText, ErrorCode::ClipboardEmpty); }
Error no_format_error() { return make_error(kClipboardNoFormatText, ErrorCode::NoFormat); }

struct WaylandClipboard::Images {
  std::mutex mutex;
  ImageRowSinkFactory row_sinks;
  std::optional<Seen> seen;

  void drop_expired_pixels() {
    if (seen && seen->kept && steady_clock::now() - seen->decoded_at > kKeptPixelsLifetime) {
      seen->kept.reset();
      release_freed_memory();
    }
  }
};

WaylandClipboard::WaylandClipboard(ClipboardTransport& transport, WaylandClipboardOptions options,
                                   const char* ended_text)
    : transport_(transport),
      options_(std::move(options)),
      ended_text_(ended_text),
      images_(std::make_unique<Images>()) {}

WaylandClipboard::~WaylandClipboard() = default;

// ---- reads ----

Result<std::string> WaylandClipboard::read_text() {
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
    auto bytes = transport_.receive(*snap, type->mime, deadline, false);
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

// One image read: `from_seen` answers from the image read before when it can, else the selection's
// PNG goes to `from_png`. A first read that failed while the selection changed is made once more.
template <class T, class FromSeen, class FromPng>
Result<T> WaylandClipboard::read_image_as(FromSeen from_seen, FromPng from_png) {
  Images& im = *images_;
  std::lock_guard image_lock(im.mutex);
  im.drop_expired_pixels();
  for (int attempt = 0;; ++attempt) {
    const SteadyTime deadline = steady_clock::now() + options_.transfer_timeout;
    auto snap = snapshot();
    if (!snap) return snap.failure();
    if (std::optional<T> seen = from_seen(im, *snap)) return std::move(*seen);
    auto png = read_png(*snap, deadline);
    if (!png) {
      if (read_image_again(attempt, png.error_code(), *snap)) continue;
      return png.failure();
    }
    return from_png(im, *snap, std::move(*png));
  }
}

Result<ClipboardImageDigest> WaylandClipboard::read_image_digest() {
  return read_image_as<ClipboardImageDigest>(
      [](Images& im, const Selection& snap) -> std::optional<ClipboardImageDigest> {
        // Nobody took the selection since its image was read: the same image, without a transfer.
        if (im.seen && im.seen->generation == snap.generation &&
            steady_clock::now() - im.seen->checked_at < kRecheckInterval)
          return im.seen->digest;
        return std::nullopt;
      },
      [this](Images& im, const Selection& snap, Bytes png) -> Result<ClipboardImageDigest> {
        const Hash png_hash = hash_of(png);
        const auto now = steady_clock::now();
        if (im.seen && im.seen->png_hash == png_hash) {
          im.seen->generation = snap.generation;
          im.seen->checked_at = now;
          keep_image(snap, std::make_shared<const Bytes>(std::move(png)), im.seen->width, im.seen->height);
          return im.seen->digest;
        }
        auto decoded = decode(png, im.row_sinks);
        if (!decoded) return decoded.failure();
        const ClipboardImageDigest digest = decoded->digest;
        auto shared = std::make_shared<const Bytes>(std::move(png));
        keep_image(snap, shared, decoded->width, decoded->height);
        // The page reads a changed image next: what the decode left waits for it.
        im.seen = Seen{png_hash,
                       decoded->width,
                       decoded->height,
                       digest,
                       snap.generation,
                       now,
                       now,
                       Kept{std::move(*decoded), shared}};
        return digest;
      });
}

Result<ClipboardImageFile> WaylandClipboard::read_image_file() {
  return read_image_as<ClipboardImageFile>(
      [](Images& im, const Selection& snap) -> std::optional<ClipboardImageFile> {
        if (!im.seen || !im.seen->kept || im.seen->generation != snap.generation) return std::nullopt;
        Kept kept = std::move(*im.seen->kept);
        im.seen->kept.reset();
        return file_of(std::move(kept.decoded), Bytes(*kept.png));
      },
      [this](Images& im, const Selection& snap, Bytes png) -> Result<ClipboardImageFile> {
        auto decoded = decode(png, im.row_sinks);
        if (!decoded) return decoded.failure();
        const auto now = steady_clock::now();
        keep_image(snap, std::make_shared<const Bytes>(png), decoded->width, decoded->height);
        im.seen = Seen{hash_of(png), decoded->width, decoded->height, decoded->digest, snap.generation, now,
                       now,          std::nullopt};
        return file_of(std::move(*decoded), std::move(png));
      });
}

Result<ClipboardImage> WaylandClipboard::read_image() {
  auto file = read_image_file();
  if (!file) return file.failure();
  // The decode went to a row sink: the pixels come from the file again.
  if (file->image.rgba.empty()) return decode_png_rgba(file->png.data(), file->png.size());
  return std::move(file->image);
}

void WaylandClipboard::set_row_sinks(ImageRowSinkFactory factory) {
  std::lock_guard image_lock(images_->mutex);
  images_->row_sinks = std::move(factory);
  if (images_->seen) images_->seen->kept.reset();
}

ClipboardReader::OwnerWait WaylandClipboard::wait_for_new_owner(SteadyTime deadline) {
  std::unique_lock lock(mutex_);
  return await_new_owner(lock, changed_, deadline, generation_, watched_, ended_);
}

// The current selection. Waits while content is being put back (a read then finds it, not an
// empty clipboard) and while a fresh offer has named no type yet.
Result<Selection> WaylandClipboard::snapshot() {
  std::unique_lock lock(mutex_);
  const SteadyTime limit = steady_clock::now() + options_.answer_timeout;
  changed_.wait_until(lock, limit, [this] {
    if (ended_ || restoring_) return ended_;
    if (!current_ || !current_->types.empty()) return true;
    return steady_clock::now() - current_->named_at >= kLateTypesWait;
  });
  if (ended_) return make_error(ended_text_);
  return Selection{current_, current_ ? current_->types : std::vector<std::string>{}, generation_, current_own_};
}

bool WaylandClipboard::secret(const std::vector<std::string>& types) const {
  return marked_secret(types) ||
         (!types.empty() && options_.marked_secret_elsewhere && options_.marked_secret_elsewhere(types));
}

// A first image read that failed for another reason than the owner having none (or a secret) is
// made once more when the selection changed under it.
bool WaylandClipboard::read_image_again(int attempt, ErrorCode code, const Selection& selection) {
  return attempt == 0 && !owner_has_none(code) && code != ErrorCode::Secret && changed_since(selection);
}

bool WaylandClipboard::changed_since(const Selection& selection) {
  std::lock_guard lock(mutex_);
  return generation_ != selection.generation;
}

// Hands what a read found to the keeper, unless the selection changed meanwhile or is our own.
template <class Keep>
void WaylandClipboard::keep(const Selection& selection, Keep k) {
  std::lock_guard lock(mutex_);
  if (selection.own || generation_ != selection.generation) return;
  k(keeper_, selection.generation);
}

void WaylandClipboard::keep_image(const Selection& selection, std::shared_ptr<const Bytes> png, std::uint32_t w,
                                  std::uint32_t h) {
  keep(selection, [&](ContentKeeper& k, OwnershipId id) { k.read_image(id, std::move(png), w, h); });
}

Result<Bytes> WaylandClipboard::read_png(const Selection& selection, SteadyTime deadline) {
  if (!selection.offer) return empty_error();
  if (secret(selection.types)) {
    keep(selection, [](ContentKeeper& k, OwnershipId id) { k.secret(id); });
    return secret_error();
  }
  auto type = png_type(selection.types);
  if (!type) {
    keep(selection, [](ContentKeeper& k, OwnershipId id) { k.missed_image(id); });
    return selection.types.empty() ? empty_error() : no_format_error();
  }
  auto png = transport_.receive(selection, *type, deadline, true);
  if (png && png->empty()) return no_format_error();
  return png;
}

// ---- writes ----

VoidResult WaylandClipboard::write_text(const std::string& text) {
  return transport_.take(served_text(x11::sanitize_utf8(text)));
}

VoidResult WaylandClipboard::write_image(const Bytes& png) {
  if (auto ok = check_png_header(png); !ok) return ok;
  return transport_.take({{kPngType, std::make_shared<const Bytes>(png)}});
}

VoidResult WaylandClipboard::clear() { return transport_.clear_selection(); }

void WaylandClipboard::set_kept_listener(KeptListener listener) {
  std::lock_guard lock(mutex_);
  kept_listener_ = std::move(listener);
}

// ---- the transport's events ----

std::shared_ptr<Offer> WaylandClipboard::selection_changed(std::shared_ptr<Offer> next, bool own) {
  std::shared_ptr<Offer> previous;
  std::optional<KeptClipboard> put_back;
  {
    std::lock_guard lock(mutex_);
    previous = current_;
    const OwnershipId ended = generation_++;
    // The selection went from content to none: its owner quit (or cleared it, which neither
    // protocol tells apart). What was captured of a program's copy goes back.
    const bool gone = previous && !next && !current_own_;
    auto kept = keeper_.owner_changed(gone ? OwnerChange::OwnerGone : OwnerChange::NewOwner, ended);
    if (gone && kept) put_back = std::move(kept);
    current_ = next;
    if (next) next->named_at = steady_clock::now();
    current_own_ = next && own;
    if (current_own_) restoring_ = false;
    if (put_back) restoring_ = true;
  }
  changed_.notify_all();
  if (put_back) restore(*put_back);
  return previous;
}

// The selection's owner went away: what was captured from it is served by us in its place.
void WaylandClipboard::restore(const KeptClipboard& content) {
  std::vector<ServedType> served;
  if (content.text) served = served_text(*content.text);
  if (content.png) served.push_back({kPngType, content.png});
  transport_.put_back(std::move(served), [this](const VoidResult& taken) {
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

void WaylandClipboard::add_type(Offer& offer, const char* mime) {
  {
    std::lock_guard lock(mutex_);
    auto& types = offer.types;
    if (std::find(types.begin(), types.end(), mime) == types.end()) types.emplace_back(mime);
  }
  changed_.notify_all();
}

void WaylandClipboard::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool WaylandClipboard::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool WaylandClipboard::connection_lost() { return ended(); }

OwnershipId WaylandClipboard::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

WaylandClipboard::Named WaylandClipboard::wait_for_change(OwnershipId since, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const bool changed = changed_.wait_for(lock, limit, [&] { return ended_ || generation_ != since; });
  return Named{ended_, changed && generation_ != since, current_own_};
}

}  // namespace quillory::wayland
