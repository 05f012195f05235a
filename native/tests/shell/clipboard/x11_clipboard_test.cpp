// The X11 clipboard service against a real X server, with xclip as the other program. These run
// on the virtual desktop (scripts/with-desktop) and skip without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "shell/api/paste.hpp"
#include "shell/api/png.hpp"
#include "shell/clipboard/selection_reader.hpp"
#include "shell/clipboard/x11_clipboard.hpp"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

std::string unique_selection() {
  static std::atomic<int> n{0};
  return "QUILLORY_TEST_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

Bytes capture(const std::string& cmd) {
  Bytes out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

std::string temp_file(const Bytes& content) {
  char name[] = "/tmp/quillory-clip-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return name;
}

Bytes xclip_out(const std::string& target = "UTF8_STRING") {
  return capture("timeout 20 xclip -selection clipboard -t '" + target + "' -o 2>/dev/null");
}

// Puts `content` on CLIPBOARD with xclip as the owner (xclip stays in the background serving it).
// xclip's command returns before its background half may have taken the selection, so this waits
// until the clipboard serves the content.
void xclip_in(const Bytes& content, const std::string& target = "UTF8_STRING") {
  std::string file = temp_file(content);
  ASSERT_EQ(std::system(("timeout 20 xclip -selection clipboard -t '" + target + "' -i " + file).c_str()), 0);
  unlink(file.c_str());
  for (int i = 0; i < 100 && xclip_out(target) != content; ++i) usleep(50 * 1000);
}

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

ClipboardImage noise_image(std::uint32_t w, std::uint32_t h, unsigned seed) {
  ClipboardImage img{w, h, Bytes(static_cast<std::size_t>(w) * h * 4)};
  std::mt19937 rng(seed);
  for (auto& b : img.rgba) b = static_cast<std::uint8_t>(rng());
  return img;
}

// Tests that use CLIPBOARD take turns, even across test processes on one display.
class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "needs an X display (run under scripts/with-desktop)";
    std::string display = std::getenv("DISPLAY");
    for (char& c : display)
      if (c == ':' || c == '/') c = '_';
    lock_fd_ = ::open(("/tmp/quillory-clipboard-test" + display + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
  }
  void TearDown() override {
    // Take CLIPBOARD back from any xclip left serving it, so it ends.
    if (have_display() && system_clip_) {
      (void)system_clip_->write_text("");
      (void)system_clip_->clear();
    }
    system_clip_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  X11Clipboard& system_clipboard() {
    if (!system_clip_) system_clip_ = make_x11_clipboard();
    return *system_clip_;
  }
  static std::shared_ptr<X11Clipboard> private_clipboard(const std::string& selection,
                                                         std::chrono::milliseconds answer = 2000ms) {
    X11ClipboardOptions o;
    o.selection = selection;
    o.answer_timeout = answer;
    return make_x11_clipboard(o);
  }

  std::shared_ptr<X11Clipboard> system_clip_;
  int lock_fd_ = -1;
};

TEST_F(X11ClipboardTest, TextRoundTripsWithXclip) {
  const std::string text = "h\xc3\xa9llo \xe2\x9c\x93 clipboard\n  second line";
  xclip_in(as_bytes(text));
  auto read = system_clipboard().read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, text);
  auto image = system_clipboard().read_image();
  ASSERT_FALSE(image.ok());
  EXPECT_NE(image.error().find("requested format"), std::string::npos) << image.error();
  EXPECT_EQ(image.error_code(), ErrorCode::NoFormat);

  const std::string ours = "written by us \xc3\xbc";
  ASSERT_TRUE(system_clipboard().write_text(ours).ok());
  EXPECT_EQ(xclip_out(), as_bytes(ours));
  EXPECT_EQ(xclip_out("STRING"), as_bytes("written by us \xfc")) << "STRING is Latin-1";
  auto back = system_clipboard().read_text();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, ours);

  // Another program takes over, then we take it back.
  xclip_in(as_bytes("from xclip"));
  EXPECT_EQ(system_clipboard().read_text().value_or("?"), "from xclip");
  ASSERT_TRUE(system_clipboard().write_text("ours again").ok());
  EXPECT_EQ(xclip_out(), as_bytes("ours again"));
}

TEST_F(X11ClipboardTest, ImageRoundTripsWithXclip) {
  ClipboardImage img = noise_image(7, 5, 1);
  img.rgba[3] = 0;  // a transparent pixel keeps its colour: straight alpha
  auto png = encode_png_rgba(img);
  ASSERT_TRUE(png.ok()) << png.error();
  xclip_in(*png, "image/png");
  auto read = system_clipboard().read_image();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->width, 7u);
  EXPECT_EQ(read->height, 5u);
  EXPECT_EQ(read->rgba, img.rgba);

  ASSERT_TRUE(system_clipboard().write_image(*png).ok());
  EXPECT_EQ(xclip_out("image/png"), *png);
  auto text = system_clipboard().read_text();
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().find("requested format"), std::string::npos) << text.error();
  EXPECT_EQ(text.error_code(), ErrorCode::NoFormat);
}

