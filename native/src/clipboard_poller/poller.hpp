#pragma once
// The clipboard poller: reads the clipboard text and image at the polling interval, reduces them
// to a change fingerprint and sends `clipboard-changed` when it differs from the last one.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/worker_threads.hpp"
#include "shell/api/app_handle.hpp"
#include "shell/api/clipboard.hpp"
#include "shell/api/clock.hpp"
#include "shell/api/result.hpp"

namespace quillory {

inline constexpr std::uint64_t DEFAULT_POLLING_INTERVAL_MS = 2000;
inline constexpr std::uint64_t MIN_POLLING_INTERVAL_MS = 500;
inline constexpr std::uint64_t MAX_POLLING_INTERVAL_MS = 50000;
inline constexpr std::uint64_t FALLBACK_POLLING_INTERVAL_MS = 1000;
// Read-error texts that mean a permission problem, tested in this order, letter case counting.
inline constexpr std::array<std::string_view, 5> PERMISSION_ERROR_PHRASES = {
    "permission denied", "removable volume", "sandboxed", "access denied", "not allowed"};

// The polling interval behind a reader-writer lock; shared by set-up, the poller and the
// `set_polling_interval` command.
class PollerState {
 public:
  // The interval, or the lock's failure text.
  Result<std::uint64_t> read() const;
  // Stores the value as given (callers clamp), or answers the lock's failure text.
  VoidResult write(std::uint64_t interval_ms);
  // A holder failed while holding the lock; later reads and writes fail.
  void mark_failed();

 private:
  Guarded<std::uint64_t> interval_ms_{DEFAULT_POLLING_INTERVAL_MS};
};

std::shared_ptr<PollerState> new_poller_state();
std::uint64_t clamp_polling_interval(std::uint64_t interval_ms);
// Clamps and stores; null answer on success, "Failed to update polling interval: " + lock text.
VoidResult set_polling_interval(PollerState& state, std::uint64_t interval_ms);
// The dispatcher's form: the state is the one registered with app.manage().
VoidResult set_polling_interval_command(AppHandle& app, std::uint64_t interval_ms);
// The interval for the next sleep; FALLBACK_POLLING_INTERVAL_MS when the lock failed.
std::uint64_t polling_interval_ms(const PollerState& state);

// Blocking reads through the clipboard service; the error is the service's text.
Result<std::string> read_clipboard_text(ClipboardReader& reader);
Result<std::string> read_clipboard_image_signature(ClipboardReader& reader);

// Sends `permission-error` once per run of permission failures; `reported` is the poller's flag.
void report_permission_error(EventSink& events, const std::string& error, bool& reported);

// Where each read finds the clipboard service; null counts as a failed read job.
using ClipboardSource = std::function<std::shared_ptr<ClipboardReader>()>;

// How the poller waits out its interval between two cycles.
using IntervalWait = std::function<void(std::chrono::milliseconds interval)>;

// The program's wait: it ends early when another program takes the clipboard (the copy is read at
// once, not at the next cycle) and when `threads` stop. It asks the reader `source` gives in short
// slices, so shutdown never waits for a long interval; a reader that cannot tell of a new owner
// (or none) leaves a plain sleep, cut short at shutdown. `clock` gives the steady time.
IntervalWait owner_watching_wait(ClipboardSource source, WorkerThreads& threads, Clock& clock);

class ClipboardPollingLoop {
 public:
  ClipboardPollingLoop(EventSink& events, std::shared_ptr<PollerState> state, ClipboardSource source,
                       IntervalWait wait);
  // Sleeps on `clock` between cycles.
  ClipboardPollingLoop(EventSink& events, std::shared_ptr<PollerState> state, ClipboardSource source, Clock& clock);

  // Logs the start, then cycles and sleeps until the program shuts down.
  void run();
  // One cycle: text, image, fingerprint, compare, event.
  void run_cycle();
  // Sleeps for the interval read now; a later change waits for the next sleep.
  void sleep_interval();

  std::uint64_t poll_count() const { return poll_count_; }
  bool permission_error_reported() const { return permission_error_reported_; }

 private:
  template <class Read>
  std::optional<std::string> read_key(Read read, bool& secret, std::string* failure = nullptr);

  EventSink& events_;
  std::shared_ptr<PollerState> state_;
  ClipboardSource source_;
  IntervalWait wait_;
  std::string last_fingerprint_;
  std::uint64_t poll_count_ = 0;
  bool permission_error_reported_ = false;
  // The content on the clipboard is a secret of its owner's, skipped (logged once).
  bool secret_skipped_ = false;
  // Why the image on the clipboard could not be read (a PNG cut short), logged once while it stays.
  std::string image_failure_;
};

// Starts the poller on its own thread and returns at once; it runs until the process ends.
// The clipboard service is the one registered with app.manage<ClipboardService>().
void start_clipboard_poller(AppHandle& app, std::shared_ptr<PollerState> state);
void start_clipboard_poller(EventSink& events, std::shared_ptr<PollerState> state, ClipboardSource source,
                            IntervalWait wait);
// The set-up step's form: creates the state, registers it with app.manage() and starts the poller.
void setup_clipboard_poller(AppHandle& app);

}  // namespace quillory
