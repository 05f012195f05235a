#include "shell/gtk/key_handback.hpp"

#include <algorithm>

namespace quillory {

// GTK 3 keeps key snoopers, deprecated but the only hook that runs before its viewability check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

KeyHandback::KeyHandback(GtkWidget* window, GtkWidget* view) : window_(window), view_(view) {
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_view_key_press), this);
  snooper_ = gtk_key_snooper_install(snoop, this);
}

KeyHandback::~KeyHandback() {
  if (snooper_) gtk_key_snooper_remove(snooper_);
  g_signal_handlers_disconnect_by_data(view_, this);
}

#pragma GCC diagnostic pop

KeyHandback::Press KeyHandback::press_of(const GdkEventKey* event) {
  return Press{event->time, event->hardware_keycode, event->keyval};
}

gboolean KeyHandback::on_view_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* h = static_cast<KeyHandback*>(self);
  h->seen_[h->next_] = press_of(event);
  h->next_ = (h->next_ + 1) % h->seen_.size();
  return FALSE;
}

gint KeyHandback::snoop(GtkWidget* grab_widget, GdkEventKey* event, gpointer self) {
  auto* h = static_cast<KeyHandback*>(self);
  if (event->type != GDK_KEY_PRESS || !event->window || gdk_window_is_viewable(event->window)) return FALSE;
  if (!grab_widget || gtk_widget_get_toplevel(grab_widget) != h->window_) return FALSE;
  // A fresh press for a hidden window is dropped as GTK would; only a hand-back goes to the view.
  if (std::find(h->seen_.begin(), h->seen_.end(), press_of(event)) == h->seen_.end()) return FALSE;
  if (auto handler = GTK_WIDGET_GET_CLASS(h->view_)->key_press_event) handler(h->view_, event);
  return TRUE;
}

}  // namespace quillory
