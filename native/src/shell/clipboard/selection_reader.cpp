#include "shell/clipboard/selection_reader.hpp"

#include <xcb/xfixes.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>

#include "blake3.h"
#include "common/freed_memory.hpp"
#include "shell/api/png.hpp"
#include "shell/clipboard/large_buffer.hpp"
#include "shell/clipboard/pixel_rows.hpp"
#include "shell/clipboard/text_encoding.hpp"

namespace quillory::x11 {

namespace {

using std::chrono::steady_clock;

constexpr std::uint32_t kReaderEvents = XCB_EVENT_MASK_PROPERTY_CHANGE;
constexpr const char* kLostText = "The connection to the X display was lost while reading the clipboard";

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

Error no_format_error() { return make_error(kClipboardNoFormatText, ErrorCode::NoFormat); }

using Hash = std::array<std::uint8_t, 32>;

Hash finalize(blake3_hasher& hasher) {
  Hash out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace

// Hashes a PNG file while it arrives and decodes it at the same time, unless its first bytes are
// those of the image seen last: the rows go to the pixels' hash (the digest) and to the row sink
// as they come, so no decoded image is ever held. While the transfer runs, the decode runs on a
// thread of its own, so the two take the time of the longer, not of both.
class SelectionReader::ImageStream final : private PngRowDecoder::Sink {
 public:
  ImageStream(const ImageRowSinkFactory& sinks, std::optional<Hash> seen_head)
      : sinks_(sinks), seen_head_(seen_head), decoder_(*this) {
    blake3_hasher_init(&file_);
    blake3_hasher_init(&head_);
    blake3_hasher_init(&pixels_);
  }
  ~ImageStream() {
    stop_decoding(true);
    // The rows still on their way reach this stream while it is whole.
    (void)decoder_.finish();
  }
  ImageStream(const ImageStream&) = delete;
  ImageStream& operator=(const ImageStream&) = delete;

  void take(const Bytes& so_far) {
    if (so_far.size() <= taken_) return;
    const std::uint8_t* fresh = so_far.data() + taken_;
    const std::size_t n = so_far.size() - taken_;
    blake3_hasher_update(&file_, fresh, n);
    if (taken_ < kHeadBytes) blake3_hasher_update(&head_, fresh, std::min(n, kHeadBytes - taken_));
    taken_ = so_far.size();
    if (!decided_ && taken_ >= kHeadBytes) decide();
    feed(so_far);
  }

  // The whole file.
  void end(const Bytes& png) {
    take(png);
    if (!decided_) decide();
    {
      // From here on, what no thread decodes yet is decoded at once.
      std::lock_guard lock(mutex_);
      transferred_ = true;
    }
    feed(png);
    stop_decoding(false);
  }

  Hash png_hash() { return finalize(file_); }
  Hash head_hash() { return head_hash_; }
  bool decoding() const { return decoding_; }

  Result<Decoded> finish() {
    if (auto done = decoder_.finish(); !done) return done.failure();
    Decoded out{width_, height_, {static_cast<std::size_t>(width_) * height_ * 4, finalize(pixels_)}, std::move(rows_)};
    return out;
  }

 private:
  void decide() {
    decided_ = true;
    head_hash_ = finalize(head_);
    decoding_ = !seen_head_ || *seen_head_ != head_hash_;
  }

  void feed(const Bytes& so_far) {
    if (!decoding_ || fed_ >= so_far.size()) return;
    const std::uint8_t* piece = so_far.data() + fed_;
    const std::size_t n = so_far.size() - fed_;
    fed_ = so_far.size();
    if (!thread_.joinable() && !transferred_) start_decoding();
    if (!thread_.joinable()) {
      // An error stays with the decoder, which answers it at finish().
      (void)decoder_.feed(piece, n);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      pieces_.emplace_back(piece, piece + n);
    }
    wake_.notify_one();
  }

  void start_decoding() {
    thread_ = std::thread([this] {
      for (;;) {
        Bytes piece;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return !pieces_.empty() || transferred_ || abandoned_; });
          if (abandoned_ || pieces_.empty()) return;
          piece = std::move(pieces_.front());
          pieces_.pop_front();
        }
        (void)decoder_.feed(piece.data(), piece.size());
      }
    });
  }