TEST_F(X11ClipboardTest, LargeTransfersUseIncrBothWays) {
  std::string big(5u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + (i / 997) % 26);
  xclip_in(as_bytes(big));
  auto read = system_clipboard().read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(*read == big) << "read " << read->size() << " bytes";

  ASSERT_TRUE(system_clipboard().write_text(big + "!").ok());
  Bytes out = xclip_out();
  EXPECT_EQ(out.size(), big.size() + 1);
  EXPECT_TRUE(out == as_bytes(big + "!"));

  // A PNG of random pixels does not compress: several MB each way.
  ClipboardImage img = noise_image(1100, 1000, 2);
  auto png = encode_png_rgba(img);
  ASSERT_TRUE(png.ok());
  ASSERT_GT(png->size(), 4u << 20);
  xclip_in(*png, "image/png");
  auto image = system_clipboard().read_image();
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_TRUE(image->rgba == img.rgba);
  ASSERT_TRUE(system_clipboard().write_image(*png).ok());
  EXPECT_TRUE(xclip_out("image/png") == *png);
}

TEST_F(X11ClipboardTest, EmptyAndClearedClipboardAreExpectedMisses) {
  auto reader = private_clipboard(unique_selection());
  for (const Error& error : {reader->read_text().failure(), reader->read_image().failure()}) {
    EXPECT_NE(error.message.find("clipboard is empty"), std::string::npos) << error.message;
    EXPECT_EQ(error.code, ErrorCode::ClipboardEmpty) << error.message;
  }

  ASSERT_TRUE(system_clipboard().write_text("soon gone").ok());
  ASSERT_TRUE(system_clipboard().clear().ok());
  auto after = system_clipboard().read_text();
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.error().find("clipboard is empty"), std::string::npos) << after.error();
  EXPECT_EQ(after.error_code(), ErrorCode::ClipboardEmpty);
  // Clearing also takes the clipboard from another program.
  xclip_in(as_bytes("xclip's"));
  // xclip takes the selection from its own process; wait until it really owns it.
  for (int i = 0; i < 100 && !system_clipboard().read_text().ok(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(system_clipboard().clear().ok());
  EXPECT_FALSE(system_clipboard().read_text().ok());
}

// Owners that misbehave, served by our own owner on a private selection.
TEST_F(X11ClipboardTest, BadOwnersEndInAnErrorNotACrash) {
  ClipboardImage img = noise_image(40, 30, 3);
  Bytes png = encode_png_rgba(img).value();
  struct Case {
    const char* what;
    std::vector<OfferedTarget> offer;
    bool image;
  };
  auto data = [](Bytes b) { return std::make_shared<const Bytes>(std::move(b)); };
  Bytes truncated(png.begin(), png.begin() + png.size() / 2);
  Bytes corrupt = png;
  corrupt[png.size() / 2] ^= 0xFF;
  const std::vector<Case> cases = {
      {"text sent for image/png", {{"image/png", "image/png", data(as_bytes("not an image at all"))}}, true},
      {"truncated PNG", {{"image/png", "image/png", data(truncated)}}, true},
      {"corrupted PNG", {{"image/png", "image/png", data(corrupt)}}, true},
      {"empty image/png", {{"image/png", "image/png", data({})}}, true},
      {"a JPEG only", {{"image/jpeg", "image/jpeg", data({0xFF, 0xD8, 0xFF})}}, true},
      {"100 MB of text", {{"UTF8_STRING", "UTF8_STRING", data(Bytes(100u << 20, 'a'))}}, false},
  };
  for (const auto& c : cases) {
    std::string sel = unique_selection();
    auto owner = private_clipboard(sel);
    ASSERT_TRUE(owner->offer(c.offer).ok()) << c.what;
    auto reader = private_clipboard(sel);
    auto start = Clock::now();
    std::string error = c.image ? reader->read_image().error() : reader->read_text().error();
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_LT(Clock::now() - start, 5s) << c.what;
    EXPECT_EQ(error.find("denied"), std::string::npos) << c.what << ": " << error;
    // The reader is still usable afterwards.
    ASSERT_TRUE(owner->write_text("fine").ok());
    EXPECT_EQ(reader->read_text().value_or("?"), "fine") << c.what;
  }
}

// For the owners on raw connections below.
xcb_atom_t intern_atom(xcb_connection_t* c, const std::string& name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.data()), nullptr);
  xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(r);
  return a;
}

