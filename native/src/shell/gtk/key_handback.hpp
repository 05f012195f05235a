#pragma once
// A key press the page leaves alone comes back from WebKit's web process, and the view re-dispatches
// it through GTK after marking itself to pass the next key it sees straight on. When the window was
// hidden in between (Alt+V hides it right after the Alt press went to the page), GTK drops a key
// press for a window that is no longer viewable before the view sees it. The mark then stays, and
// the first key typed after the next show never reaches the page. A key snooper sees the press
// before that drop: a press that the view has taken before is handed to the view's own handler,
// which clears the mark and lets the key go.
#include <gtk/gtk.h>

#include <array>

namespace quillory {

class KeyHandback {
 public:
  KeyHandback(GtkWidget* window, GtkWidget* view);
  ~KeyHandback();
  KeyHandback(const KeyHandback&) = delete;
  KeyHandback& operator=(const KeyHandback&) = delete;

 private:
  struct Press {
    guint32 time = 0;
    guint16 keycode = 0;
    guint keyval = 0;
    bool operator==(const Press&) const = default;
  };
  static Press press_of(const GdkEventKey* event);
  static gboolean on_view_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gint snoop(GtkWidget* grab_widget, GdkEventKey* event, gpointer self);

  GtkWidget* window_;
  GtkWidget* view_;
  guint snooper_ = 0;
  // The last presses the view took; a hand-back follows its press within a few keys.
  std::array<Press, 8> seen_{};
  std::size_t next_ = 0;
};

}  // namespace quillory
