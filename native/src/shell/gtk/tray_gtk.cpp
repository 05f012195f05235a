/*
 * Puts an icon with a menu in the desktop's tray through the Ayatana indicator library, and
 * supplies the status icon itself where that library falls back to one. create_gtk_tray makes an
 * AyatanaTray and runs its build step, which writes the PNG to disk, creates an indicator that
 * finds it by folder and name, and then attaches the menu. A click on an item travels back through
 * on_activate to the spec's on_menu_item with the item's id. The fallback icon is kept as object
 * data on the indicator, which is how later title changes reach it.
 */
#include "shell/gtk/tray_gtk.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "common/atomic_file.hpp"
#include "common/glib_ptr.hpp"

namespace quillory {

namespace {

// Where no tray host speaks the indicator protocol, the indicator library falls back to a status
// icon in the XEmbed tray. Its own fallback names that icon once it exists, and a status icon named
// after it was shown recreates its tray window with the old one's pending resize, which GDK then
// thaws once too often (a Gdk-CRITICAL at every start). This indicator makes the same icon without
// a name: the icon file, the title and the menu are the indicator's own.
struct QuilloryIndicator {
  // GObject needs the parent instance first, because casts between the two types reuse the same
  // pointer.
  AppIndicator parent;
};
struct QuilloryIndicatorClass {
  AppIndicatorClass parent_class;
};

// GtkStatusIcon is deprecated in GTK 3, yet the XEmbed tray needs it, so the warnings are silenced
// for this stretch.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

constexpr const char* kStatusIconKey = "quillory-status-icon";

// With a null trigger event GTK falls back to the event being handled, so this has to be called
// from within a click's signal handler.
void pop_up_menu(AppIndicator* indicator) {
  if (GtkMenu* menu = app_indicator_get_menu(indicator)) gtk_menu_popup_at_pointer(menu, nullptr);
}

void on_status_icon_activate(GtkStatusIcon*, gpointer indicator) { pop_up_menu(APP_INDICATOR(indicator)); }

void on_status_icon_popup(GtkStatusIcon*, guint, guint, gpointer indicator) { pop_up_menu(APP_INDICATOR(indicator)); }

// Called by the indicator library through the class slot. The new icon's reference goes to the
// caller and comes back to indicator_unfallback for release.
GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
  const char* dir = app_indicator_get_icon_theme_path(indicator);
  const char* icon_name = app_indicator_get_icon(indicator);
  GtkStatusIcon* icon = nullptr;
  if (dir && icon_name) {
    // The indicator holds a bare name, so the file is rebuilt from it: the spec id "main" gives
    // "quillory-tray-main.png" in the icon folder.
    const std::string file = (std::filesystem::path(dir) / (std::string(icon_name) + ".png")).string();
    if (g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) icon = gtk_status_icon_new_from_file(file.c_str());
  }
  // If the file is gone, the name is looked up in the icon theme; with no name either, an empty
  // icon still gives the library an object to work with.
  if (!icon) icon = icon_name ? gtk_status_icon_new_from_icon_name(icon_name) : gtk_status_icon_new();
  if (const char* title = app_indicator_get_title(indicator)) gtk_status_icon_set_title(icon, title);
  g_signal_connect(icon, "activate", G_CALLBACK(on_status_icon_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_icon_popup), indicator);
  // Stored without a reference or destroy function, so the entry must be cleared before the icon
  // is released.
  g_object_set_data(G_OBJECT(indicator), kStatusIconKey, icon);
  return icon;
}

// Undoes indicator_fallback: the stored pointer goes first, so set_status_icon_title can no longer
// find an icon that is about to be released.
void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_object_set_data(G_OBJECT(indicator), kStatusIconKey, nullptr);
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

// Does nothing while no fallback icon is stored, as when a tray host shows the indicator itself.
void set_status_icon_title(AppIndicator* indicator, const char* title) {
  if (auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator), kStatusIconKey)))
    gtk_status_icon_set_title(icon, title);
}