// Tells the requestor that its conversion is done: in `property`, or refused with none.
void send_selection_notify(xcb_connection_t* c, const xcb_selection_request_event_t& r, xcb_atom_t property) {
  char buf[32] = {};
  auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(buf);
  n->response_type = XCB_SELECTION_NOTIFY;
  n->requestor = r.requestor;
  n->selection = r.selection;
  n->target = r.target;
  n->property = property;
  n->time = r.time;
  xcb_send_event(c, 0, r.requestor, 0, buf);
}

// An owner on a raw connection: claims the selection and answers only what `answer` says.
class RawOwner {
 public:
  // answer_incr: answer TARGETS and announce an INCR transfer, then send nothing.
  RawOwner(const std::string& selection, bool answer_incr) : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    w_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    sel_ = atom(selection);
    xcb_set_selection_owner(c_, w_, sel_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    if (answer_incr) thread_ = std::thread([this] { serve_incr(); });
  }
  ~RawOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
  }

 private:
  xcb_atom_t atom(const std::string& name) { return intern_atom(c_, name); }
  void serve_incr() {
    xcb_atom_t targets = atom("TARGETS"), utf8 = atom("UTF8_STRING"), incr = atom("INCR");
    while (!stop_) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (!ev) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        auto* r = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        if (r->target == targets) {
          xcb_atom_t list[] = {targets, utf8};
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, XCB_ATOM_ATOM, 32, 2, list);
        } else {
          std::uint32_t size = 1000;
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, incr, 32, 1, &size);
        }
        send_selection_notify(c_, *r, r->property);
        xcb_flush(c_);
      }
      free(ev);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t w_;
  xcb_atom_t sel_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An owner on a raw connection that serves one PNG as image/png, answers TIMESTAMP when asked to
// list it, and counts how often the image itself was asked for.
class CountingImageOwner {
 public:
  CountingImageOwner(const std::string& selection, Bytes png, bool lists_timestamp)
      : c_(xcb_connect(nullptr, nullptr)), png_(std::move(png)), lists_timestamp_(lists_timestamp) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    w_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    sel_ = atom(selection);
    take(1000);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingImageOwner() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  // Takes the selection anew (a later time, as an owner does for new content).
  void take(std::uint32_t time, std::optional<Bytes> png = std::nullopt) {
    std::lock_guard lock(mutex_);
    if (png) png_ = std::move(*png);
    since_ = time;
    xcb_set_selection_owner(c_, w_, sel_, time);
    // Done once the server answers: readers learn of the new owner from then on.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  int image_requests() const { return image_requests_; }

 private:
  xcb_atom_t atom(const std::string& name) { return intern_atom(c_, name); }
  void serve() {
    const xcb_atom_t targets = atom("TARGETS"), timestamp = atom("TIMESTAMP"), png = atom("image/png");
    while (!stop_) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (!ev) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        std::lock_guard lock(mutex_);
        auto* r = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        xcb_atom_t property = r->property;
        if (r->target == targets) {
          std::vector<xcb_atom_t> list{targets, png};
          if (lists_timestamp_) list.push_back(timestamp);
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, XCB_ATOM_ATOM, 32,
                              static_cast<std::uint32_t>(list.size()), list.data());
        } else if (r->target == timestamp && lists_timestamp_) {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, XCB_ATOM_INTEGER, 32, 1, &since_);
        } else if (r->target == png) {
          ++image_requests_;
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, png, 8,
                              static_cast<std::uint32_t>(png_.size()), png_.data());
        } else {
          property = XCB_ATOM_NONE;
        }
        send_selection_notify(c_, *r, property);
        xcb_flush(c_);
      }
      free(ev);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t w_ = 0;
  xcb_atom_t sel_ = XCB_ATOM_NONE;
  std::mutex mutex_;
  Bytes png_;
  std::uint32_t since_ = 0;
  bool lists_timestamp_;
  std::atomic<int> image_requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The poller asks for the image's digest every cycle, the page for the image after a change: the
