#pragma once
// Window-state persistence: size, position, maximized, visible, decorations and full-screen of
// each window in `.window-state.json` in the application data folder, restored when the app
// starts and saved on request.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/api/app_handle.hpp"
#include "shell/api/plugin.hpp"

namespace quillory {

namespace window_state_flags {
inline constexpr std::uint32_t kSize = 1;
inline constexpr std::uint32_t kPosition = 2;
inline constexpr std::uint32_t kMaximized = 4;
inline constexpr std::uint32_t kVisible = 8;
inline constexpr std::uint32_t kDecorations = 16;
inline constexpr std::uint32_t kFullscreen = 32;
inline constexpr std::uint32_t kAll = 63;
}  // namespace window_state_flags

inline constexpr const char* kWindowStateFileName = ".window-state.json";

struct SavedWindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // the position before the window was maximized
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = false;
  bool fullscreen = false;
};

Json to_json(const SavedWindowState& s);
std::optional<SavedWindowState> saved_state_from_json(const Json& j);

// What the program uses: save every window, restore one.
class WindowStateService {
 public:
  virtual ~WindowStateService() = default;
  virtual VoidResult save_window_state(AppHandle& app, std::uint32_t flags) = 0;
  virtual VoidResult restore_state(Window& window, std::uint32_t flags) = 0;
};

class WindowStateStore final : public WindowStateService {
 public:
  using ErrorSink = std::function<void(const std::string& context, const std::string& detail)>;
  WindowStateStore(std::filesystem::path file, std::vector<std::string> labels, ErrorSink on_error);

  // Reads the file once; an unreadable file is moved aside and reported.
  void load();
  // Keeps the last normal (not maximized, not full-screen) geometry, as maximizing loses it.
  void track(Window& window);

  VoidResult save_window_state(AppHandle& app, std::uint32_t flags) override;
  VoidResult restore_state(Window& window, std::uint32_t flags) override;

  std::optional<SavedWindowState> cached(const std::string& label) const;
  const std::filesystem::path& file() const { return file_; }

 private:
  SavedWindowState capture(Window& window, std::uint32_t flags, const SavedWindowState* before) const;
  VoidResult write_file() const;

  const std::filesystem::path file_;
  const std::vector<std::string> labels_;
  ErrorSink on_error_;
  mutable std::mutex mutex_;
  std::map<std::string, SavedWindowState> states_;
  std::map<std::string, WindowGeometry> normal_;
};

class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateStore::ErrorSink on_error = {}, std::vector<std::string> labels = {"main"});

  std::string name() const override { return "window-state"; }
  void register_commands(CommandRegistry& registry) override;
  // Restores each window's saved state with every flag and registers the service.
  VoidResult initialize(AppHandle& app) override;
  void on_window_event(AppHandle& app, Window& window, const WindowEvent& event) override;

 private:
  WindowStateStore::ErrorSink on_error_;
  std::vector<std::string> labels_;
  AppHandle* app_ = nullptr;
  std::shared_ptr<WindowStateStore> store_;
};

}  // namespace quillory
