// Linked into the shipped program (and the build's own tools): no automation, no test overrides.
#include "manifest/build_kind.hpp"

namespace quillory::build {

extern const bool test_build = false;

}  // namespace quillory::build