G_GNUC_END_IGNORE_DEPRECATIONS

G_DEFINE_TYPE(QuilloryIndicator, quillory_indicator, APP_INDICATOR_TYPE)

void quillory_indicator_class_init(QuilloryIndicatorClass* klass) {
  // Replaces the library's own pair of functions; both must change together, since the second
  // clears what the first stored.
  klass->parent_class.fallback = indicator_fallback;
  klass->parent_class.unfallback = indicator_unfallback;
}

void quillory_indicator_init(QuilloryIndicator*) {}

class AyatanaTray final : public TrayIcon {
 public:
  explicit AyatanaTray(TraySpec spec) : spec_(std::move(spec)) {}
  // Must succeed before the other methods are used, because they rely on indicator_ and items_.
  // The icon file is written first so that it exists when the indicator names it.
  VoidResult build(const std::filesystem::path& icon_dir) {
    std::error_code ec;
    std::filesystem::create_directories(icon_dir, ec);
    if (ec) return make_error("cannot create the tray icon folder: " + ec.message());
    const std::string icon_name = "quillory-tray-" + spec_.id;
    // Replaced whole, so a tray host reading it never sees half an icon.
    if (replace_file_atomically(icon_dir / (icon_name + ".png"), spec_.png_icon, 0644) != 0)
      return make_error("cannot write the tray icon");
    // Built with g_object_new because the library's own constructor would make the plain type,
    // without the fallback above.
    indicator_.reset(APP_INDICATOR(g_object_new(quillory_indicator_get_type(), "id", spec_.id.c_str(), "category",
                                                "ApplicationStatus", "icon-name", icon_name.c_str(), "icon-theme-path",
                                                icon_dir.c_str(), nullptr)));
    if (!indicator_) return make_error("cannot create the tray indicator");
    // A new menu starts with a floating reference; sinking it turns that into the one menu_ owns.
    menu_.reset(GTK_MENU(g_object_ref_sink(gtk_menu_new())));
    for (const auto& item : spec_.items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      // The widget carries its own copy of the id, freed along with it, so the click handler needs
      // no lookup.
      g_object_set_data_full(G_OBJECT(w), "quillory-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), w);
      items_.emplace_back(item.id, w);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_.get()));
    app_indicator_set_menu(indicator_.get(), menu_.get());
    app_indicator_set_title(indicator_.get(), spec_.tooltip.c_str());
    // Activated last, so the menu and title are in place when the icon appears.
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  // Stops at the first match, so if two items shared an id only the earlier one would be
  // relabelled.
  VoidResult set_item_label(const std::string& item_id, const std::string& label) override {
    for (auto& [id, w] : items_)
      if (id == item_id) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(w), label.c_str());
        return {};
      }
    return make_error("no tray item " + item_id);
  }

  VoidResult set_tooltip(const std::string& text) override {
    // The text is set as the indicator's title; a fallback icon took its title when it was made,
    // so it is updated separately.
    app_indicator_set_title(indicator_.get(), text.c_str());
    set_status_icon_title(indicator_.get(), text.c_str());
    return {};
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<AyatanaTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillory-item-id"));
    if (id && tray->spec_.on_menu_item) tray->spec_.on_menu_item(id);
  }

  TraySpec spec_;
  // The indicator goes before its menu.
  GObjectPtr<GtkMenu> menu_;
  // Members are destroyed in reverse order of declaration, so this one has to stay below menu_.
  GObjectPtr<AppIndicator> indicator_;
  // Borrowed widget pointers: the menu owns the items.
  std::vector<std::pair<std::string, GtkWidget*>> items_;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_gtk_tray(TraySpec spec, const std::filesystem::path& icon_dir) {
  auto tray = std::make_shared<AyatanaTray>(std::move(spec));
  if (auto s = tray->build(icon_dir); !s) return make_error(s.error());
  return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace quillory
