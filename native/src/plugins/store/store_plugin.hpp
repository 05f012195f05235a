#pragma once
// plugin:store|...: store files in the data folder for the page (load answers a resource id that
// the other commands take). The app-store file is read as soon as the plugin starts, on a thread
// of its own, while the page loads.
#include <memory>

#include "plugins/clipboard/task_queue.hpp"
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
  std::shared_ptr<StoreService> service_;  // also managed state, for the settings mirror
  TaskQueue reader_;                       // opens read files here, never on the event loop; ends first
};

}  // namespace quillory
