#pragma once
// The deep-link service: the links of the program's own schemes the process was started with
// (plugin:deep-link|get_current), and the desktop's registration of the program as their handler.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/api/plugin.hpp"

namespace quillory {

// The event the service sends with a list of newly received links (payload: array of URL texts).
inline constexpr const char* kDeepLinkNewUrlEvent = "deep-link://new-url";

class DeepLinkService {
 public:
  DeepLinkService(std::vector<std::string> schemes, const std::vector<std::string>& launch_args);
  // The normalized links among the launch arguments whose scheme is one of ours; nothing when
  // there is none.
  std::optional<std::vector<std::string>> current() const;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
};

class DeepLinkPlugin final : public Plugin {
 public:
  // Empty `schemes`: those of the built-in configuration. `register_handler`: make the program the
  // desktop's handler of its schemes when no handler is registered yet.
  explicit DeepLinkPlugin(std::vector<std::string> schemes = {}, bool register_handler = true);
  std::string name() const override { return "deep-link"; }
  void register_commands(CommandRegistry& registry) override;
  VoidResult initialize(AppHandle& app) override;

  std::shared_ptr<DeepLinkService> service() const { return service_; }

 private:
  std::vector<std::string> schemes_;
  bool register_handler_;
  std::shared_ptr<DeepLinkService> service_;
};

}  // namespace quillory
