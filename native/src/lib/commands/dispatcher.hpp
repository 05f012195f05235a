#pragma once
// The one entry through which the page calls the program's own commands by name.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shell/api/app_handle.hpp"
#include "shell/api/ipc.hpp"

namespace quillory {

// Command bodies that live with other parts of the program, wired in by run().
struct CommandServices {
  std::function<VoidResult(AppHandle&)> hide_and_paste;
  std::function<VoidResult(AppHandle&, std::uint64_t interval_ms)> set_polling_interval;
  // Answers true when the file was written, false when the user cancelled the dialog.
  std::function<void(AppHandle&, std::string default_filename, Bytes png_bytes, std::function<void(Result<bool>)> done)>
      save_png_image_file;
  std::function<std::vector<std::string>()> take_pending_deep_links;
  // Where hide_app starts its background worker (a detached thread unless replaced).
  std::function<VoidResult(std::function<void()>)> start_worker;
};

inline constexpr const char* kAuthSessionMacOnly = "ASWebAuthenticationSession is only available on macOS";
inline constexpr const char* kAppleSignInMacOnly = "Native Apple Sign In is only available on macOS";

// Runs a command of the table and answers it once; false (nothing answered) for any other name.
bool invoke_handler(AppHandle& app, Invocation& inv, const CommandServices& services);

// The names of the table's commands, in name order.
std::vector<std::string> own_command_names();

}  // namespace quillory