// image is decoded once per change and, while nobody takes the selection, sent once (the server
// reports every new owner).
TEST_F(X11ClipboardTest, AChangedImageIsReadOnceForThePollAndThePage) {
  const ClipboardImage first = noise_image(9, 4, 4), second = noise_image(5, 6, 5);
  for (bool lists_timestamp : {true, false}) {
    std::string sel = unique_selection();
    CountingImageOwner owner(sel, encode_png_rgba(first).value(), lists_timestamp);
    auto reader = private_clipboard(sel);

    auto digest = reader->read_image_digest();
    ASSERT_TRUE(digest.ok()) << digest.error();
    EXPECT_EQ(digest->rgba_bytes, first.rgba.size());
    EXPECT_EQ(digest->blake3, digest_of_pixels(first.rgba).blake3);
    auto image = reader->read_image();
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->width, 9u);
    EXPECT_EQ(image->rgba, first.rgba);
    EXPECT_EQ(owner.image_requests(), 1) << "timestamp listed: " << lists_timestamp;

    // Nothing is kept for a second read; polls of the unchanged image need no transfer.
    EXPECT_EQ(reader->read_image().value_or(ClipboardImage{}).rgba, first.rgba);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(reader->read_image_digest().value_or(ClipboardImageDigest{}).blake3, digest->blake3);
    EXPECT_EQ(owner.image_requests(), 2);

    // New content under a new ownership is read again.
    owner.take(2000, encode_png_rgba(second).value());
    auto changed = reader->read_image_digest();
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_EQ(changed->blake3, digest_of_pixels(second.rgba).blake3);
    auto after = reader->read_image_file();
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after->image.height, 6u);
    EXPECT_EQ(after->image.rgba, second.rgba);
    EXPECT_EQ(after->png, encode_png_rgba(second).value()) << "the owner's own file";
    EXPECT_EQ(after->digest.blake3, changed->blake3);
    EXPECT_EQ(owner.image_requests(), 3);

    // The same owner taking the selection again for the same image: read, not decoded as new.
    owner.take(3000);
    EXPECT_EQ(reader->read_image_digest().value_or(ClipboardImageDigest{}).blake3, changed->blake3);
    EXPECT_EQ(owner.image_requests(), 4);
  }
}

// Collects the rows a reader hands over, and counts the images it was made for.
struct RowCollector final : ImageRowSink {
  std::uint32_t width;
  Bytes rgba;
  explicit RowCollector(std::uint32_t w) : width(w) {}
  void row(const std::uint8_t* p) override { rgba.insert(rgba.end(), p, p + static_cast<std::size_t>(width) * 4); }
};

// A large image comes in many INCR chunks and is decoded while they arrive: the rows and the digest
// are those of the whole file. The same file again is not decoded; one that differs only after its
// first bytes is, once it is all there.
TEST_F(X11ClipboardTest, ImagesAreDecodedRowByRowWhileTheyArrive) {
  const ClipboardImage first = noise_image(1100, 1000, 11);
  ClipboardImage second = first;
  for (std::size_t i = second.rgba.size() - 4000; i < second.rgba.size(); ++i) second.rgba[i] ^= 0x55;
  const Bytes first_png = encode_png_rgba(first).value(), second_png = encode_png_rgba(second).value();
  ASSERT_GT(first_png.size(), 4u << 20);
  ASSERT_TRUE(std::equal(first_png.begin(), first_png.begin() + x11::SelectionReader::kHeadBytes, second_png.begin()));

  const std::string sel = unique_selection();
  auto owner = private_clipboard(sel);
  auto reader = private_clipboard(sel);
  int made = 0;
  reader->set_row_sinks([&made](std::uint32_t w, std::uint32_t) {
    ++made;
    return std::make_shared<RowCollector>(w);
  });
  auto rows_of = [](const ClipboardImageFile& f) { return static_cast<RowCollector*>(f.rows.get())->rgba; };

  ASSERT_TRUE(owner->write_image(first_png).ok());
  auto digest = reader->read_image_digest();
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(digest->blake3, digest_of_pixels(first.rgba).blake3);
  auto file = reader->read_image_file();
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(file->rows);
  EXPECT_TRUE(file->image.rgba.empty()) << "the sink took the pixels";
  EXPECT_TRUE(rows_of(*file) == first.rgba);
  EXPECT_TRUE(file->png == first_png);
  EXPECT_EQ(made, 1);

  // Written again (a new ownership): read, not decoded.
  ASSERT_TRUE(owner->write_image(first_png).ok());
  EXPECT_EQ(reader->read_image_digest().value_or(ClipboardImageDigest{}).blake3, digest->blake3);
  EXPECT_EQ(made, 1);

  // The same first bytes, other pixels further on.
  ASSERT_TRUE(owner->write_image(second_png).ok());
  auto changed = reader->read_image_digest();
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->blake3, digest_of_pixels(second.rgba).blake3);
  auto second_file = reader->read_image_file();
  ASSERT_TRUE(second_file.ok()) << second_file.error();
  EXPECT_TRUE(rows_of(*second_file) == second.rgba);
  EXPECT_EQ(made, 2);
}

