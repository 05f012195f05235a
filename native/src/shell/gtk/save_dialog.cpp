// The save-file dialog (GtkFileChooserDialog), shown without a nested main loop: the answer comes
// through the "response" signal.
#include <gtk/gtk.h>

#include <cctype>

#include "common/glib_ptr.hpp"
#include "shell/api/save_dialog.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace quillory {

namespace {

// Shared by the dialog's "response" and "destroy" handlers, and freed by the latter. Both call
// answer, and the first call decides.
struct PendingSave {
  SaveDialogDone done;
  bool answered = false;

  void answer(std::optional<SaveDialogChoice> choice) {
    if (answered) return;
    // Set before the callback runs, so an answer arriving from within it is ignored.
    answered = true;
    if (done) done(std::move(choice));
  }
};

// The program's window: the main window, else whatever window the application has active.
GtkWindow* parent_window(AppHandle& app) {
  // If there is no "main" window, or it is not a GtkMainWindow, the search goes on below.
  if (auto main = std::dynamic_pointer_cast<GtkMainWindow>(app.get_window("main"))) return main->gtk();
  if (GApplication* g = g_application_get_default(); g && GTK_IS_APPLICATION(g))
    if (GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(g))) return active;
  // Last resort: the first toplevel, or null when there is none. Only the list is freed, as the
  // windows are not ours.
  GList* top = gtk_window_list_toplevels();
  GtkWindow* first = top ? GTK_WINDOW(top->data) : nullptr;
  g_list_free(top);
  return first;
}

// "*.png" matching any letter case, since GTK's patterns are case-sensitive.
std::string any_case_pattern(const std::string& ext) {
  // Each letter becomes a two-letter set and other characters stay as they are: "mp3" gives
  // "*.[mM][pP]3".
  std::string p = "*.";
  // Read as unsigned char because isalpha is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// Must run on the main thread. It returns as soon as the dialog is presented; `done` is called
// later from a signal handler.
void open_save_dialog(AppHandle& app, const SaveDialogOptions& options, SaveDialogDone done) {
  GtkWindow* parent = parent_window(app);
  // Returns a pointer into the option's own string, which is valid here because `options` outlives
  // the call that builds the dialog.
  auto or_default = [](const std::string& text, const char* fallback) {
    return text.empty() ? fallback : text.c_str();
  };
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(or_default(options.title, "Save File"), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                  or_default(options.cancel_label, "_Cancel"), GTK_RESPONSE_CANCEL,
                                  or_default(options.accept_label, "_Save"), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Closing the parent destroys the dialog without a response, which is the case the "destroy"
  // handler answers.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // With the main window hidden nothing would raise the dialog over other programs.
  if (!window_on_screen(parent)) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK asks before an existing file is chosen, so an accept response comes after the person has
  // agreed to replace it.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!options.filter_name.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter_name.c_str());
    for (const auto& ext : options.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (!options.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  // Owned by the dialog's signals from here on: the "destroy" handler deletes it, so it lives
  // exactly as long as the dialog needs it.
  auto* pending = new PendingSave{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<PendingSave*>(data);
                     // Stays empty for a cancel, a closed dialog or an accept without a file, and
                     // `done` then receives nullopt.
                     std::optional<SaveDialogChoice> choice;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d)));
                       if (file) {
                         SaveDialogChoice c;
                         // A file without a local path, such as one on a remote mount, gives null
                         // here; the path then keeps its default while the URI can still be set.
                         if (GCharPtr path{g_file_get_path(file.get())}) c.path = path.get();
                         if (GCharPtr uri{g_file_get_uri(file.get())}) c.uri = uri.get();
                         choice = std::move(c);
                       }
                     }
                     // Must come before the destroy, which runs the other handler at once: that
                     // one would answer nullopt first and then delete `p`. Nothing may use `p`
                     // after it.
                     p->answer(std::move(choice));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  // Destroyed without an answer (its parent went away): the caller hears "cancelled".
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* p = static_cast<PendingSave*>(data);
                     p->answer(std::nullopt);
                     delete p;
                   }),
                   pending);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

// Opens the dialog directly when the caller owns the main context, otherwise queues it. The queued
// call owns the options and the callback but keeps only a pointer to `app`, which must still exist
// when it runs.
void show_save_dialog(AppHandle& app, SaveDialogOptions options, SaveDialogDone done) {
  if (g_main_context_is_owner(g_main_context_default())) {
    open_save_dialog(app, options, std::move(done));
    return;
  }
  AppHandle* handle = &app;
  app.run_on_main([handle, options = std::move(options), done = std::move(done)]() mutable {
    open_save_dialog(*handle, options, std::move(done));
  });
}

}  // namespace quillory