  // The transfer is over (or abandoned): the decode takes what is left and ends.
  void stop_decoding(bool abandon) {
    {
      std::lock_guard lock(mutex_);
      transferred_ = true;
      abandoned_ = abandoned_ || abandon;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void begin(std::uint32_t width, std::uint32_t height) override {
    width_ = width;
    height_ = height;
    rows_ = sinks_ ? sinks_(width, height) : std::make_shared<PixelRows>(width, height);
  }

  void row(const std::uint8_t* rgba) override {
    blake3_hasher_update(&pixels_, rgba, static_cast<std::size_t>(width_) * 4);
    if (rows_) rows_->row(rgba);
  }

  const ImageRowSinkFactory& sinks_;
  std::optional<Hash> seen_head_;
  PngRowDecoder decoder_;
  blake3_hasher file_;
  blake3_hasher head_;
  blake3_hasher pixels_;
  Hash head_hash_{};
  std::size_t taken_ = 0;
  std::size_t fed_ = 0;
  bool decided_ = false;
  bool decoding_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::shared_ptr<ImageRowSink> rows_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Bytes> pieces_;
  bool transferred_ = false;
  bool abandoned_ = false;
};

namespace {
Error empty_error() { return make_error(kClipboardEmptyText, ErrorCode::ClipboardEmpty); }
Error secret_error() { return make_error(kClipboardSecretText, ErrorCode::Secret); }
// The owner answered that it has no such content. Other failures (an owner that did not answer,
// or quit during the read) say nothing about the content, so what was kept of it stays.
bool owner_has_none(ErrorCode code) { return code == ErrorCode::NoFormat || code == ErrorCode::ClipboardEmpty; }

}  // namespace

bool SelectionReader::Targets::has(xcb_atom_t a) const {
  return a != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), a) != atoms.end();
}

namespace {

// The targets the reader asks about; only these are kept of an owner's list.
constexpr const char* kWantedTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "image/png",
                                          "TIMESTAMP",   kSecretHintTarget};
// Targets that describe the selection rather than offer its content.
constexpr const char* kMetaTargets[] = {"TARGETS", "TIMESTAMP",        "MULTIPLE",       "SAVE_TARGETS",
                                        "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY"};

}  // namespace

SelectionReader::~SelectionReader() = default;

VoidResult SelectionReader::ensure_connection() {
  if (conn_ && !conn_->broken()) return {};
  conn_.reset();
  auto c = XcbConnection::open(options_.display);
  if (!c) return c.failure();
  conn_ = std::move(*c);
  selection_ = conn_->atom(options_.selection);
  property_ = conn_->atom("_QUILLORY_SELECTION");
  if (selection_ == XCB_ATOM_NONE || property_ == XCB_ATOM_NONE) {
    conn_.reset();
    return make_error(display_error_text(options_.display));
  }
  window_ = conn_->create_window(kReaderEvents);
  // Changes while no connection listened went unseen: whatever was kept belongs to no known owner.
  pending_.clear();
  (void)keeper_.owner_changed(OwnerChange::NewOwner, owner_changes_);
  ++owner_changes_;
  watch_owner_changes();
  return {};
}

void SelectionReader::watch_owner_changes() {
  xfixes_ = false;
  xcb_connection_t* c = conn_->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return;
  XcbReply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  if (!version) return;
  xcb_xfixes_select_selection_input(c, conn_->root(), selection_,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  xcb_flush(c);
  xfixes_notify_ = static_cast<std::uint8_t>(ext->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  xfixes_ = true;
}

bool SelectionReader::note_owner_change(const xcb_generic_event_t* ev) {
  if (!xfixes_ || event_kind(ev) != xfixes_notify_) return false;
  // Taken into account once the read under way is over (settle_owner_changes).
  auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev);
  pending_.push_back(
      {n->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ? OwnerChange::NewOwner : OwnerChange::OwnerGone,
       n->timestamp});
  return true;
}

void SelectionReader::drain_events() {
  xcb_connection_t* c = conn_->get();
  // A round trip first: every event the server sent before answering it is then queued here.
  XcbReply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // Whatever else is queued belongs to reads that are over.
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
    note_owner_change(ev);
    std::free(ev);
  }
  settle_owner_changes();
}

void SelectionReader::take_queued_changes() {
  if (!conn_ || conn_->broken()) return;
  // Events that came with the read's last reply; the read is over, so the rest are stale.
  while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(conn_->get())) {
    note_owner_change(ev);
    std::free(ev);
  }
}

