/*
 * Switches start at log-in on and off by writing, deleting and reading one desktop entry. The
 * plugin's commands call the entry directly and answer before they return. No on/off state is kept
 * in memory, so is_enabled also sees changes other programs made to the file.
 */
#include "plugins/autostart/autostart_plugin.hpp"

#include "common/atomic_file.hpp"
#include "manifest/build_settings.hpp"
#include "plugins/autostart/desktop_entry.hpp"

namespace quillory {

// The program and its arguments are quoted by desktop_exec_line, but app_name goes in as it stands
// and so must contain no line break or backslash.
std::string AutostartEntry::text() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         app_name +
         "\n"
         "Exec=" +
         desktop_exec_line(program, args) +
         "\n"
         "Icon=quillory\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n"
         "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management\n";
}

// Writes the whole entry anew. The text has no Hidden key, so enabling also turns on an entry that
// had been switched off with Hidden=true.
VoidResult AutostartEntry::enable() const {
  if (program.empty()) return make_error("Failed to enable autostart: the program's own path is unknown");
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return make_error("Failed to enable autostart: cannot create " + file.parent_path().string() + ": " + ec.message());
  if (auto s = write_file_atomically(file, text(), 0644); !s)
    return make_error("Failed to enable autostart: " + s.error());
  return {};
}

VoidResult AutostartEntry::disable() const {
  std::error_code ec;
  // Removing a file that does not exist is no error, so disabling twice succeeds.
  std::filesystem::remove(file, ec);
  if (ec) return make_error("Failed to disable autostart: cannot remove " + file.string() + ": " + ec.message());
  return {};
}

// An unreadable file is an error, while no content means disabled. The value must be exactly
// "true"; an entry without Hidden counts as enabled.
Result<bool> AutostartEntry::is_enabled() const {
  auto text = read_whole_file(file);
  if (!text) return make_error("Failed to read the autostart entry: " + text.error());
  if (!text->has_value()) return false;
  auto hidden = desktop_entry_value(**text, "Hidden");
  return !(hidden && *hidden == "true");
}

// The program path is read once, here; enable() later writes this stored path.
AutostartPlugin::AutostartPlugin(std::vector<std::string> launch_args)
    : entry_{xdg_config_home() / "autostart" / (std::string(build::app_identifier) + ".desktop"), "Quillory",
             program_path(), std::move(launch_args)} {}

void AutostartPlugin::register_commands(CommandRegistry& registry) {
  // The handlers capture `this`, so the plugin must outlive their use by the registry.
  registry.add("autostart", "enable", [this](Invocation inv) { inv.respond(Reply::from(entry_.enable())); });
  registry.add("autostart", "disable", [this](Invocation inv) { inv.respond(Reply::from(entry_.disable())); });
  registry.add("autostart", "is_enabled", [this](Invocation inv) { inv.respond(Reply::from(entry_.is_enabled())); });
}

}  // namespace quillory