// The poller sleeps in this wait: a copy by another program ends it, so the copy is read at once.
TEST_F(X11ClipboardTest, ANewOwnerEndsTheWaitForOne) {
  const std::string sel = unique_selection();
  auto reader = private_clipboard(sel);
  EXPECT_EQ(reader->wait_for_new_owner(Clock::now() + 200ms), ClipboardReader::OwnerWait::TimedOut);

  auto writer = private_clipboard(sel);
  std::thread copy([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(writer->write_text("copied").ok());
  });
  const auto deadline = Clock::now() + 20s;
  EXPECT_EQ(reader->wait_for_new_owner(deadline), ClipboardReader::OwnerWait::Changed);
  EXPECT_LT(Clock::now(), deadline);
  copy.join();
  EXPECT_EQ(reader->read_text().value_or("?"), "copied");
}

TEST_F(X11ClipboardTest, OwnersThatStopAnsweringEndInTheTimeLimit) {
  for (bool incr : {false, true}) {
    std::string sel = unique_selection();
    RawOwner owner(sel, incr);
    auto reader = private_clipboard(sel, 300ms);
    auto start = Clock::now();
    auto text = reader->read_text();
    auto took = Clock::now() - start;
    ASSERT_FALSE(text.ok()) << "incr=" << incr;
    EXPECT_NE(text.error().find(incr ? "stopped sending" : "did not answer within 300 ms"), std::string::npos)
        << text.error();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
  }
}

