#pragma once
// The system's save-file dialog, without blocking the event loop.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_handle.hpp"

namespace quillory {

struct SaveDialogOptions {
  std::string filter_name;              // "PNG Image"
  std::vector<std::string> extensions;  // {"png"}
  std::string suggested_name;
  // In the program's language, which need not be the desktop's; empty: GTK's English defaults.
  std::string title;
  std::string accept_label;
  std::string cancel_label;
};

// Where the user chose to save: a local path, or (for a location without one) its URI.
struct SaveDialogChoice {
  std::string path;
  std::string uri;
};

// Called once on the event-loop thread when the dialog closes; nullopt when it was cancelled.
using SaveDialogDone = std::function<void(std::optional<SaveDialogChoice>)>;
using SaveDialogFn = std::function<void(SaveDialogOptions, SaveDialogDone)>;

// Opens the dialog on the event-loop thread (from any thread), modal to the program's window.
void show_save_dialog(AppHandle& app, SaveDialogOptions options, SaveDialogDone done);

}  // namespace quillory
