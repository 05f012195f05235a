#pragma once
// The application context record, built once at start.
#include <cstdint>
#include <vector>

#include "manifest/assets.hpp"
#include "manifest/config.hpp"

namespace quillory {

struct AppContext {
  Configuration config;
  const AssetTable* assets = nullptr;
  PackageInfo package;
  std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA, rows top to bottom
  static constexpr int kIconSize = 32;
  const CspPolicy& served_policy() const { return QUILLORY_DEV ? config.dev_csp : config.release_csp; }
};

AppContext build_app_context();

// The application's pictogram at `size` pixels, straight RGBA rows top to bottom.
std::vector<std::uint8_t> render_app_icon_rgba(int size);

}  // namespace quillory
