// The tray icon on a desktop whose tray is an XEmbed one (trayer under scripts/with-desktop, with
// no indicator host on the session bus): the icon lands in the tray without a word from GTK on
// stderr, and is gone again when the tray icon is let go.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/api/png.hpp"
#include "shell/gtk/tray_gtk.hpp"

// Last: Xlib defines names (None, Bool) that the headers above use.
#include <gdk/gdkx.h>

namespace quillory {
namespace {

using Clock = std::chrono::steady_clock;

// What the process writes to stderr between its construction and stop().
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/quillory-tray-stderr-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() {
    stop();
    std::filesystem::remove(path_);
  }
  std::string stop() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// The status icon's window in the tray: a plug that the tray embedded and mapped.
GtkWidget* embedded_tray_window() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (g_strcmp0(G_OBJECT_TYPE_NAME(w), "GtkTrayIcon") == 0 && gtk_plug_get_embedded(GTK_PLUG(w)) &&
        gtk_widget_get_mapped(w))
      found = w;
  }
  g_list_free(windows);
  return found;
}

bool tray_window_present() {
  bool present = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next)
    if (g_strcmp0(G_OBJECT_TYPE_NAME(l->data), "GtkTrayIcon") == 0 && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      present = true;
  g_list_free(windows);
  return present;
}

template <class Done>
bool pump_until(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// Runs what is due now, after a round trip to the server: the events that the tray's last requests
// caused are handled by then.
void settle() {
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(X11Tray, TheFallbackIconLandsInTheTrayWithoutAWarning) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/with-desktop)";
  StderrCapture captured;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  if (XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) == None)
    GTEST_SKIP() << "needs an XEmbed tray (scripts/with-desktop runs one)";
  ClipboardImage image{22, 22, Bytes(22 * 22 * 4, 0)};
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = (i / 4) % 3 ? 0xff : 0;
  TraySpec spec;
  spec.id = "quillory-tray-test-" + std::to_string(getpid());
  spec.tooltip = "Tray test";
  spec.png_icon = encode_png_rgba(image).value();
  spec.items = {{"show", "Show"}, {"quit", "Quit"}};
  const auto dir = std::filesystem::temp_directory_path() / spec.id;
  {
    auto tray = create_gtk_tray(spec, dir);
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(pump_until([] { return embedded_tray_window() != nullptr; }))
        << "the icon never reached the tray; stderr: " << captured.stop();
    // Drawn at its size in the tray: the work that follows the map is done too.
    GtkWidget* icon = embedded_tray_window();
    ASSERT_TRUE(pump_until([icon] {
      settle();
      return gtk_widget_get_allocated_width(icon) > 1;
    }));
    settle();
    EXPECT_TRUE((*tray)->set_tooltip("Another title").ok());
    settle();
  }
  EXPECT_TRUE(pump_until([] { return !tray_window_present(); })) << "the icon stays in the tray after its end";
  settle();
  const std::string said = captured.stop();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(said.find("CRITICAL"), std::string::npos) << said;
  EXPECT_EQ(said.find("WARNING"), std::string::npos) << said;
}

}  // namespace
}  // namespace quillory
