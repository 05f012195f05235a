#pragma once
#include <string>

namespace quillory {

// A launch made only to reach the running program (a key binding's `--toggle`): where the program
// runs, hands it the command line before anything else is loaded and ends the process with its
// answer. Returns when no program runs, or the session bus cannot tell, for an ordinary start.
void forward_to_running_instance(const std::string& identifier, int argc, char** argv);

}  // namespace quillory
