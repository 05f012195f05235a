#pragma once
// The system clipboard as the program sees it: text and images in, text and PNG images out.
// Implemented by the shell (X11 CLIPBOARD selection) and by test doubles.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ipc.hpp"
#include "result.hpp"

namespace quillory {

// Straight (not premultiplied) 8-bit RGBA, four bytes per pixel, rows top to bottom.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;
};

// What identifies an image's pixels: their byte count and the BLAKE3 hash of the RGBA bytes.
struct ClipboardImageDigest {
  std::size_t rgba_bytes = 0;
  std::array<std::uint8_t, 32> blake3{};
};

// BLAKE3 (its 32-byte output) of any bytes.
std::array<std::uint8_t, 32> blake3_of(const Bytes& bytes);
// BLAKE3 over the pixels, as ClipboardReader::read_image_digest answers it.
ClipboardImageDigest digest_of_pixels(const Bytes& rgba);

// Takes a decoded image's rows (straight RGBA, width x 4 bytes each) one after another, top to
// bottom, while a reader decodes them.
class ImageRowSink {
 public:
  virtual ~ImageRowSink() = default;
  virtual void row(const std::uint8_t* rgba) = 0;
};
// The sink for an image of this size, or null when its rows are not wanted.
using ImageRowSinkFactory = std::function<std::shared_ptr<ImageRowSink>(std::uint32_t width, std::uint32_t height)>;

// An image as its owner offered it: the PNG file itself, with its decoded pixels and their digest.
struct ClipboardImageFile {
  // Its width and height always; the pixels only where no row sink took them instead.
  ClipboardImage image;
  Bytes png;
  ClipboardImageDigest digest;
  // The sink that took the rows (see make_system_clipboard), after every row.
  std::shared_ptr<ImageRowSink> rows;
};

// Reads block the calling thread (never the event loop: call them from a worker) and end within
// the service's time limit. An empty clipboard answers ErrorCode::ClipboardEmpty, content
// without a usable format ErrorCode::NoFormat.
class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  virtual Result<std::string> read_text() = 0;
  virtual Result<ClipboardImage> read_image() = 0;
  // The digest of the image read_image() would answer, for callers that only ask whether the
  // image changed.
  virtual Result<ClipboardImageDigest> read_image_digest();
  // The image with the PNG file it came in (one made from the pixels when the owner offered none).
  virtual Result<ClipboardImageFile> read_image_file();

  enum class OwnerWait { Changed, TimedOut, Unsupported };
  // Waits until `deadline` or until another program takes the clipboard, whichever comes first,
  // so a poller can read a copy at once instead of at its next cycle. Readers that cannot learn
  // of it answer Unsupported at once. Meant for one waiting thread (the poller).
  virtual OwnerWait wait_for_new_owner(std::chrono::steady_clock::time_point deadline);
};

class ClipboardService : public ClipboardReader {
 public:
  // The program owns the clipboard afterwards and serves the content until another program
  // takes it over.
  virtual VoidResult write_text(const std::string& text) = 0;
  // `png` is a complete PNG file; it is offered to other programs as image/png.
  virtual VoidResult write_image(const Bytes& png) = 0;
  virtual VoidResult clear() = 0;
  // At the program's exit: where the desktop runs a clipboard manager, hands it the content the
  // program serves, so it stays on the clipboard. Answers whether the manager took it over; false
  // when there is no manager, nothing of the program's own on the clipboard, or no such service.
  virtual Result<bool> hand_over_to_manager(std::chrono::milliseconds limit) {
    (void)limit;
    return false;
  }
  // Told, on a worker thread, each time the service put what it captured back on the clipboard
  // because the owner went away without a successor; with the failure when it could not.
  using KeptListener = std::function<void(const VoidResult& kept)>;
  // Set before the first read.
  virtual void set_kept_listener(KeptListener listener) { (void)listener; }
};

// The desktop's clipboard (the X11 CLIPBOARD selection, or the compositor's data control). The
// rows of an image it decodes go to a sink from `row_sinks` where one is given: the image file it
// answers then carries that sink instead of the pixels.
std::shared_ptr<ClipboardService> make_system_clipboard(ImageRowSinkFactory row_sinks = {});

}  // namespace quillory