bool SelectionReader::settle_owner_changes() {
  bool restored = false;
  auto pending = std::exchange(pending_, {});
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto content = keeper_.owner_changed(pending[i].change, owner_changes_);
    ++owner_changes_;
    // A program that took the selection after the owner went away keeps it.
    const bool taken_since = std::any_of(pending.begin() + static_cast<std::ptrdiff_t>(i) + 1, pending.end(),
                                         [](const PendingChange& p) { return p.change == OwnerChange::NewOwner; });
    if (content && !taken_since && restorer_) restored = restorer_(*content, pending[i].time) || restored;
  }
  return restored;
}

void SelectionReader::set_restorer(Restorer restorer) {
  std::lock_guard lock(mutex_);
  restorer_ = std::move(restorer);
}

void SelectionReader::set_own_window_check(std::function<bool(xcb_window_t)> is_own) {
  std::lock_guard lock(mutex_);
  is_own_ = std::move(is_own);
}

bool SelectionReader::owner_marks_secret(const std::vector<std::string>& types) {
  std::lock_guard lock(mutex_);
  if (!ensure_connection()) return false;
  drain_events();
  const SteadyTime deadline = steady_clock::now() + options_.answer_timeout;
  if (!owner_window()) return false;
  auto t = targets(deadline);
  if (!t || !marked_secret(*t)) return false;
  // An owner that does not serve one of the types is not where the copy came from: a compositor
  // may leave an X11 program the owner after a Wayland program copied.
  for (const std::string& type : types) {
    std::vector<std::string> names{type};
    if (type == "text/plain;charset=utf-8") names.push_back("UTF8_STRING");
    if (type == "text/plain") names.insert(names.end(), {"TEXT", "STRING"});
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return t->has(conn_->atom(n)); }))
      return false;
  }
  return true;
}

bool SelectionReader::marked_secret(const Targets& t) { return t.known && t.has(conn_->atom(kSecretHintTarget)); }

template <class T, class Read, class Keep>
Result<T> SelectionReader::read_owned(Read read, Keep keep) {
  drain_events();
  for (bool again = true;; again = false) {
    const OwnershipId ownership = owner_changes_;
    read_owner_ = XCB_WINDOW_NONE;
    Result<T> result = read();
    take_queued_changes();
    const bool same_owner = std::none_of(pending_.begin(), pending_.end(),
                                         [](const PendingChange& p) { return p.change == OwnerChange::NewOwner; });
    const bool ours = read_owner_ != XCB_WINDOW_NONE && is_own_ && is_own_(read_owner_);
    if (same_owner && !ours && restorer_) keep(ownership, result);
    // A read that failed because the owner quit under way reads what was put back instead.
    const bool restored = settle_owner_changes();
    if (result || !restored || !again) return result;
  }
}

XcbEvent SelectionReader::next_event(SteadyTime deadline, XcbConnection::Wait& why) {
  for (;;) {
    XcbEvent ev = conn_->next_event(deadline, why);
    if (!ev || !note_owner_change(ev.get())) return ev;
  }
}

bool SelectionReader::seen_unchanged() const {
  return xfixes_ && seen_ && seen_->owner_changes == owner_changes_ &&
         steady_clock::now() - seen_->checked_at < kRecheckInterval;
}

// After a read was abandoned, answers still on their way must not be mistaken for the next
// read's: a fresh window makes them land elsewhere, and an owner still sending INCR chunks to
// the old window gets errors and stops.
void SelectionReader::renew_window() {
  if (!conn_) return;
  xcb_destroy_window(conn_->get(), window_);
  window_ = conn_->create_window(kReaderEvents);
}

SteadyTime SelectionReader::answer_deadline(SteadyTime total) const {
  return std::min(steady_clock::now() + options_.answer_timeout, total);
}

std::string SelectionReader::timeout_text() const {
  return "The clipboard owner did not answer within " + std::to_string(options_.answer_timeout.count()) + " ms";
}

