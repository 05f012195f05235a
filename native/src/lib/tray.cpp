/*
 * Builds the tray icon and its menu, and carries out what the user picks there. create_tray reads
 * the language from the settings mirror, draws the icon, and stores a handle to each item in the
 * shared TrayMenuState. update_tray_language later relabels the items through those handles. Menu
 * picks arrive by id in handle_tray_menu_event, which passes them on to the quit, history or
 * window code.
 */
#include "lib/tray.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lib/error_reporting.hpp"
#include "lib/quit.hpp"
#include "lib/settings_mirror.hpp"
#include "lib/window_visibility.hpp"
#include "logging/logging.hpp"
#include "manifest/context.hpp"
#include "shell/api/png.hpp"

namespace quillory {

namespace {

constexpr int kTrayIconSize = 22;

// The tray shows the pictogram's clipboard alone: its dark strokes in black on a transparent
// background (the light tile behind them is dropped), so it reads on a panel of any colour.
std::vector<std::uint8_t> tray_pictogram(int size) {
  std::vector<std::uint8_t> px = render_app_icon_rgba(size);
  constexpr float kTile = 145.0f, kStroke = 100.0f;  // luminance of the tile's darkest edge, of the strokes
  // The bytes come in groups of four per pixel; the bound keeps i + 3 inside the buffer.
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
    float lum = 0.299f * px[i] + 0.587f * px[i + 1] + 0.114f * px[i + 2];
    // Maps darkness to opacity: luminance 145 or more gives 0, 100 or less gives 1. At 122.5 the
    // ink is 0.5, so an alpha of 255 becomes 128. The ramp between the two keeps stroke edges
    // smooth.
    float ink = std::clamp((kTile - lum) / (kTile - kStroke), 0.0f, 1.0f);
    // Must follow the luminance sum, which reads the colours cleared here.
    px[i] = px[i + 1] = px[i + 2] = 0;
    // Multiplying by the old alpha keeps pixels that were already transparent transparent.
    px[i + 3] = static_cast<std::uint8_t>(std::lround(ink * px[i + 3]));
  }
  return px;
}

std::shared_ptr<TrayMenuState> menu_state(AppHandle& app) { return app.state<TrayMenuState>(); }

}  // namespace

const std::array<TrayItemText, 3>& tray_items() {
  // The order is shared with TrayMenuState::slots, where slot i belongs to item i. The ids are
  // also the strings compared in handle_tray_menu_event, so a change to one needs the same change
  // there.
  static const std::array<TrayItemText, 3> items{{
      {"show_hide", "show/hide", {"Show/Hide", "Mostrar/Ocultar", "Mostrar/Ocultar"}},
      {"clear", "clear-history", {"Clear History", "Borrar historial", "Limpar histórico"}},
      {"quit", "quit", {"Quit", "Salir", "Sair"}},
  }};
  return items;
}

std::string_view tray_language_debug_name(std::uint8_t index) {
  switch (index) {
    case 1:
      return "Es";
    case 2:
      return "Pt";
    default:
      return "En";
  }
}

const Bytes& tray_icon_png() {
  // Drawn and encoded once, on the first call. A failed encoding is kept as empty bytes, which is
  // why create_tray decodes the result before using it.
  static const Bytes png = [] {
    ClipboardImage image{kTrayIconSize, kTrayIconSize, tray_pictogram(kTrayIconSize)};
    auto encoded = encode_png_rgba(image, PngWriteOptions{std::array<std::uint8_t, 3>{0xff, 0xff, 0xff}, 9});
    return encoded ? std::move(*encoded) : Bytes{};
  }();
  return png;
}

