/*
 * Gathers what a clipboard owner writes into a pipe, one poll and at most one read per turn, until
 * end of file, an error or a limit ends the loop. read_answer only borrows the descriptor, so its
 * caller must close it, for instance through FdGuard. On failure the bytes gathered so far are
 * dropped.
 */
#include "shell/wayland/answer_pipe.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "shell/clipboard/large_buffer.hpp"

namespace quillory::wayland {

namespace {

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

FdGuard::~FdGuard() {
  if (fd >= 0) ::close(fd);
}

Result<Bytes> read_answer(int fd, const AnswerLimits& limits, std::chrono::steady_clock::time_point deadline,
                          bool large) {
  using std::chrono::steady_clock;
  Bytes out;
  if (large) reserve_large(out, limits.max_bytes + 1);
  constexpr std::size_t kPiece = 64u << 10;
  for (;;) {
    const auto now = steady_clock::now();
    // The piece limit starts afresh each turn while deadline stays put: with 500 ms left of it, a
    // 2000 ms answer_timeout waits only 500.
    const auto answer_by = std::min(deadline, now + limits.answer_timeout);
    pollfd p{fd, POLLIN, 0};
    // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero; clamped at 0, as poll
    // takes a negative timeout as no limit.
    const int wait_ms = static_cast<int>(
        std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(answer_by - now).count()));
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return make_error(std::string("poll: ") + std::strerror(errno));
    }
    if (ready == 0) {
      if (steady_clock::now() >= deadline)
        return make_error("The clipboard transfer took longer than " + std::to_string(limits.transfer_timeout.count()) +
                          " ms");
      if (out.empty())
        return make_error("The clipboard owner did not answer within " + std::to_string(limits.answer_timeout.count()) +
                          " ms");
      return make_error("The clipboard owner stopped sending after " + std::to_string(out.size()) +
                        " bytes (no answer within " + std::to_string(limits.answer_timeout.count()) + " ms)");
    }
    const std::size_t had = out.size();
    out.resize(had + kPiece);
    const ssize_t n = ::read(fd, out.data() + had, kPiece);
    if (n < 0) {
      out.resize(had);
      if (errno == EINTR || errno == EAGAIN) continue;
      return make_error(std::string("Reading the clipboard failed: ") + std::strerror(errno));
    }
    // Cuts the piece to what came: 100 bytes after 65536 leave 65636.
    out.resize(had + static_cast<std::size_t>(n));
    if (n == 0) return out;
    if (out.size() > limits.max_bytes)
      return make_error("The clipboard content is too large to read (over " + mib(limits.max_bytes) + ")");
  }
}

}  // namespace quillory::wayland