// The owner is another program (an X11Clipboard of its own connections, on a private selection);
// destroying it closes its connections, as a program that quits does.
TEST_F(X11ClipboardTest, ContentOfAnOwnerThatQuitStaysOnTheClipboard) {
  ClipboardImage img = noise_image(9, 4, 5);
  auto data = [](std::string s) { return std::make_shared<const Bytes>(s.begin(), s.end()); };
  const Bytes png = encode_png_rgba(img).value();
  const auto png_data = std::make_shared<const Bytes>(png);
  using Owner = std::shared_ptr<X11Clipboard>;
  struct Case {
    const char* what;
    // Copies with the owner, reads with the reader as the poller does; the owner quits afterwards.
    std::function<void(const std::string& sel, Owner& owner, X11Clipboard& reader)> before_quit;
    std::optional<std::string> text;  // what the clipboard then holds; nothing when empty
    bool image;
    ErrorCode first_read = ErrorCode::Failed;  // the reader's first text read fails with it, unless Failed
  };
  const std::vector<Case> cases = {
      {"text",
       [](auto&, Owner& owner, X11Clipboard& reader) {
         ASSERT_TRUE(owner->write_text("kept \xc3\xa9 text").ok());
         EXPECT_EQ(reader.read_text().value_or("?"), "kept \xc3\xa9 text");
       },
       "kept \xc3\xa9 text", false},
      {"an image",
       [&](auto&, Owner& owner, X11Clipboard& reader) {
         ASSERT_TRUE(owner->write_image(png).ok());
         ASSERT_TRUE(reader.read_image_digest().ok());
       },
       std::nullopt, true},
      {"an image and its text",
       [&](auto&, Owner& owner, X11Clipboard& reader) {
         ASSERT_TRUE(
             owner->offer({{"UTF8_STRING", "UTF8_STRING", data("caption")}, {"image/png", "image/png", png_data}})
                 .ok());
         EXPECT_EQ(reader.read_text().value_or("?"), "caption");
         ASSERT_TRUE(reader.read_image_file().ok());
       },
       "caption", true},
      {"a password manager's secret",
       [&](auto&, Owner& owner, X11Clipboard& reader) {
         ASSERT_TRUE(owner
                         ->offer({{"UTF8_STRING", "UTF8_STRING", data("hunter2")},
                                  {kSecretHintTarget, kSecretHintTarget, data("secret")}})
                         .ok());
         auto text = reader.read_text();
         EXPECT_EQ(text.error_code(), ErrorCode::Secret) << text.error();
         EXPECT_EQ(reader.read_image_digest().error_code(), ErrorCode::Secret);
       },
       std::nullopt, false},
      {"text too large to read",
       [&](auto&, Owner& owner, X11Clipboard& reader) {
         ASSERT_TRUE(owner->write_text(std::string(8192, 'x')).ok());
         EXPECT_NE(reader.read_text().error().find("too large"), std::string::npos);
       },
       std::nullopt, false},
      {"white space only",
       [&](auto&, Owner& owner, X11Clipboard& reader) {
         ASSERT_TRUE(owner->write_text(" \n ").ok());
         EXPECT_EQ(reader.read_text().value_or("?"), " \n ");
       },
       std::nullopt, false},
      {"emptied on purpose first",
       [&](auto&, Owner& owner, X11Clipboard& reader) {
         ASSERT_TRUE(owner->write_text("copied").ok());
         EXPECT_EQ(reader.read_text().value_or("?"), "copied");
         ASSERT_TRUE(owner->clear().ok());
         EXPECT_EQ(reader.read_text().error_code(), ErrorCode::ClipboardEmpty);
       },
       std::nullopt, false},
      {"emptied on purpose just before quitting",
       [&](auto&, Owner& owner, X11Clipboard& reader) {
         ASSERT_TRUE(owner->write_text("copied").ok());
         EXPECT_EQ(reader.read_text().value_or("?"), "copied");
         // The reader learns of the clear and of the quit together, at its next read.
         ASSERT_TRUE(owner->clear().ok());
       },
       std::nullopt, false},
      {"taken by an owner that offers nothing",
       [&](const std::string& sel, Owner& owner, X11Clipboard& reader) {
         ASSERT_TRUE(owner->write_text("copied").ok());
         EXPECT_EQ(reader.read_text().value_or("?"), "copied");
         auto blank = private_clipboard(sel);
         ASSERT_TRUE(blank->offer({}).ok());
         EXPECT_EQ(reader.read_text().error_code(), ErrorCode::ClipboardEmpty);
         owner = blank;  // this one quits
       },
       std::nullopt, false},
      {"another copy, never read, before the quit",
       [&](const std::string& sel, Owner& owner, X11Clipboard& reader) {
         ASSERT_TRUE(owner->write_text("read").ok());
         EXPECT_EQ(reader.read_text().value_or("?"), "read");
         auto next = private_clipboard(sel);
         ASSERT_TRUE(next->write_text("never read").ok());
         owner = next;
       },
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string sel = unique_selection();
    X11ClipboardOptions o;
    o.selection = sel;
    o.max_bytes = 4096;
    auto reader = make_x11_clipboard(o);
    Owner owner = private_clipboard(sel);
    c.before_quit(sel, owner, *reader);
    owner.reset();
    // The reader learns of the quit at its next read, and reads what it put back.
    auto text = reader->read_text();
    auto image = reader->read_image_file();
    // Another program reads it from the clipboard.
    auto other = private_clipboard(sel);
    auto other_text = other->read_text();
    auto other_image = other->read_image_file();
    if (c.text) {
      EXPECT_EQ(text.value_or("?"), *c.text) << c.what << ": " << (text ? "" : text.error());
      EXPECT_EQ(other_text.value_or("?"), *c.text) << c.what;
    } else {
      EXPECT_FALSE(other_text.ok()) << c.what << ": " << other_text.value_or("");
    }
    if (c.image) {
      ASSERT_TRUE(image.ok()) << c.what << ": " << image.error();
      EXPECT_TRUE(image->png == png) << c.what << ": the owner's file, byte for byte";
      ASSERT_TRUE(other_image.ok()) << c.what << ": " << other_image.error();
      EXPECT_TRUE(other_image->png == png) << c.what;
    } else {
      EXPECT_FALSE(other_image.ok()) << c.what;
    }
    if (!c.text && !c.image) {
      EXPECT_EQ(other_text.error_code(), ErrorCode::ClipboardEmpty) << c.what << ": " << other_text.error();
    }
  }
}

// A copy the reader saw once is put back the moment the poller's next read runs after the quit,
// before it could see an empty clipboard, and it stays there through later reads.
TEST_F(X11ClipboardTest, TheRestoredContentReadsAsTheSameContent) {
  const std::string sel = unique_selection();
  auto reader = private_clipboard(sel);
  auto owner = private_clipboard(sel);
  ASSERT_TRUE(owner->write_text("same").ok());
  ASSERT_EQ(reader->read_text().value_or("?"), "same");
  for (int quit = 0; quit < 3; ++quit) {
    owner.reset();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader->read_text().value_or("?"), "same") << quit << "/" << i;
    // A new owner copies the same text and quits again.
    owner = private_clipboard(sel);
    ASSERT_TRUE(owner->write_text("same").ok());
    ASSERT_EQ(reader->read_text().value_or("?"), "same");
  }
  // Without an owner of our own at first, no manager to hand over to: nothing handed over.
  EXPECT_EQ(private_clipboard(sel)->hand_over_to_manager(100ms).value_or(true), false);
}

