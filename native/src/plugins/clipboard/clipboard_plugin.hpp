#pragma once
// plugin:clipboard-manager: the page's clipboard reads and writes (text, images as bytes, clear),
// run on a worker thread. The service is also registered as managed state for the poller.
#include <chrono>
#include <memory>

#include "shell/api/clipboard.hpp"
#include "shell/api/plugin.hpp"

namespace quillory {

class TaskQueue;
class KeptOriginals;

// read_image answers 8 bytes (width, height: little-endian u32) followed by the RGBA pixels.
Bytes encode_image_answer(ClipboardImage image);

class ClipboardManagerPlugin final : public Plugin {
 public:
  // How long the exit waits for the desktop's clipboard manager to save the content.
  static constexpr std::chrono::milliseconds kHandOverLimit{3000};

  // Without a service the system clipboard (X11 CLIPBOARD) is used.
  explicit ClipboardManagerPlugin(std::shared_ptr<ClipboardService> service = nullptr);
  ~ClipboardManagerPlugin() override;

  std::string name() const override { return "clipboard-manager"; }
  void register_commands(CommandRegistry& registry) override;
  // Registers the service with app.manage<ClipboardService>().
  VoidResult initialize(AppHandle& app) override;

  const std::shared_ptr<ClipboardService>& service() const { return service_; }

 private:
  std::shared_ptr<ClipboardService> service_;
  std::shared_ptr<TaskQueue> worker_;
  std::shared_ptr<KeptOriginals> kept_;
};

std::unique_ptr<Plugin> make_clipboard_plugin();

}  // namespace quillory
