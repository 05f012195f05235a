#include "shell/api/dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "shell/gtk/gtk_window.hpp"

namespace quillory {

namespace {

struct PendingDialog {
  std::function<void(bool)> done;
  bool answered = false;

  void answer(bool ok) {
    if (answered) return;
    answered = true;
    if (done) done(ok);
  }
};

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

void open_dialog(AppHandle& app, const DialogSpec& spec, std::function<void(bool)> done) {
  GtkWindow* parent = nullptr;
  if (auto main = std::dynamic_pointer_cast<GtkMainWindow>(app.get_window("main"))) parent = main->gtk();

  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(spec.kind), GTK_BUTTONS_NONE, "%s", spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  // Without a visible parent the window manager would not raise the dialog over other programs.
  if (!parent || !gtk_widget_get_visible(GTK_WIDGET(parent))) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  if (!spec.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Enter confirms, as the first button of a message box does; Escape answers no.
  gtk_widget_grab_focus(ok);

  auto* pending = new PendingDialog{std::move(done)};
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
  app.run_on_main([&app, spec = std::move(spec), done = std::move(done)]() mutable { open_dialog(app, spec, std::move(done)); });
}

}  // namespace quillory
