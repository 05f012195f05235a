#include "lib/run.hpp"

#include <spdlog/spdlog.h>

#include <memory>

#include "manifest/context.hpp"
#include "shell/api/application.hpp"

namespace quillory {

int run(int argc, char** argv) {
  spdlog::info("Starting application");
  auto context = std::make_shared<const AppContext>(build_app_context());
  ApplicationBuilder builder;
  builder.setup([](AppHandle& app) -> VoidResult {
    if (auto w = app.get_window("main")) {
      (void)w->show();
      (void)w->set_focus();
    }
    return {};
  });
  builder.invoke_handler([](AppHandle&, Invocation inv) { inv.respond(Reply::fail("Command " + inv.command + " not found")); });
  auto app = builder.build(context, argc, argv);
  if (!app) {
    spdlog::error("building the application failed: {}", app.error());
    return 101;
  }
  return (*app)->run([](AppHandle&, RunEvent ev) {
    if (ev == RunEvent::ExitRequested) spdlog::info("[APP] Exit requested - allowing application to exit");
  });
}

}  // namespace quillory
