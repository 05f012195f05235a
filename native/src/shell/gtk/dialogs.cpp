#include "shell/api/dialogs.hpp"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/glib_ptr.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace quillory {

namespace {

// One open box and everyone waiting for its answer (several, for a box of a group).
struct PendingDialog {
  std::vector<std::function<void(bool)>> waiting;
  std::string group;
  GtkWidget* dialog = nullptr;
  bool answered = false;

  void answer(bool ok);
};

// The open box of each group; touched on the event-loop thread only.
std::map<std::string, PendingDialog*>& open_groups() {
  static std::map<std::string, PendingDialog*> groups;
  return groups;
}

void PendingDialog::answer(bool ok) {
  if (answered) return;
  answered = true;
  if (!group.empty()) {
    auto& groups = open_groups();
    if (auto it = groups.find(group); it != groups.end() && it->second == this) groups.erase(it);
  }
  for (auto& done : waiting)
    if (done) done(ok);
}

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
    case DialogKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// A box is as wide as its message; a short message would leave the window manager too little room
// for the title ("Auth... iled"). Wide enough for the title in bold, plus the title bar's buttons.
void fit_title(GtkWidget* dialog, const std::string& title) {
  GObjectPtr<PangoLayout> layout(gtk_widget_create_pango_layout(dialog, title.c_str()));
  std::unique_ptr<PangoAttrList, decltype(&pango_attr_list_unref)> bold(pango_attr_list_new(), pango_attr_list_unref);
  pango_attr_list_insert(bold.get(), pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_layout_set_attributes(layout.get(), bold.get());
  int width = 0;
  pango_layout_get_pixel_size(layout.get(), &width, nullptr);
  constexpr int kTitleBarButtonsAndMargins = 160;
  int wanted = width + width / 8 + kTitleBarButtonsAndMargins;
  int current = -1;
  gtk_widget_get_size_request(dialog, &current, nullptr);
  if (wanted > current) gtk_widget_set_size_request(dialog, wanted, -1);
}

void open_dialog(AppHandle& app, const DialogSpec& spec, std::function<void(bool)> done) {
  if (!spec.group.empty()) {
    if (auto it = open_groups().find(spec.group); it != open_groups().end()) {
      PendingDialog* open = it->second;
      g_object_set(open->dialog, "text", spec.message.c_str(), nullptr);
      gtk_window_set_title(GTK_WINDOW(open->dialog), spec.title.c_str());
      fit_title(open->dialog, spec.title);
      open->waiting.push_back(std::move(done));
      return;
    }
  }

  GtkWindow* parent = nullptr;
  if (auto main = std::dynamic_pointer_cast<GtkMainWindow>(app.get_window("main"))) parent = main->gtk();

  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             message_type(spec.kind), GTK_BUTTONS_NONE, "%s", spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  fit_title(dialog, spec.title);
  // Without a visible parent the window manager would not raise the dialog over other programs.
  if (!window_on_screen(parent)) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  GtkWidget* cancel = nullptr;
  if (!spec.cancel_label.empty())
    cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.c_str(), GTK_RESPONSE_OK);
  if (cancel && spec.cancel_by_default) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_widget_grab_focus(cancel);
  } else {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Enter confirms, as the first button of a message box does; Escape answers no.
    gtk_widget_grab_focus(ok);
  }

  auto* pending = new PendingDialog{};
  pending->waiting.push_back(std::move(done));
  pending->group = spec.group;
  pending->dialog = dialog;
  if (!spec.group.empty()) open_groups()[spec.group] = pending;
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     static_cast<PendingDialog*>(data)->answer(response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  // Destroyed without an answer (its parent went away): the caller still hears "no".
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* p = static_cast<PendingDialog*>(data);
                     p->answer(false);
                     delete p;
                   }),
                   pending);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void show_modal_dialog(AppHandle& app, DialogSpec spec, std::function<void(bool)> done) {
  if (g_main_context_is_owner(g_main_context_default())) {
    open_dialog(app, spec, std::move(done));
    return;
  }
  app.run_on_main(
      [&app, spec = std::move(spec), done = std::move(done)]() mutable { open_dialog(app, spec, std::move(done)); });
}

void show_start_failure_dialog(const std::string& title, const std::string& headline, const std::string& reason) {
  // GTK may not be up yet (a failure before the display was opened); without a display nobody sees it.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  fit_title(dialog, title);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace quillory