Result<SelectionReader::Property> SelectionReader::read_property(bool remove, std::size_t max_bytes, Bytes* sink) {
  xcb_connection_t* c = conn_->get();
  // One request for the whole value (a large image arrives in many INCR chunks, each one round
  // trip); a value beyond the limit shows as bytes left over.
  const std::size_t words = std::min<std::size_t>(max_bytes / 4 + 1, 0x3FFFFFFF);
  XcbReply<xcb_get_property_reply_t> full(
      xcb_get_property_reply(c,
                             xcb_get_property(c, remove ? 1 : 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                              static_cast<std::uint32_t>(words)),
                             nullptr));
  if (!full) return make_error(kLostText);
  Property p;
  p.type = full->type;
  p.format = full->format;
  if (full->type == XCB_ATOM_NONE) return p;
  int len = std::max(xcb_get_property_value_length(full.get()), 0);
  p.size = static_cast<std::size_t>(len);
  if (full->bytes_after > 0 || static_cast<std::size_t>(len) > max_bytes) {
    over_limit_ = true;
    xcb_delete_property(c, window_, property_);
    return make_error("The clipboard content is too large to read (over " + mib(options_.max_bytes) + ")");
  }
  auto* v = static_cast<const std::uint8_t*>(xcb_get_property_value(full.get()));
  if (sink)
    sink->insert(sink->end(), v, v + len);
  else
    p.bytes.assign(v, v + len);
  return p;
}

Result<SelectionReader::Property> SelectionReader::convert(xcb_atom_t target, SteadyTime deadline,
                                                           const Progress* progress, std::size_t max_bytes) {
  if (max_bytes == 0) max_bytes = options_.max_bytes;
  xcb_connection_t* c = conn_->get();
  xcb_delete_property(c, window_, property_);
  xcb_convert_selection(c, window_, selection_, target, property_, XCB_CURRENT_TIME);
  xcb_flush(c);
  const SteadyTime answer_by = answer_deadline(deadline);
  for (;;) {
    XcbConnection::Wait why;
    XcbEvent ev = next_event(answer_by, why);
    if (!ev) {
      if (why == XcbConnection::Wait::Broken) return make_error(kLostText);
      renew_window();
      return make_error(timeout_text());
    }
    if (event_kind(ev.get()) != XCB_SELECTION_NOTIFY) continue;
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
    if (n->requestor != window_ || n->selection != selection_ || n->target != target) continue;
    if (n->property == XCB_ATOM_NONE) return no_format_error();
    break;
  }
  auto p = read_property(true, max_bytes);
  if (!p) return p;
  if (p->type == conn_->atom("INCR")) {
    std::size_t lower_bound = 0;
    if (p->format == 32 && p->bytes.size() >= 4) {
      std::uint32_t v;
      std::memcpy(&v, p->bytes.data(), 4);
      lower_bound = v;
    }
    return receive_incr(lower_bound, max_bytes, target, deadline, progress);
  }
  if (progress) (*progress)(p->bytes);
  return p;
}

Result<SelectionReader::Property> SelectionReader::receive_incr(std::size_t lower_bound, std::size_t max_bytes,
                                                                xcb_atom_t target, SteadyTime deadline,
                                                                const Progress* progress) {
  // Deleting the INCR property (done by read_property) told the owner to start sending.
  xcb_flush(conn_->get());
  if (lower_bound > max_bytes) {
    over_limit_ = true;
    renew_window();
    return make_error("The clipboard content is too large to read (over " + mib(options_.max_bytes) + ")");
  }
  Property out;
  out.type = target;
  out.format = 8;
  // The owner's size is only a lower bound, often 0: room for the largest answer we take, so
  // the chunks go straight to their place (untouched room costs no memory).
  reserve_large(out.bytes, std::max(lower_bound, max_bytes));
  for (;;) {
    XcbConnection::Wait why;
    XcbEvent ev = next_event(answer_deadline(deadline), why);
    if (!ev) {
      if (why == XcbConnection::Wait::Broken) return make_error(kLostText);
      renew_window();
      if (steady_clock::now() >= deadline)
        return make_error("The clipboard transfer took longer than " +
                          std::to_string(options_.transfer_timeout.count()) + " ms");
      return make_error("The clipboard owner stopped sending after " + std::to_string(out.bytes.size()) +
                        " bytes (no answer within " + std::to_string(options_.answer_timeout.count()) + " ms)");
    }
    if (event_kind(ev.get()) != XCB_PROPERTY_NOTIFY) continue;
    auto* n = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
    if (n->window != window_ || n->atom != property_ || n->state != XCB_PROPERTY_NEW_VALUE) continue;
    auto chunk = read_property(true, max_bytes - out.bytes.size(), &out.bytes);
    if (!chunk) {
      renew_window();
      return chunk;
    }
    if (chunk->type == XCB_ATOM_NONE) continue;  // already taken
    if (chunk->size == 0) return out;
    out.type = chunk->type;
    out.format = chunk->format;
    // The owner is already sending the next chunk (deleting the property asked for it).
    if (progress) (*progress)(out.bytes);
  }
}

