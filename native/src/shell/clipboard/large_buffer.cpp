#include "shell/clipboard/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace quillory {

namespace {

constexpr std::size_t kHugePage = 2u << 20;

}  // namespace

void reserve_large(Bytes& bytes, std::size_t capacity) {
  bytes.reserve(capacity);
  if (capacity < 2 * kHugePage) return;
  // Only the whole huge pages inside the allocation; the advice is a hint and may be refused.
  auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  auto end = begin + bytes.capacity();
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace quillory
