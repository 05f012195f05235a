// The floor of any program drawn by WebKitGTK here: one window, one view, a one-line page, set up
// as Quillory sets up its own (sandboxed web process, document-viewer cache, and, by the program's
// own rule, compositing and GDK's GL off where GL is software only). It prints "loaded" once the
// page has loaded and, unless told to stay (for the memory figure), ends. What Quillory takes
// beyond this is its own; this much it cannot shed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "shell/gtk/web_memory.hpp"

static bool stay;

static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("loaded");
  std::fflush(stdout);
  if (!stay) std::exit(0);
}

int main(int argc, char** argv) {
  stay = argc > 1 && g_strcmp0(argv[1], "--stay") == 0;
  const bool software_gl = quillory::gl_is_software();
  if (software_gl) g_setenv("GDK_GL", "disable", FALSE);
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  WebKitSettings* settings = webkit_settings_new();
  if (software_gl) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>Quillory</p>", "about:blank");
  gtk_main();
  return 0;
}
