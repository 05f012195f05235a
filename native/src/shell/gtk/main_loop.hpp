#pragma once
// The GTK main loop as the shell's parts use it from any thread.
#include <functional>

namespace quillory {

bool on_main_thread();

// Runs `fn` on the main loop, ahead of redraws.
void post_to_main(std::function<void()> fn);

}  // namespace quillory
