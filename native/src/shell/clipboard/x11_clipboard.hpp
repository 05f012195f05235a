#pragma once
// The X11 clipboard service: the CLIPBOARD selection, read and served on private X connections
// by worker threads, never through the GTK main loop, so a stuck owner cannot freeze the window.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "shell/api/clipboard.hpp"

namespace quillory {

struct X11ClipboardOptions {
  std::string display;                                // empty: $DISPLAY
  std::string selection = "CLIPBOARD";                // tests use a private selection
  std::chrono::milliseconds answer_timeout{2000};     // each answer of the owner, each INCR chunk
  std::chrono::milliseconds transfer_timeout{10000};  // one whole read
  std::size_t max_bytes = 64u << 20;                  // larger content is refused, not read
};

// Error texts of the reads (codes ClipboardEmpty and NoFormat); the page treats them as an expected miss.
inline constexpr const char* kClipboardEmptyText = "The clipboard is empty";
inline constexpr const char* kClipboardNoFormatText = "The clipboard content is not available in the requested format";
// Code Secret: a password manager's copy, which the history never takes.
inline constexpr const char* kClipboardSecretText =
    "The clipboard content is marked secret by its owner and was skipped";
// The target by which password managers (KeePassXC, KWallet, 1Password, wl-copy --sensitive) mark
// a copy as secret. Its value is "secret"; some send another, so offering it is what counts.
inline constexpr const char* kSecretHintTarget = "x-kde-passwordManagerHint";

// One target the program offers while it owns the selection.
struct OfferedTarget {
  std::string target;  // "UTF8_STRING", "image/png", ...
  std::string type;    // the property type of the answer
  std::shared_ptr<const Bytes> data;
};

class X11Clipboard : public ClipboardService {
 public:
  // Offers exactly these targets (TARGETS and TIMESTAMP are added); the way the text and image
  // writes work, open to tests that need an owner sending unusual data.
  virtual VoidResult offer(std::vector<OfferedTarget> targets) = 0;
  // A decoded image's rows go to a sink from `factory` (see make_system_clipboard).
  virtual void set_row_sinks(ImageRowSinkFactory factory) = 0;
};

std::shared_ptr<X11Clipboard> make_x11_clipboard(X11ClipboardOptions options = {});

}  // namespace quillory