Result<SelectionReader::Targets> SelectionReader::targets(SteadyTime deadline) {
  Targets t;
  over_limit_ = false;
  auto p = convert(conn_->atom("TARGETS"), deadline, nullptr, kMaxTargets * 4);
  if (!p) {
    // An owner that cannot list its targets may still answer a direct request; so may one whose
    // list was too long to take.
    if (p.error_code() == ErrorCode::NoFormat || over_limit_) return t;
    return p.failure();
  }
  if (p->format != 32) return t;
  t.known = true;
  std::array<xcb_atom_t, std::size(kWantedTargets)> wanted{};
  std::array<xcb_atom_t, std::size(kMetaTargets)> meta{};
  for (std::size_t i = 0; i < wanted.size(); ++i) wanted[i] = conn_->atom(kWantedTargets[i]);
  for (std::size_t i = 0; i < meta.size(); ++i) meta[i] = conn_->atom(kMetaTargets[i]);
  const std::size_t count = p->bytes.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    xcb_atom_t a;
    std::memcpy(&a, p->bytes.data() + 4 * i, 4);
    if (a == XCB_ATOM_NONE) continue;
    if (std::find(meta.begin(), meta.end(), a) == meta.end()) t.content = true;
    if (std::find(wanted.begin(), wanted.end(), a) != wanted.end() && !t.has(a)) t.atoms.push_back(a);
  }
  return t;
}

Result<std::string> SelectionReader::read_text() {
  std::lock_guard lock(mutex_);
  if (auto s = ensure_connection(); !s) return s.failure();
  return read_owned<std::string>([this] { return read_text_locked(); },
                                 [this](OwnershipId ownership, const Result<std::string>& text) {
                                   if (text)
                                     keeper_.read_text(ownership, *text);
                                   else if (text.error_code() == ErrorCode::Secret)
                                     keeper_.secret(ownership);
                                   else if (owner_has_none(text.error_code()))
                                     keeper_.missed_text(ownership);
                                 });
}

Result<std::string> SelectionReader::read_text_locked() {
  const SteadyTime deadline = steady_clock::now() + options_.transfer_timeout;
  if (auto owner = owner_window(); !owner) return owner.failure();

  auto t = targets(deadline);
  if (!t) return t.failure();
  if (marked_secret(*t)) return secret_error();
  const xcb_atom_t utf8 = conn_->atom("UTF8_STRING");
  const xcb_atom_t plain_utf8 = conn_->atom("text/plain;charset=utf-8");
  const xcb_atom_t latin1 = XCB_ATOM_STRING;
  std::vector<xcb_atom_t> order;
  if (t->known) {
    for (xcb_atom_t a : {utf8, plain_utf8, latin1})
      if (t->has(a)) order.push_back(a);
    if (order.empty()) {
      return offers_content(*t) ? no_format_error() : empty_error();
    }
  } else {
    order = {utf8, latin1};
  }
  Error last_error = no_format_error();
  for (xcb_atom_t target : order) {
    auto p = convert(target, deadline);
    if (!p) {
      last_error = p.failure();
      if (last_error.code == ErrorCode::NoFormat) continue;
      return last_error;
    }
    if (p->type == XCB_ATOM_NONE) continue;
    if (p->format != 8) return make_error("The clipboard owner sent text in an unexpected form");
    std::string_view raw(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size());
    return p->type == latin1 ? latin1_to_utf8(raw) : sanitize_utf8(raw);
  }
  return last_error;
}

Result<xcb_window_t> SelectionReader::owner_window() {
  xcb_connection_t* c = conn_->get();
  XcbReply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr));
  if (!owner) return make_error(kLostText);
  if (owner->owner == XCB_WINDOW_NONE) return empty_error();
  read_owner_ = owner->owner;
  return owner->owner;
}

std::optional<SelectionReader::Ownership> SelectionReader::ownership(const Targets& t, SteadyTime deadline) {
  // Only owners that list TIMESTAMP are asked: some answer every target with their content.
  const xcb_atom_t timestamp = conn_->atom("TIMESTAMP");
  if (!t.has(timestamp)) return std::nullopt;
  auto window = owner_window();
  if (!window) return std::nullopt;
  auto p = convert(timestamp, deadline);
  if (!p || p->format != 32 || p->bytes.size() != 4) return std::nullopt;
  Ownership o{*window, 0};
  std::memcpy(&o.since, p->bytes.data(), 4);
  return o;
}

