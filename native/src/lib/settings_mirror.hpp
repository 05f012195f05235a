#pragma once
// What the native side knows of the user's settings without asking the page: read once from the
// store file at start-up, changed afterwards only by command.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

class AppHandle;

inline constexpr std::string_view kAutostartFlag = "--quillory-autostart";
inline constexpr std::string_view kStoreFileName = "app-store.json";

bool stay_on_top_enabled();           // a failed lock answers true
bool start_hidden_on_boot_enabled();  // a failed lock answers false
std::uint8_t tray_language_index();   // a failed lock answers 0
void set_tray_language_index(std::uint8_t index);

// "es" -> 1, "pt" -> 2, anything else (upper case, region suffixes, "en", "") -> 0.
std::uint8_t language_index(std::string_view code);

// Restores the mirror from app-store.json in `data_dir`; every failure is silent.
void load_settings_from_store(const std::filesystem::path& data_dir);
void load_settings_from_store(AppHandle& app);

struct LaunchFlags {
  bool autostart = false;
  bool keep_window_hidden = false;
};
// `start_hidden_on_boot` is asked only when the launch came from the autostart entry.
LaunchFlags compute_launch_flags(const std::vector<std::string>& args);

}  // namespace quillory
