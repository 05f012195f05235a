/*
 * Hands the command line to quillory::run and returns its result as the exit status.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return quillory::run(argc, argv); }
