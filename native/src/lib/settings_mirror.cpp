/*
 * Keeps a process-wide copy of a few user settings so that native code can read them directly.
 * Both loaders reduce the store file to one JSON object and pass it to restore_from, which unpacks
 * the settings text inside and writes the fields it recognises into host_state().
 * compute_launch_flags and the small getters read that same state, so a load has to come before
 * them or they answer with what the state held earlier.
 */
#include "lib/settings_mirror.hpp"

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "lib/host_state.hpp"
#include "logging/logging.hpp"
#include "plugins/store/store_service.hpp"
#include "shell/api/app_handle.hpp"

namespace quillory {

// Built on the first call, which C++ makes thread-safe, so callers do not depend on the order of
// static initialisation.
HostState& host_state() {
  static HostState state;
  return state;
}

bool stay_on_top_enabled() { return host_state().stay_on_top.load_or(true); }
bool start_hidden_on_boot_enabled() { return host_state().start_hidden_on_boot.load_or(false); }
std::uint8_t tray_language_index() { return host_state().tray_language.load_or(0); }
void set_tray_language_index(std::uint8_t index) { host_state().tray_language.store(index); }

std::uint8_t language_index(std::string_view code) {
  if (code == "es") return 1;
  if (code == "pt") return 2;
  return 0;
}

namespace {

void restore_from(const nlohmann::json& file) {
  // The first key holding a string decides; a bad string there is not followed by the next key.
  const nlohmann::json* record_text = nullptr;
  for (const char* key : {"settings-store", "dev-settings-store"}) {
    auto it = file.find(key);
    if (it != file.end() && it->is_string()) {
      record_text = &*it;
      break;
    }
  }
  if (!record_text) return;
  // The value is a string that itself holds JSON, hence a second parse: {"settings-store":
  // "{\"state\":{\"language\":\"es\"}}"} ends as tray language 1. With exceptions off, malformed
  // text gives a discarded value instead of a throw.
  nlohmann::json envelope = nlohmann::json::parse(record_text->get_ref<const std::string&>(), nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) return;
  auto state_it = envelope.find("state");
  if (state_it == envelope.end() || !state_it->is_object()) return;
  const nlohmann::json& state = *state_it;

  HostState& hs = host_state();
  // Fields are checked one by one: a missing or wrongly typed one keeps its current value and does
  // not stop those after it.
  if (auto it = state.find("stayOnTop"); it != state.end() && it->is_boolean()) {
    hs.stay_on_top.store(it->get<bool>());
    log_lib().info("[STARTUP] Restored stayOnTop={}", it->get<bool>());
  }
  if (auto it = state.find("hideDockIcon"); it != state.end() && it->is_boolean()) {
    hs.hide_dock_icon.store(it->get<bool>());
    log_lib().info("[STARTUP] Restored hideDockIcon={}", it->get<bool>());
  }
  if (auto it = state.find("startHiddenOnBoot"); it != state.end() && it->is_boolean()) {
    hs.start_hidden_on_boot.store(it->get<bool>());
    log_lib().info("[STARTUP] Restored startHiddenOnBoot={}", it->get<bool>());
  }
  if (auto it = state.find("language"); it != state.end() && it->is_string()) {
    const auto& code = it->get_ref<const std::string&>();
    // The mirror holds the index while the log shows the raw code, so "fr" is logged as fr but
    // stored as 0.
    set_tray_language_index(language_index(code));
    log_lib().info("[STARTUP] Restored language={}", code);
  }
}

}  // namespace

void load_settings_from_store(const std::filesystem::path& data_dir) {
  log_lib().info("[STARTUP] Loading settings from store file...");
  if (data_dir.empty()) return;
  // Never a FIFO, a device or a link, and nothing beyond the size limit.
  FileRead read = read_regular_file(data_dir / kStoreFileName);
  if (read.kind != FileRead::Kind::Text) return;
  nlohmann::json file = nlohmann::json::parse(read.text, nullptr, /*allow_exceptions=*/false);
  if (file.is_discarded() || !file.is_object()) return;
  restore_from(file);
}

void load_settings_from_store(AppHandle& app) {
  auto store = app.state<StoreService>();
  if (!store) return load_settings_from_store(app.app_data_dir());
  // The store service has been reading the file since it started: take its copy rather than read
  // the file a second time on the event loop.
  log_lib().info("[STARTUP] Loading settings from store file...");
  auto id = store->load(std::string(kStoreFileName));
  if (!id) return;
  nlohmann::json file = nlohmann::json::object();
  // Rebuilds the file's shape from the two keys restore_from looks for, so its order of preference
  // applies here too.
  for (const char* key : {"settings-store", "dev-settings-store"})
    if (auto v = store->get(*id, key); v && v->second) file[key] = v->first;
  restore_from(file);
}

LaunchFlags compute_launch_flags(const std::vector<std::string>& args) {
  LaunchFlags flags;
  for (const auto& a : args)
    if (a == kAutostartFlag) flags.autostart = true;
  // Needs both conditions: an autostart launch with the setting off still shows the window, and so
  // does a manual launch with it on.
  flags.keep_window_hidden = flags.autostart && start_hidden_on_boot_enabled();
  return flags;
}

}  // namespace quillory
