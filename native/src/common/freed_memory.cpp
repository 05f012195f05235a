/*
 * Trims the allocator's heap with a padding of zero, keeping no slack.
 */
#include "common/freed_memory.hpp"

#include <malloc.h>

namespace quillory {

void release_freed_memory() { malloc_trim(0); }

}  // namespace quillory
