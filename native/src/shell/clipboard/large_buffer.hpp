#pragma once
// Buffers of many megabytes (clipboard images) are asked for in huge pages where the system
// allows it: on freshly allocated memory each 4 KiB page costs a fault when first touched, which
// for an image of 33 MB or more costs more than reading or decoding it.
#include <cstddef>

#include "shell/api/ipc.hpp"

namespace quillory {

// Reserves `capacity` bytes in an empty buffer, in huge pages where possible.
void reserve_large(Bytes& bytes, std::size_t capacity);

}  // namespace quillory