TEST_F(X11ClipboardTest, PasteKeystrokeReachesTheFocusedWindow) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  xcb_map_window(c, w);
  xcb_flush(c);
  auto wait_for = [&](auto pred, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        bool hit = pred(ev);
        free(ev);
        if (hit) return true;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return false;
  };
  ASSERT_TRUE(wait_for([](xcb_generic_event_t* ev) { return (ev->response_type & 0x7f) == XCB_MAP_NOTIFY; }, 3s));
  // The keystroke goes where the focus is: on once the server says the window has it.
  auto focused = [&] {
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const bool ours = r && r->focus == w;
    free(r);
    return ours;
  };
  for (auto until = Clock::now() + 3s; !focused() && Clock::now() < until;) {
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_flush(c);
    if (!focused()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(focused());

  // The key code that carries the keysym "v" (0x76) in the server's keyboard map.
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
  ASSERT_NE(map, nullptr);
  xcb_keycode_t v = 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map) && !v; ++i)
    if (syms[i] == 0x76) v = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
  free(map);
  ASSERT_NE(v, 0);

  auto sent = send_paste_keystroke();
  ASSERT_TRUE(sent.ok()) << sent.error();
  bool ctrl_v = wait_for(
      [&](xcb_generic_event_t* ev) {
        if ((ev->response_type & 0x7f) != XCB_KEY_PRESS) return false;
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        return k->detail == v && (k->state & XCB_MOD_MASK_CONTROL);
      },
      3s);
  EXPECT_TRUE(ctrl_v) << "no Ctrl+V key press reached the focused window";
  xcb_disconnect(c);
}

// Without a display every operation answers a text that says so, at once.
TEST(X11ClipboardWithoutDisplay, AnswersWhatIsMissing) {
  struct Env {
    const char* value;
    std::string clipboard;
    std::string paste;
  };
  const std::vector<Env> rows = {
      {nullptr, "No X display to reach the clipboard: DISPLAY is not set",
       "Failed to open X display: DISPLAY is not set"},
      {":4242", "Cannot connect to the X display \":4242\" for the clipboard",
       "Failed to open X display: cannot connect to \":4242\""},
  };
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  for (const auto& r : rows) {
    if (r.value)
      setenv("DISPLAY", r.value, 1);
    else
      unsetenv("DISPLAY");
    auto clip = make_x11_clipboard();
    EXPECT_EQ(clip->read_text().error(), r.clipboard);
    EXPECT_EQ(clip->read_image().error(), r.clipboard);
    EXPECT_EQ(clip->write_text("x").error(), r.clipboard);
    EXPECT_EQ(send_paste_keystroke().error(), r.paste);
  }
  if (saved)
    setenv("DISPLAY", keep.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace
}  // namespace quillory
