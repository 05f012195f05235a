#pragma once
// HTTP for the updater: the manifest and the package, over https (plain http to a loopback
// address only where the build admits it), with size limits, time limits and redirects checked
// hop by hop. One client per worker thread: it owns its session and its main context.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "shell/api/result.hpp"

namespace quillory {

struct ReleaseHttpLimits {
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_package_bytes = 512ull << 20;
  unsigned io_timeout_s = 30;  // no byte for this long ends the transfer
  std::chrono::seconds manifest_deadline{60};
  std::chrono::seconds package_deadline{30 * 60};
};

// Whether the updater may fetch `url`: https, or http to 127.0.0.1, ::1 or localhost when
// `allow_loopback_http`.
VoidResult check_release_url(const std::string& url, bool allow_loopback_http);

struct DownloadSink {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // Called with each piece once it is written.
  std::function<void(std::span<const std::uint8_t>)> chunk;
};

class ReleaseHttp {
 public:
  ReleaseHttp(ReleaseHttpLimits limits, bool allow_loopback_http);
  ~ReleaseHttp();
  ReleaseHttp(const ReleaseHttp&) = delete;
  ReleaseHttp& operator=(const ReleaseHttp&) = delete;

  Result<std::string> get_manifest(const std::string& url);
  // Writes the body to `fd`; fails on a short body, a body over the limit or a stalled server.
  VoidResult download(const std::string& url, int fd, const DownloadSink& sink);
  // Ends a transfer under way and every later one (from any thread).
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillory
