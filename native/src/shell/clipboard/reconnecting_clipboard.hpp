#pragma once
// A clipboard on a connection that can be lost (the compositor's data control, mutter's
// remote-desktop session): once the connection is gone, the next use opens a new one through
// `connect`, at most once per `retry_every`; until one opens, each use answers the lost
// connection's own error, and a wait for a new owner waits out its deadline instead of spinning.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/api/clipboard.hpp"

namespace quillory {

// What a clipboard whose connection can go tells about it.
class ConnectionBound {
 public:
  virtual ~ConnectionBound() = default;
  virtual bool connection_lost() = 0;
};

struct ReconnectingClipboardOptions {
  // Opens a new clipboard; an error when the service cannot be reached now.
  std::function<Result<std::shared_ptr<ClipboardService>>()> connect;
  // Told each time a new connection replaces a lost one, or the attempt fails.
  std::function<void(const VoidResult&)> on_reconnect;
  std::chrono::milliseconds retry_every{1000};
};

// `first` is the clipboard in use at the start; it should implement ConnectionBound (one that does
// not is never replaced).
std::shared_ptr<ClipboardService> make_reconnecting_clipboard(std::shared_ptr<ClipboardService> first,
                                                              ReconnectingClipboardOptions options);

}  // namespace quillory
