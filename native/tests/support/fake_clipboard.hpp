/*
 * Text and image are two separate results held in memory, so a read returns whatever the test or
 * an earlier write_text left there. A written image does not feed read_image; its bytes go to
 * written_png for the test to look at.
 */
#pragma once
// A clipboard whose content the test sets; it records the PNG written to it.
#include <stdexcept>
#include <string>

#include "shell/api/clipboard.hpp"

namespace quillory::test_support {

class FakeClipboard : public ClipboardService {
 public:
  Result<std::string> text = make_error("The clipboard is empty", ErrorCode::ClipboardEmpty);
  Result<ClipboardImage> image = make_error("The clipboard is empty", ErrorCode::ClipboardEmpty);
  bool throw_on_read = false;
  int reads = 0;

  Result<std::string> read_text() override {
    // Counted before the throw, so a read job that fails still shows in reads; text and image
    // reads share the counter.
    ++reads;
    if (throw_on_read) throw std::runtime_error("read job failed");
    return text;
  }
  Result<ClipboardImage> read_image() override {
    ++reads;
    if (throw_on_read) throw std::runtime_error("read job failed");
    return image;
  }
  VoidResult write_text(const std::string& t) override {
    text = t;
    return {};
  }
  VoidResult write_image(const Bytes& png) override {
    written_png = png;
    return {};
  }
  // Puts both results back to the ClipboardEmpty error; written_png and reads keep their values.
  VoidResult clear() override {
    text = make_error("The clipboard is empty", ErrorCode::ClipboardEmpty);
    image = make_error("The clipboard is empty", ErrorCode::ClipboardEmpty);
    return {};
  }
  Bytes written_png;
};

}  // namespace quillory::test_support