Result<SelectionReader::Targets> SelectionReader::image_targets(SteadyTime deadline) {
  if (auto owner = owner_window(); !owner) return owner.failure();
  auto t = targets(deadline);
  if (!t) return t.failure();
  if (marked_secret(*t)) return secret_error();
  if (t->known && !t->has(conn_->atom("image/png"))) {
    return offers_content(*t) ? no_format_error() : empty_error();
  }
  return t;
}

Result<SelectionReader::PngRead> SelectionReader::read_png(const Targets& t, SteadyTime deadline,
                                                           const Progress* progress) {
  // Asked before and after the transfer: an owner that took the selection anew meanwhile may
  // have sent either content, so the read is then tied to no ownership.
  auto before = ownership(t, deadline);
  auto p = convert(conn_->atom("image/png"), deadline, progress);
  if (!p) return p.failure();
  if (p->type == XCB_ATOM_NONE) return no_format_error();
  if (p->format != 8) return make_error("The clipboard owner sent an image in an unexpected form");
  PngRead read{std::move(p->bytes), std::nullopt};
  if (before && ownership(t, deadline) == before) read.ownership = before;
  return read;
}

Result<SelectionReader::StreamedRead> SelectionReader::read_and_decode(const Targets& t, SteadyTime deadline) {
  ImageStream stream(row_sinks_, seen_ ? std::optional<Hash>(seen_->head_hash) : std::nullopt);
  const Progress progress = [&stream](const Bytes& so_far) { stream.take(so_far); };
  auto read = read_png(t, deadline, &progress);
  if (!read) return read.failure();
  stream.end(read->png);
  StreamedRead out{std::move(*read), stream.png_hash(), stream.head_hash(), std::nullopt};
  if (stream.decoding()) {
    auto decoded = stream.finish();
    if (!decoded) return decoded.failure();
    out.decoded = std::move(*decoded);
  }
  return out;
}

Result<SelectionReader::Decoded> SelectionReader::decode(const Bytes& png) const {
  ImageStream stream(row_sinks_, std::nullopt);
  stream.end(png);
  return stream.finish();
}

Result<SelectionReader::Decoded> SelectionReader::decoded_of(StreamedRead& read) const {
  if (read.decoded) return std::move(*read.decoded);
  return decode(read.read.png);
}

void SelectionReader::drop_expired_pixels() {
  if (seen_ && seen_->kept && steady_clock::now() - seen_->decoded_at > kKeptPixelsLifetime) {
    seen_->kept.reset();
    release_freed_memory();
  }
}

void SelectionReader::set_row_sinks(ImageRowSinkFactory factory) {
  std::lock_guard lock(mutex_);
  row_sinks_ = std::move(factory);
  // What was decoded before went to no sink.
  if (seen_) seen_->kept.reset();
}

Result<ClipboardImageFile> SelectionReader::take_or_read_file() {
  const SteadyTime deadline = steady_clock::now() + options_.transfer_timeout;
  drop_expired_pixels();
  auto file_of = [](Decoded decoded, Bytes png) {
    ClipboardImageFile file{
        {decoded.width, decoded.height, {}}, std::move(png), decoded.digest, std::move(decoded.rows)};
    if (auto* pixels = dynamic_cast<PixelRows*>(file.rows.get())) {
      file.image = pixels->take();
      file.rows.reset();
    }
    return file;
  };
  auto take_kept = [&] {
    KeptImage kept = std::move(*seen_->kept);
    seen_->kept.reset();
    if (restorer_ && !found_ && !keeper_.holds_image(owner_changes_))
      found_ = FoundImage{std::make_shared<const Bytes>(kept.png), kept.decoded.width, kept.decoded.height};
    return file_of(std::move(kept.decoded), std::move(kept.png));
  };
  // What a poll just decoded, when the selection has not changed hands since.
  if (seen_ && seen_->kept && seen_unchanged()) return take_kept();
  const std::uint64_t changes = owner_changes_;
  auto t = image_targets(deadline);
  if (!t) return t.failure();
  if (seen_ && seen_->kept && seen_->ownership && ownership(*t, deadline) == seen_->ownership) return take_kept();
  auto read = read_and_decode(*t, deadline);
  if (!read) return read.failure();
  if (seen_ && seen_->kept && seen_->png_hash == read->png_hash) {
    if (restorer_)
      found_ = FoundImage{std::make_shared<const Bytes>(std::move(read->read.png)), seen_->width, seen_->height};
    return take_kept();
  }
  auto decoded = decoded_of(*read);
  if (!decoded) return decoded.failure();
  const auto now = steady_clock::now();
  // Remembered without what the decode left, which goes to the caller: the next poll then needs no decode.
  seen_ = SeenImage{read->png_hash,
                    decoded->width,
                    decoded->height,
                    read->head_hash,
                    decoded->digest,
                    read->read.ownership,
                    std::nullopt,
                    now,
                    now,
                    changes};
  if (restorer_) found_ = FoundImage{std::make_shared<const Bytes>(read->read.png), decoded->width, decoded->height};
  return file_of(std::move(*decoded), std::move(read->read.png));
}

