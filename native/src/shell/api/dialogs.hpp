#pragma once
// Modal message and question dialogs on the main window. The event loop keeps running while a
// dialog is open; the answer arrives through `done`, once, on the event-loop thread.
#include <functional>
#include <string>

#include "shell/api/app_handle.hpp"

namespace quillory {

enum class DialogKind { Info, Warning, Error };

struct DialogSpec {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  std::string ok_label = "OK";
  // Empty: a message dialog with the one button.
  std::string cancel_label;
};

// `done(true)` when the user chose the OK button; false for cancel, Escape or closing the dialog.
void show_modal_dialog(AppHandle& app, DialogSpec spec, std::function<void(bool)> done);

}  // namespace quillory
