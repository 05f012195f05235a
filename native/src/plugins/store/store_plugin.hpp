#pragma once
// plugin:store|...: store files in the data folder for the page (load answers a resource id that
// the other commands take).
#include <memory>

#include "plugins/store/store_service.hpp"
#include "shell/api/plugin.hpp"

namespace quillory {

class StorePlugin final : public Plugin {
 public:
  std::string name() const override { return "store"; }
  void register_commands(CommandRegistry& registry) override;
  VoidResult initialize(AppHandle& app) override;

  StoreService* service() const { return service_.get(); }

 private:
  std::unique_ptr<StoreService> service_;
};

}  // namespace quillory
