#pragma once
// Reading the answer of a clipboard owner from the pipe it writes into, bounded as every clipboard
// read is: each piece of the answer must come within a time, the whole within another, and content
// over the size limit is refused, not read.
#include <chrono>
#include <cstddef>

#include "shell/api/ipc.hpp"
#include "shell/api/result.hpp"

namespace quillory::wayland {

// A descriptor of ours, closed with its holder.
struct FdGuard {
  int fd = -1;
  ~FdGuard();
};

struct AnswerLimits {
  std::chrono::milliseconds answer_timeout{2000};     // each piece
  std::chrono::milliseconds transfer_timeout{10000};  // the whole read (for the error text)
  std::size_t max_bytes = 64u << 20;
};

// Reads `fd` until its writer closes it or `deadline` passes. `large` reserves room for the largest
// answer at once (images), so growing it moves nothing.
Result<Bytes> read_answer(int fd, const AnswerLimits& limits, std::chrono::steady_clock::time_point deadline,
                          bool large);

}  // namespace quillory::wayland
