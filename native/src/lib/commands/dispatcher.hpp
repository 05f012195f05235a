#pragma once
// The one entry through which the page calls the program's own commands by name.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/window_visibility.hpp"
#include "shell/api/app_handle.hpp"
#include "shell/api/ipc.hpp"

namespace quillory {

// Command bodies that live with other parts of the program, wired in by run(). Each is a
// constructor argument, so a program that leaves one out does not compile.
struct CommandServices {
  using HideAndPaste = std::function<VoidResult(AppHandle&)>;
  using SetPollingInterval = std::function<VoidResult(AppHandle&, std::uint64_t interval_ms)>;
  // Answers true when the file was written, false when the user cancelled the dialog.
  using SavePngImageFile = std::function<void(AppHandle&, std::string default_filename, Bytes png_bytes,
                                              std::function<void(Result<bool>)> done)>;
  using TakePendingDeepLinks = std::function<std::vector<std::string>()>;

  CommandServices(HideAndPaste hide_and_paste, SetPollingInterval set_polling_interval,
                  SavePngImageFile save_png_image_file, TakePendingDeepLinks take_pending_deep_links,
                  WorkerStarter start_worker = start_detached_worker)
      : hide_and_paste(std::move(hide_and_paste)),
        set_polling_interval(std::move(set_polling_interval)),
        save_png_image_file(std::move(save_png_image_file)),
        take_pending_deep_links(std::move(take_pending_deep_links)),
        start_worker(std::move(start_worker)) {}

  HideAndPaste hide_and_paste;
  SetPollingInterval set_polling_interval;
  SavePngImageFile save_png_image_file;
  TakePendingDeepLinks take_pending_deep_links;
  // Where hide_app starts its background worker (a detached thread unless replaced).
  WorkerStarter start_worker;
};

inline constexpr const char* kAuthSessionMacOnly = "ASWebAuthenticationSession is only available on macOS";
inline constexpr const char* kAppleSignInMacOnly = "Native Apple Sign In is only available on macOS";

// Runs a command of the table and answers it once; false (nothing answered) for any other name.
bool invoke_handler(AppHandle& app, Invocation& inv, const CommandServices& services);

// The names of the table's commands, in name order.
std::vector<std::string> own_command_names();

}  // namespace quillory
