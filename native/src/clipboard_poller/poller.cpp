/*
 * Watches the clipboard from a worker thread and tells the program when its content changes. Each
 * cycle asks the source for a reader, turns text and image into keys, joins them and compares the
 * result with the fingerprint kept from an earlier cycle. Between cycles the loop reads the
 * interval from the shared PollerState, which a command may change meanwhile, and hands it to the
 * injected wait. The loop's own fields have no lock, so its cycles must not run on two threads at
 * once.
 */
#include "clipboard_poller/poller.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "clipboard_poller/fingerprint.hpp"
#include "common/worker_threads.hpp"
#include "logging/logging.hpp"

namespace quillory {

namespace {
// The longest single wait for a new owner, and so about how long a stop request can go unnoticed
// there.
constexpr std::chrono::milliseconds kWakeCheckSlice{200};
}  // namespace

Result<std::uint64_t> PollerState::read() const {
  auto value = interval_ms_.load();
  if (!value) return make_error(kFailedLockText);
  return *value;
}

VoidResult PollerState::write(std::uint64_t interval_ms) {
  return interval_ms_.with([&](std::uint64_t& value, bool failed) -> VoidResult {
    // The failed flag is tested before the value is touched, so a write that is refused leaves the
    // old interval in place.
    if (failed) return make_error(kFailedLockText);
    value = interval_ms;
    return {};
  });
}

void PollerState::mark_failed() { interval_ms_.mark_failed(); }

std::shared_ptr<PollerState> new_poller_state() { return std::make_shared<PollerState>(); }

std::uint64_t clamp_polling_interval(std::uint64_t interval_ms) {
  if (interval_ms < MIN_POLLING_INTERVAL_MS) return MIN_POLLING_INTERVAL_MS;
  if (interval_ms > MAX_POLLING_INTERVAL_MS) return MAX_POLLING_INTERVAL_MS;
  return interval_ms;
}

VoidResult set_polling_interval(PollerState& state, std::uint64_t interval_ms) {
  // Out-of-range requests are adjusted, not refused: 100 is stored as 500 and 60000 as 50000, and
  // the caller gets success.
  const std::uint64_t clamped = clamp_polling_interval(interval_ms);
  if (auto stored = state.write(clamped); !stored) {
    log_poller().error("[CLIPBOARD_POLLER] Failed to update interval: {}", stored.error());
    return make_error("Failed to update polling interval: " + stored.error());
  }
  return {};
}

VoidResult set_polling_interval_command(AppHandle& app, std::uint64_t interval_ms) {
  auto state = app.state<PollerState>();
  if (!state) return make_error("Failed to update polling interval: the poller state is not registered");
  return set_polling_interval(*state, interval_ms);
}

std::uint64_t polling_interval_ms(const PollerState& state) {
  auto interval = state.read();
  // A failed lock must not end polling, so the caller gets a usable interval and the failure goes
  // to the log at each call.
  if (!interval) {
    log_poller().error("[CLIPBOARD_POLLER] Failed to read polling interval: {}", interval.error());
    return FALLBACK_POLLING_INTERVAL_MS;
  }
  return *interval;
}

Result<std::string> read_clipboard_text(ClipboardReader& reader) { return reader.read_text(); }

Result<std::string> read_clipboard_image_signature(ClipboardReader& reader) {
  // Only the key is kept; the reader decodes an image once, however often it is asked.
  auto digest = reader.read_image_digest();
  if (!digest) return digest.failure();  // with its code: an empty clipboard is no failure
  return image_change_key(*digest);
}

namespace {
bool is_permission_error(const std::string& error) {
  for (std::string_view phrase : PERMISSION_ERROR_PHRASES)
    if (error.find(phrase) != std::string::npos) return true;
  return false;
}
}  // namespace

// Other errors are ignored here. The flag is set even when emit throws, so a failing sink is not
// called again for the same run of errors; read_key clears it after a successful read.
void report_permission_error(EventSink& events, const std::string& error, bool& reported) {
  if (!is_permission_error(error) || reported) return;
  log_poller().error("[CLIPBOARD_POLLER] Permission error: {}", error);
  try {
    events.emit("permission-error", nullptr);
  } catch (...) {
  }
  reported = true;
}

// The returned function keeps references to threads and clock, so both must outlive it; the source
// is held by value.
IntervalWait owner_watching_wait(ClipboardSource source, WorkerThreads& threads, Clock& clock) {
  return [source = std::move(source), &threads, &clock](std::chrono::milliseconds interval) {
    // One reader serves the whole wait, so a service registered meanwhile is first seen by the
    // next cycle.
    auto reader = source ? source() : nullptr;
    const auto until = clock.steady_now() + interval;
    while (!threads.stopping()) {
      const auto now = clock.steady_now();
      if (now >= until) return;
      // The last slice is cut to the deadline: with 2000 ms to wait and 1900 ms gone, it lasts 100
      // ms, not 200.
      const auto slice_end = std::min(until, now + kWakeCheckSlice);
      const auto waited = reader ? reader->wait_for_new_owner(slice_end) : ClipboardReader::OwnerWait::Unsupported;
      if (waited == ClipboardReader::OwnerWait::Changed) return;
      if (waited == ClipboardReader::OwnerWait::Unsupported) {
        // Rounded up, since cutting a fraction off would end the sleep before the deadline: 1.2 ms
        // left becomes 2 ms.
        threads.sleep_for(std::chrono::ceil<std::chrono::milliseconds>(until - now));
        return;
      }
    }
  };
}

ClipboardPollingLoop::ClipboardPollingLoop(EventSink& events, std::shared_ptr<PollerState> state,
                                           ClipboardSource source, IntervalWait wait)
    : events_(events), state_(std::move(state)), source_(std::move(source)), wait_(std::move(wait)) {}

// The clock is captured by reference and must outlive the loop.
ClipboardPollingLoop::ClipboardPollingLoop(EventSink& events, std::shared_ptr<PollerState> state,
                                           ClipboardSource source, Clock& clock)
    : ClipboardPollingLoop(events, std::move(state), std::move(source),
                           [&clock](std::chrono::milliseconds interval) { clock.sleep_for(interval); }) {}

// Runs one read and gives its value, or nothing if it failed. Exceptions stop here, so a throwing
// reader cannot end the polling thread. The secret flag and the failure text tell run_cycle why a
// key is absent.
template <class Read>
std::optional<std::string> ClipboardPollingLoop::read_key(Read read, bool& secret, std::string* failure) {
  std::optional<Result<std::string>> outcome;
  try {
    auto reader = source_ ? source_() : nullptr;
    if (!reader) return std::nullopt;  // no clipboard service: the read job fails
    outcome.emplace(read(*reader));
  } catch (...) {
    return std::nullopt;  // the read job ended abnormally: no key, nothing reported
  }
  if (!outcome->ok()) {
    const ErrorCode code = outcome->error_code();
    // Only ever raised, never lowered: the text and image reads share the flag, and one secret
    // answer is enough to skip the cycle.
    secret = secret || code == ErrorCode::Secret;
    // A refused read is reported as such below, not as unreadable content.
    if (failure && code == ErrorCode::Failed && !is_permission_error(outcome->error())) *failure = outcome->error();
    report_permission_error(events_, outcome->error(), permission_error_reported_);
    return std::nullopt;
  }
  // A successful read of either kind ends the run of permission errors, so the next one is
  // reported again.
  permission_error_reported_ = false;
  return std::move(*outcome).value();
}

void ClipboardPollingLoop::run_cycle() {
  ++poll_count_;
  bool secret = false;
  std::optional<std::string> text_key;
  // Empty text gets no key; otherwise its "text:0:" key would make an empty clipboard look filled.
  if (auto text = read_key([](ClipboardReader& r) { return read_clipboard_text(r); }, secret); text && !text->empty())
    text_key = text_change_key(*text);
  std::string image_failure;
  std::optional<std::string> image_key =
      read_key([](ClipboardReader& r) { return read_clipboard_image_signature(r); }, secret, &image_failure);

  // A password manager's copy: nothing of it is taken, and its coming and going are no change of
  // content; only that it was skipped is logged, once.
  if (secret) {
    if (!secret_skipped_)
      log_poller().info("[CLIPBOARD_POLLER] Poll #{} - Clipboard content marked secret by its owner, skipped",
                        poll_count_);
    secret_skipped_ = true;
    // The last fingerprint stays as it was: if content A is followed by a secret and then by A
    // again, no event is sent.
    return;
  }
  secret_skipped_ = false;

  // An image that cannot be read (a PNG cut short by a program that died while writing it) is no
  // content to take; that it was there is said once.
  if (!image_failure.empty() && image_failure != image_failure_)
    log_poller().warn("[CLIPBOARD_POLLER] Poll #{} - Skipping a clipboard image that cannot be read: {}", poll_count_,
                      image_failure);
  // Stored even when empty, so the same failure is logged again once a cycle without it has
  // passed.
  image_failure_ = std::move(image_failure);

  auto fingerprint = join_change_keys(text_key, image_key);
  if (!fingerprint) {
    // Forgetting the fingerprint makes the same text count as a change when it is copied again
    // after a cycle without keys. No event is sent for the emptying itself.
    if (!last_fingerprint_.empty()) {
      log_poller().info("[CLIPBOARD_POLLER] Poll #{} - Clipboard is now empty, resetting hash", poll_count_);
      last_fingerprint_.clear();
    }
    return;
  }
  // The stored fingerprint starts out empty and a joined key never is, so content already present
  // at the first cycle counts as a change.
  if (*fingerprint == last_fingerprint_) return;
  log_poller().info("[CLIPBOARD_POLLER] Poll #{} - Clipboard changed! Emitting event", poll_count_);
  // Stored before the event goes out, so a sink that throws does not get the same change again at
  // the next cycle.
  last_fingerprint_ = std::move(*fingerprint);
  try {
    events_.emit("clipboard-changed", nullptr);
  } catch (...) {
  }
}

void ClipboardPollingLoop::sleep_interval() {
  // PollerState::write does not clamp, so a huge value could reach this point; the cap of one hour
  // also keeps it within the signed range of milliseconds.
  auto interval = std::chrono::milliseconds(std::min<std::uint64_t>(polling_interval_ms(*state_), 3600000));
  wait_(interval);
}

void ClipboardPollingLoop::run() {
  log_poller().info("[CLIPBOARD_POLLER] Polling started");
  // Ends when the program shuts down: the owner of the thread stops and joins it.
  while (!WorkerThreads::process().stopping()) {
    // The cycle comes before the sleep, so the first read happens at once.
    run_cycle();
    sleep_interval();
  }
}

void start_clipboard_poller(EventSink& events, std::shared_ptr<PollerState> state, ClipboardSource source,
                            IntervalWait wait) {
  // The thread's function shares ownership, which keeps the loop alive after this call returns.
  // The event sink is held by reference only and must outlive the thread.
  auto loop = std::make_shared<ClipboardPollingLoop>(events, std::move(state), std::move(source), std::move(wait));
  if (auto s = WorkerThreads::process().start([loop] { loop->run(); }); !s)
    log_poller().error("[CLIPBOARD_POLLER] Failed to start polling: {}", s.error());
}

void start_clipboard_poller(AppHandle& app, std::shared_ptr<PollerState> state) {
  AppHandle* handle = &app;
  // The service is looked up at each call, not once here, so it may be registered after the poller
  // has started.
  ClipboardSource source = [handle]() -> std::shared_ptr<ClipboardReader> { return handle->state<ClipboardService>(); };
  // The source is copied, not moved, because the wait needs it as well.
  start_clipboard_poller(app, std::move(state), source,
                         owner_watching_wait(source, WorkerThreads::process(), system_clock()));
}

void setup_clipboard_poller(AppHandle& app) {
  auto state = new_poller_state();
  // Registered before the thread starts and before the pointer is moved away, so the command and
  // the loop share one state.
  app.manage<PollerState>(state);
  start_clipboard_poller(app, std::move(state));
}

}  // namespace quillory
