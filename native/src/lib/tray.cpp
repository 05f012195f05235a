#include "lib/tray.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lib/error_reporting.hpp"
#include "lib/logging.hpp"
#include "lib/settings_mirror.hpp"
#include "lib/window_visibility.hpp"
#include "manifest/context.hpp"

namespace quillory {

namespace {

constexpr int kTrayIconSize = 22;

Bytes encode_png(const std::vector<std::uint8_t>& rgba, int size) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return out;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        auto* buf = static_cast<Bytes*>(png_get_io_ptr(p));
        buf->insert(buf->end(), data, data + len);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color_16 background{};
  background.red = background.green = background.blue = 0xff;
  png_set_bKGD(png, info, &background);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y)
    png_write_row(png, const_cast<png_bytep>(rgba.data() + static_cast<std::size_t>(y) * size * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Checks that the icon decodes before anything is shown with it.
VoidResult decode_png(const Bytes& png_bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png_bytes.data(), png_bytes.size()))
    return make_error(image.message[0] ? image.message : "not a PNG image");
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return make_error(msg.empty() ? "the PNG image is damaged" : msg);
  }
  return {};
}

// The tray shows the pictogram's clipboard alone: its dark strokes in black on a transparent
// background (the light tile behind them is dropped), so it reads on a panel of any colour.
std::vector<std::uint8_t> tray_pictogram(int size) {
  std::vector<std::uint8_t> px = render_app_icon_rgba(size);
  constexpr float kTile = 145.0f, kStroke = 100.0f;  // luminance of the tile's darkest edge, of the strokes
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
    float lum = 0.299f * px[i] + 0.587f * px[i + 1] + 0.114f * px[i + 2];
    float ink = std::clamp((kTile - lum) / (kTile - kStroke), 0.0f, 1.0f);
    px[i] = px[i + 1] = px[i + 2] = 0;
    px[i + 3] = static_cast<std::uint8_t>(std::lround(ink * px[i + 3]));
  }
  return px;
}

std::shared_ptr<TrayMenuState> menu_state(AppHandle& app) { return app.state<TrayMenuState>(); }

}  // namespace

const std::array<TrayItemText, 3>& tray_items() {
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
  static const Bytes png = encode_png(tray_pictogram(kTrayIconSize), kTrayIconSize);
  return png;
}

VoidResult create_tray(AppHandle& app) {
  auto& log = log_lib();
  std::uint8_t lang = tray_language_index();
  if (lang > 2) lang = 0;

  log.info("[TRAY] Creating tray menu items...");
  TraySpec request;
  request.id = std::string(kTrayId);
  for (const auto& item : tray_items()) request.items.push_back(TrayMenuItemSpec{item.id, item.labels[lang]});
  log.info("[TRAY] Tray menu items created successfully");
  log.info("[TRAY] Building tray menu...");
  request.on_menu_item = [&app](const std::string& id) { handle_tray_menu_event(app, id); };
  log.info("[TRAY] Tray menu built successfully");
  log.info("[TRAY] Creating tray icon...");

  const Bytes& icon = tray_icon_png();
  if (auto r = decode_png(icon); !r) {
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
      std::lock_guard lock(slot.mutex);
      slot.item = TrayItemRef{*tray, tray_items()[i].id};
    }
  }
  log.info("[TRAY] Tray icon created successfully");
  return {};
}

void handle_tray_menu_event(AppHandle& app, const std::string& item_id) {
  auto& log = log_lib();
  log.info("[TRAY] Tray menu event: {}", item_id);
  if (item_id == "quit") {
    log.info("[TRAY] Quit app triggered from tray menu");
    app.exit(0);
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
  if (!slot.item) return {};
  if (auto r = slot.item->tray->set_item_label(slot.item->id, label); !r)
    return make_error("Failed to update " + std::string(item_name) + " tray label: " + r.error());
  return {};
}

VoidResult update_tray_language(AppHandle& app, std::string_view language) {
  std::uint8_t index = language_index(language);
  set_tray_language_index(index);
  if (auto state = menu_state(app)) {
    for (std::size_t i = 0; i < state->slots.size(); ++i) {
      const auto& item = tray_items()[i];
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
  app.emit("tray-clear-history", nullptr);
  log.info("[TRAY] Clear history event emitted successfully");
  return {};
}

VoidResult tray_quit_app(AppHandle& app) {
  log_lib().info("[TRAY] Quit app triggered from tray menu");
  app.exit(0);
  return {};
}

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
