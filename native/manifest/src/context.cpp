/*
 * Assembles the start-up record from the configuration, the linked asset table, the package
 * details and the rendered icon.
 */
#include "manifest/context.hpp"

#include <stdexcept>

#include "manifest/build_settings.hpp"
#include "manifest/version.hpp"

namespace quillory {

AppContext build_app_context() {
  AppContext ctx;
  ctx.config = make_configuration();
  ctx.assets = &embedded_assets();
  auto version = SemVer::parse(std::string(build::app_version));
  // A version that does not parse stops start-up here with an exception.
  if (!version) throw std::runtime_error("invalid package version");
  ctx.package = PackageInfo{"Quillory", *version, std::string(build::app_author),
                            "A secure and cross-platform clipboard manager", "quillory"};
  ctx.default_window_icon = render_app_icon_rgba(AppContext::kIconSize);
  return ctx;
}

}  // namespace quillory
