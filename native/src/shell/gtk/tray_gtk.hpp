/*
 * Gives callers the GTK tray as a plain TrayIcon, or an error.
 */
#pragma once
#include <gtk/gtk.h>

#include <filesystem>

#include "shell/api/tray.hpp"

namespace quillory {
Result<std::shared_ptr<TrayIcon>> create_gtk_tray(TraySpec spec, const std::filesystem::path& icon_dir);
}
