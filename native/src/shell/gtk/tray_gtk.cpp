#include "shell/gtk/tray_gtk.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "common/atomic_file.hpp"

namespace quillory {

namespace {

class AyatanaTray final : public TrayIcon {
 public:
  explicit AyatanaTray(TraySpec spec) : spec_(std::move(spec)) {}
  ~AyatanaTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
  }

  VoidResult build(const std::filesystem::path& icon_dir) {
    std::error_code ec;
    std::filesystem::create_directories(icon_dir, ec);
    if (ec) return make_error("cannot create the tray icon folder: " + ec.message());
    const std::string icon_name = "quillory-tray-" + spec_.id;
    // Replaced whole, so a tray host reading it never sees half an icon.
    if (replace_file_atomically(icon_dir / (icon_name + ".png"), spec_.png_icon, 0644) != 0)
      return make_error("cannot write the tray icon");
    indicator_ = app_indicator_new_with_path(spec_.id.c_str(), icon_name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    if (!indicator_) return make_error("cannot create the tray indicator");
    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    for (const auto& item : spec_.items) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      g_object_set_data_full(G_OBJECT(w), "quillory-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      items_.emplace_back(item.id, w);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));
    app_indicator_set_menu(indicator_, menu_);
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  VoidResult set_item_label(const std::string& item_id, const std::string& label) override {
    for (auto& [id, w] : items_)
      if (id == item_id) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(w), label.c_str());
        return {};
      }
    return make_error("no tray item " + item_id);
  }

  VoidResult set_tooltip(const std::string& text) override {
    app_indicator_set_title(indicator_, text.c_str());
    return {};
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<AyatanaTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillory-item-id"));
    if (id && tray->spec_.on_menu_item) tray->spec_.on_menu_item(id);
  }

  TraySpec spec_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items_;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_gtk_tray(TraySpec spec, const std::filesystem::path& icon_dir) {
  auto tray = std::make_shared<AyatanaTray>(std::move(spec));
  if (auto s = tray->build(icon_dir); !s) return make_error(s.error());
  return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace quillory
