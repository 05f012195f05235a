#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "clipboard_poller/poller.hpp"
#include "common/worker_threads.hpp"
#include "lib/clipboard/hide_and_paste.hpp"
#include "lib/clipboard/png_save.hpp"
#include "lib/commands/dispatcher.hpp"
#include "lib/deep_link/deep_links.hpp"
#include "lib/error_reporting.hpp"
#include "lib/panic_hook.hpp"
#include "lib/quit.hpp"
#include "lib/settings_mirror.hpp"
#include "lib/setup.hpp"
#include "lib/shortcut.hpp"
#include "lib/window_visibility.hpp"
#include "logging/logging.hpp"
#include "manifest/build_kind.hpp"
#include "manifest/build_settings.hpp"
#include "manifest/context.hpp"
#include "plugins/autostart/autostart_plugin.hpp"
#include "plugins/clipboard/clipboard_plugin.hpp"
#include "plugins/deep_link/deep_link_plugin.hpp"
#include "plugins/dialog/dialog_plugin.hpp"
#include "plugins/global_shortcut/global_shortcut.hpp"
#include "plugins/keyring/keyring_plugin.hpp"
#include "plugins/log/log_plugin.hpp"
#include "plugins/opener/opener_plugin.hpp"
#include "plugins/os/os_plugin.hpp"
#include "plugins/single_instance/single_instance_plugin.hpp"
#include "plugins/store/store_plugin.hpp"
#include "plugins/updater/updater_plugin.hpp"
#include "plugins/window_state/window_state.hpp"
#include "shell/api/dialogs.hpp"

