#pragma once
#include "shell/api/application.hpp"

namespace quillory {

// The program's entry: error reporting, plugins, hooks, the application and its event loop.
// Returns the exit code when the event loop ends.
int run(int argc, char** argv);

// Logs the exit request and lets it happen; a quit signal ends the program as the tray's Quit does.
void handle_run_event(AppHandle& app, RunEvent event);

}  // namespace quillory
