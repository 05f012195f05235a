#pragma once

namespace quillory {
// The program's entry: builds the application and runs its event loop; returns the exit code.
int run(int argc, char** argv);
}
