// Linked into the test build's program and the native tests only: scripts/check-shippable refuses a
// program that carries this section.
#include "manifest/build_kind.hpp"

__attribute__((section(".quillory_test_build"), used)) static const char kTestBuildMarker[] =
    "quillory test build: automation enabled, not for shipping";

namespace quillory::build {

extern const bool test_build = true;

}  // namespace quillory::build
