#pragma once
// Building and running the application: plugins, hooks, the main window, the event loop.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_handle.hpp"
#include "plugin.hpp"
#include "tray.hpp"

namespace quillory {

struct AppContext;  // native/manifest/context.hpp

// QuitSignal: the session asked the program to end (a TERM, INT or HUP signal: a logout, a
// shutdown, `kill`, Ctrl+C); delivered on the event loop, which goes on running.
enum class RunEvent { Ready, ExitRequested, Exit, QuitSignal };

using SetupHook = std::function<VoidResult(AppHandle&)>;
// The program's own commands (anything not "plugin:..."); answers "Command <name> not found" itself.
using InvokeHook = std::function<void(AppHandle&, Invocation)>;
using WindowEventHook = std::function<void(AppHandle&, Window&, const WindowEvent&)>;
using RunEventHook = std::function<void(AppHandle&, RunEvent)>;
using LogFolderHook = std::function<void(const std::filesystem::path&)>;

class Application {
 public:
  virtual ~Application() = default;
  virtual AppHandle& handle() = 0;
  // Runs the event loop; returns the exit code.
  virtual int run(RunEventHook on_run_event) = 0;
};

class ApplicationBuilder {
 public:
  ApplicationBuilder& plugin(std::unique_ptr<Plugin> plugin);
  ApplicationBuilder& setup(SetupHook hook);
  ApplicationBuilder& invoke_handler(InvokeHook hook);
  ApplicationBuilder& on_window_event(WindowEventHook hook);
  // Called with the log folder as soon as it is known to be the program's own, before anything
  // else of the start can fail: a start that fails after it has its reason in the log file.
  ApplicationBuilder& on_log_folder(LogFolderHook hook);
  // Builds the shell: single-instance check, main window, webview, plugins, then the set-up hook.
  // A second instance forwards its command line to the first and ends the process with 0 here.
  Result<std::unique_ptr<Application>> build(std::shared_ptr<const AppContext> context, int argc, char** argv);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHook invoke_;
  WindowEventHook window_event_;
  LogFolderHook log_folder_;
};

}  // namespace quillory
