#pragma once
// Gives the memory of large freed buffers (clipboard images and their data URLs) back to the
// system at once: the allocator keeps freed pages of its heaps resident for later use otherwise,
// and a program at rest would hold an image's worth of memory it no longer uses.
namespace quillory {

void release_freed_memory();

}  // namespace quillory
