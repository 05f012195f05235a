#include "plugins/deep_link/deep_link_plugin.hpp"

#include <algorithm>

#include "common/worker_threads.hpp"
#include "manifest/build_settings.hpp"
#include "manifest/config.hpp"
#include "plugins/deep_link/scheme_handler.hpp"
#include "plugins/deep_link/url.hpp"

namespace quillory {

DeepLinkService::DeepLinkService(std::vector<std::string> schemes, const std::vector<std::string>& launch_args)
    : schemes_(std::move(schemes)) {
  for (const auto& arg : launch_args) {
    if (arg.size() > 16 * 1024) continue;  // no sign-in link is this long
    auto url = parse_url(arg);
    if (url && std::find(schemes_.begin(), schemes_.end(), url->scheme) != schemes_.end())
      current_.push_back(url->href());
  }
}

std::optional<std::vector<std::string>> DeepLinkService::current() const {
  if (current_.empty()) return std::nullopt;
  return current_;
}

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> schemes, bool register_handler)
    : schemes_(std::move(schemes)), register_handler_(register_handler) {
  if (schemes_.empty()) schemes_ = make_configuration().deep_link_schemes;
}

VoidResult DeepLinkPlugin::initialize(AppHandle& app) {
  service_ = std::make_shared<DeepLinkService>(schemes_, app.launch_args());
  app.manage<DeepLinkService>(service_);
  if (register_handler_) {
    // Off the start-up's path: the desktop's application database is read, and on a first start the
    // entry and the association are written through to the disk, none of which the window needs.
    auto registration = [schemes = schemes_] {
      for (const auto& scheme : schemes) register_scheme_handler_if_missing(std::string(build::app_identifier), scheme);
    };
    if (!WorkerThreads::process().start(registration)) registration();
  }
  return {};
}

void DeepLinkPlugin::register_commands(CommandRegistry& registry) {
  registry.add("deep-link", "get_current", [this](Invocation inv) {
    auto links = service_ ? service_->current() : std::nullopt;
    inv.respond(links ? Reply::json(*links) : Reply::null());
  });
}

}  // namespace quillory