namespace quillory {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// The title of the box that tells why the program could not start (the page's own is the same).
constexpr std::string_view kStartFailureTitle = "Application Error";

// The build's DSN. Test builds let QUILLORY_SENTRY_DSN replace it at run time, over https only:
// a shipped program never sends its reports where its environment says.
std::string sentry_dsn() {
  if (build::test_build) {
    const char* env = std::getenv("QUILLORY_SENTRY_DSN");
    if (env && std::string_view(env).rfind("https://", 0) == 0) return env;
  }
  return std::string(build::app_sentry_dsn);
}

std::string capitalized(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// The generated context is large and built recursively: give it a stack of its own.
std::shared_ptr<const AppContext> build_context_on_own_thread() {
  struct Job {
    std::shared_ptr<const AppContext> context;
    bool panicked = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        pthread_setname_np(pthread_self(), "gen-app-context");
        try {
          j->context = std::make_shared<const AppContext>(build_app_context());
        } catch (...) {
          j->panicked = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    std::fprintf(stderr, "quillory: the generated application context panicked during creation\n");
    std::exit(101);
  }
  return job.context;
}

// The command bodies that live with the clipboard poller, the paste and the deep links.
CommandServices command_services() {
  return CommandServices([](AppHandle& app) { return hide_and_paste(app); },
                         [](AppHandle& app, std::uint64_t ms) { return set_polling_interval_command(app, ms); },
                         [](AppHandle& app, std::string name, Bytes bytes, std::function<void(Result<bool>)> done) {
                           save_png_image_file(app, std::move(name), std::move(bytes), std::move(done));
                         },
                         [] { return take_pending_deep_links(); });
}

SetupHooks setup_hooks() {
  return SetupHooks([](AppHandle& app) { setup_clipboard_poller(app); },
                    [](AppHandle& app) { forward_startup_deep_links(app); },
                    [](AppHandle& app) { listen_for_deep_links(app); });
}

// The plugins in the order they start.
void register_plugins(ApplicationBuilder& builder) {
  // 1 single instance, with the callback that takes over a later launch's deep link
  configure_deep_links(
      DeepLinkHooks{[](AppHandle& app, const std::string& tag) { return show_main_window(app, tag, false); },
                    [] { return start_hidden_on_boot_enabled(); }});
  builder.plugin(std::make_unique<SingleInstancePlugin>(handle_single_instance));
  // 2 OS information
  builder.plugin(std::make_unique<OsPlugin>());
  // 3 key-value store files
  builder.plugin(std::make_unique<StorePlugin>());
  // 4 clipboard
  builder.plugin(make_clipboard_plugin());
  // 5 URL opener
  builder.plugin(std::make_unique<OpenerPlugin>());
  // 6 native dialogs
  builder.plugin(std::make_unique<DialogPlugin>());
  // 7 deep links (schemes from the built-in configuration)
  builder.plugin(std::make_unique<DeepLinkPlugin>());
  // 8 updater: release manifest, signed package, system installer
  builder.plugin(std::make_unique<UpdaterPlugin>());
  // 9 logging: the page's records go to the `webview` logger
  builder.plugin(std::make_unique<LogPlugin>(log_webview()));
  // 10 autostart, started with exactly one argument
  builder.plugin(std::make_unique<AutostartPlugin>(std::vector<std::string>{std::string(kAutostartFlag)}));
  // 11 window-state persistence (all six kinds of state, .window-state.json)
  builder.plugin(std::make_unique<WindowStatePlugin>(
      [](const std::string& context, const std::string& detail) { report_error(context, detail); }));
  // 12 global shortcut (nothing registered at build time; handler handle_global_shortcut)
  builder.plugin(
      std::make_unique<GlobalShortcutPlugin>([](AppHandle& app, const Shortcut& shortcut, ShortcutState state) {
        handle_global_shortcut(app, shortcut, state);
      }));
  // 13 the sign-in session: the desktop's keyring, app-store.json (3) where none answers
  builder.plugin(std::make_unique<KeyringPlugin>());
}

}  // namespace

void handle_run_event(AppHandle& app, RunEvent event) {
  if (event == RunEvent::ExitRequested) log_lib().info("[APP] Exit requested - allowing application to exit");
  // Ended by the session: the same way out as the tray's Quit, so the page's writes reach the disk.
  if (event == RunEvent::QuitSignal) quit_after_page_writes(app);
}

int run(int argc, char** argv) {
  const std::string& release = release_name();
  ErrorReportingGuard reporting = [&] {
    std::string dsn = sentry_dsn();
    ErrorReportingGuard guard = init_error_reporting(dsn, release);
    if (guard.is_active()) configure_error_scope();
    install_panic_hook();
    return guard;
  }();  // the DSN text goes with this scope

  log_lib().info("Starting application");
  ApplicationBuilder builder;
  register_plugins(builder);
  // The log file opens as soon as its folder is safe, so a start that fails later is in it too.
  builder.on_log_folder([](const std::filesystem::path& dir) { init_logging(dir); });
  builder.setup([hooks = setup_hooks()](AppHandle& app) { return setup_app(app, hooks); });
  builder.invoke_handler([services = command_services()](AppHandle& app, Invocation inv) {
    if (!invoke_handler(app, inv, services)) inv.respond(Reply::fail("Command " + inv.command + " not found"));
  });
  builder.on_window_event(handle_window_event);

  // The test build's --list-commands: the program's own commands here, the platform's in the shell,
  // which then ends the process.
  if (build::test_build)
    for (int i = 1; i < argc; ++i)
      if (std::string_view(argv[i]) == "--list-commands") {
        for (const auto& name : own_command_names()) std::printf("command %s\n", name.c_str());
        break;
      }

  auto context = build_context_on_own_thread();
  auto app = builder.build(std::move(context), argc, argv);
  if (!app) {
    report_error("Failed to build the application", app.error());
    // Started from the menu or at login, nobody reads standard error.
    show_start_failure_dialog(std::string(kStartFailureTitle), "Quillory cannot start", capitalized(app.error()) + ".");
    panic("error while running the application: " + app.error());
  }
  int code = (*app)->run(handle_run_event);
  // The poller and the paste and hide workers use the application: they end before it does.
  WorkerThreads::process().stop_and_join();
  return code;
}

}  // namespace quillory
