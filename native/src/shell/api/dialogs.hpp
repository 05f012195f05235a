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
  // Enter answers the cancel button, which also has the focus: for questions whose "yes" gives
  // something away, so that a person clearing boxes with Enter never says yes by accident.
  bool cancel_by_default = false;
  // Dialogs of one non-empty group share one box: while it is open, another one of the group
  // replaces its title and message instead of opening a box of its own, and every caller hears
  // the answer of that one box.
  std::string group;
};

// `done(true)` when the user chose the OK button; false for cancel, Escape or closing the dialog.
void show_modal_dialog(AppHandle& app, DialogSpec spec, std::function<void(bool)> done);

// An error box of its own for a start that failed before the program has a window (or an event
// loop): the headline in bold over the reason, shown at once; returns when the person closes it.
// Does nothing without a display.
void show_start_failure_dialog(const std::string& title, const std::string& headline, const std::string& reason);

}  // namespace quillory