void SelectionReader::keep_image(OwnershipId ownership, ErrorCode failure, bool ok) {
  if (ok) {
    // Without a transfer (the image seen before, same owner) the keeper has it already.
    if (found_) keeper_.read_image(ownership, std::move(found_->png), found_->width, found_->height);
  } else if (failure == ErrorCode::Secret) {
    keeper_.secret(ownership);
  } else if (owner_has_none(failure)) {
    keeper_.missed_image(ownership);
  }
  found_.reset();
}

template <class T>
Result<T> SelectionReader::read_image_owned(std::function<Result<T>()> read) {
  found_.reset();
  return read_owned<T>(std::move(read), [this](OwnershipId ownership, const Result<T>& r) {
    keep_image(ownership, r ? ErrorCode::Failed : r.error_code(), r.ok());
  });
}

Result<ClipboardImage> SelectionReader::read_image() {
  std::lock_guard lock(mutex_);
  if (auto s = ensure_connection(); !s) return s.failure();
  auto file = read_image_owned<ClipboardImageFile>([this] { return take_or_read_file(); });
  if (!file) return file.failure();
  // The decode went to a row sink: the pixels come from the file again.
  if (file->image.rgba.empty()) return decode_png_rgba(file->png.data(), file->png.size());
  return std::move(file->image);
}

Result<ClipboardImageFile> SelectionReader::read_image_file() {
  std::lock_guard lock(mutex_);
  if (auto s = ensure_connection(); !s) return s.failure();
  return read_image_owned<ClipboardImageFile>([this] { return take_or_read_file(); });
}

Result<ClipboardImageDigest> SelectionReader::read_image_digest() {
  std::lock_guard lock(mutex_);
  if (auto s = ensure_connection(); !s) return s.failure();
  return read_image_owned<ClipboardImageDigest>([this] { return read_image_digest_locked(); });
}

Result<ClipboardImageDigest> SelectionReader::read_image_digest_locked() {
  const SteadyTime deadline = steady_clock::now() + options_.transfer_timeout;
  drop_expired_pixels();
  // Nobody took the selection since the image was read: the same image, without a transfer.
  if (seen_unchanged()) return seen_->digest;
  const std::uint64_t changes = owner_changes_;
  auto t = image_targets(deadline);
  if (!t) return t.failure();
  auto read = read_and_decode(*t, deadline);
  if (!read) return read.failure();
  const auto now = steady_clock::now();
  if (seen_ && seen_->png_hash == read->png_hash) {
    if (read->read.ownership) seen_->ownership = read->read.ownership;
    seen_->owner_changes = changes;
    seen_->checked_at = now;
    if (restorer_)
      found_ = FoundImage{std::make_shared<const Bytes>(std::move(read->read.png)), seen_->width, seen_->height};
    return seen_->digest;
  }
  auto decoded = decoded_of(*read);
  // The transfer's and the decode's buffers are gone.
  release_freed_memory();
  if (!decoded) return decoded.failure();
  const ClipboardImageDigest digest = decoded->digest;
  if (restorer_) found_ = FoundImage{std::make_shared<const Bytes>(read->read.png), decoded->width, decoded->height};
  // A changed image: the page reads it next, so what its decode left and its file wait here
  // instead of being read and decoded twice.
  seen_ = SeenImage{read->png_hash,
                    decoded->width,
                    decoded->height,
                    read->head_hash,
                    digest,
                    read->read.ownership,
                    KeptImage{std::move(*decoded), std::move(read->read.png)},
                    now,
                    now,
                    changes};
  return digest;
}

}  // namespace quillory::x11