VoidResult create_tray(AppHandle& app) {
  auto& log = log_lib();
  std::uint8_t lang = tray_language_index();
  // The mirror accepts any byte, but there are three labels per item; an index of 7 falls back to
  // English here instead of reading past the array.
  if (lang > 2) lang = 0;

  log.info("[TRAY] Creating tray menu items...");
  TraySpec request;
  request.id = std::string(kTrayId);
  for (const auto& item : tray_items()) request.items.push_back(TrayMenuItemSpec{item.id, item.labels[lang]});
  log.info("[TRAY] Tray menu items created successfully");
  log.info("[TRAY] Building tray menu...");
  // The callback holds app by reference, so the handle must outlive the tray.
  request.on_menu_item = [&app](const std::string& id) { handle_tray_menu_event(app, id); };
  log.info("[TRAY] Tray menu built successfully");
  log.info("[TRAY] Creating tray icon...");

  const Bytes& icon = tray_icon_png();
  // It must decode before anything is shown with it.
  if (auto r = decode_png_rgba(icon.data(), icon.size()); !r) {
    report_error("Failed to load tray icon", r.error());
    return make_error("Failed to load tray icon: " + r.error());
  }
  request.png_icon = icon;
  auto tray = app.create_tray(std::move(request));
  if (!tray) return make_error(tray.error());

  // The items exist with the icon here; keep a handle on each for later relabelling.
  if (auto state = menu_state(app)) {
    for (std::size_t i = 0; i < state->slots.size(); ++i) {
      auto& slot = state->slots[i];
      // Pairs with the lock in set_tray_item_text, so a relabelling sees either no item or a
      // complete one.
      std::lock_guard lock(slot.mutex);
      slot.item = TrayItemRef{*tray, tray_items()[i].id};
    }
  }
  log.info("[TRAY] Tray icon created successfully");
  return {};
}

// An id that matches none of the branches is logged and otherwise ignored.
void handle_tray_menu_event(AppHandle& app, const std::string& item_id) {
  auto& log = log_lib();
  log.info("[TRAY] Tray menu event: {}", item_id);
  if (item_id == "quit") {
    log.info("[TRAY] Quit app triggered from tray menu");
    quit_after_page_writes(app);
  } else if (item_id == "clear") {
    if (auto r = tray_clear_history(app); !r) log.error("[TRAY] Failed to clear history: {}", r.error());
  } else if (item_id == "show_hide") {
    auto window = app.get_window(kMainWindow);
    if (!window) {
      log.error("[TRAY] Failed to get main window for show_hide");
      return;
    }
    log.info("[TRAY] show_hide selected; dispatching visibility toggle");
    handle_window_visibility(app, *window);
    log.info("[TRAY] show_hide visibility toggle dispatched");
  }
}

VoidResult set_tray_item_text(TrayMenuState::Slot& slot, const std::string& label, std::string_view item_name) {
  std::lock_guard lock(slot.mutex);
  // No handle means the tray is not built yet. That counts as success, because create_tray will
  // pick up the language from the mirror.
  if (!slot.item) return {};
  if (auto r = slot.item->tray->set_item_label(slot.item->id, label); !r)
    return make_error("Failed to update " + std::string(item_name) + " tray label: " + r.error());
  return {};
}

VoidResult update_tray_language(AppHandle& app, std::string_view language) {
  std::uint8_t index = language_index(language);
  // Stored before the labels change, so the choice stands even if a relabelling fails.
  // language_index returns 0 to 2, which keeps labels[index] in range without the check
  // create_tray makes.
  set_tray_language_index(index);
  if (auto state = menu_state(app)) {
    for (std::size_t i = 0; i < state->slots.size(); ++i) {
      const auto& item = tray_items()[i];
      // Stops at the first failure; items already relabelled keep their new text.
      if (auto r = set_tray_item_text(state->slots[i], item.labels[index], item.error_name); !r) return r;
    }
  }
  log_lib().info("[TRAY] Updated tray language to {}", tray_language_debug_name(index));
  return {};
}

VoidResult tray_clear_history(AppHandle& app) {
  auto& log = log_lib();
  log.info("[TRAY] Clear history triggered from tray menu");
  if (!app.get_window(kMainWindow)) {
    log.error("[TRAY] Failed to get main window for clear history");
    return make_error("Failed to get main window");
  }
  // Nothing is erased here: the work is left to whoever listens for the event, and success means
  // only that it was emitted.
  app.emit("tray-clear-history", nullptr);
  log.info("[TRAY] Clear history event emitted successfully");
  return {};
}

VoidResult tray_quit_app(AppHandle& app) {
  log_lib().info("[TRAY] Quit app triggered from tray menu");
  quit_after_page_writes(app);
  return {};
}

// Does what the menu's show_hide item does, but gives a missing window back to the caller as an
// error instead of only logging it.
VoidResult handle_tray_toggle_window(AppHandle& app) {
  auto& log = log_lib();
  log.info("[TRAY] Tray toggle window triggered");
  auto window = app.get_window(kMainWindow);
  if (!window) {
    log.error("[TRAY] Failed to get main window for tray toggle");
    return make_error("Failed to get main window");
  }
  log.info("[TRAY] Dispatching show/hide toggle to window visibility handler");
  handle_window_visibility(app, *window);
  log.info("[TRAY] Tray show/hide toggle dispatched");
  return {};
}

}  // namespace quillory
