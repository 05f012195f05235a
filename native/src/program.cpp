// The program's entry, which the launcher (launcher/main.cpp) finds in quillory-program.so.
#include "lib/run.hpp"

extern "C" __attribute__((visibility("default"))) int quillory_program_main(int argc, char** argv) {
  return quillory::run(argc, argv);
}
