/*
 * Tells whether the calling thread owns GLib's default main context, and queues functions on that
 * context as one-shot idle callbacks.
 */
#include "shell/gtk/main_loop.hpp"

#include <glib.h>

namespace quillory {

// Ownership is what counts: while no thread has acquired the context, this is false even on the
// thread that will run it.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source also runs the destroy callback, which deletes the boxed function.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quillory
