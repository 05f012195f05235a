#include "lib/quit.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/worker_threads.hpp"
#include "logging/logging.hpp"

namespace quillory {

namespace {

struct QuitSequence {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
};

std::shared_ptr<QuitSequence> quit_sequence(AppHandle& app) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto sequence = app.state<QuitSequence>();
  if (!sequence) {
    sequence = std::make_shared<QuitSequence>();
    app.manage(sequence);
  }
  return sequence;
}

// Whichever comes first, the page's answer or the time limit, ends the program; the other finds it done.
void finish(AppHandle& app, QuitSequence& sequence, const std::string& why) {
  if (sequence.finished.exchange(true)) return;
  log_lib().info("[APP] {} - exiting", why);
  app.exit(0);
}

}  // namespace

void quit_after_page_writes(AppHandle& app, const WorkerStarter& start, Clock& clock) {
  auto sequence = quit_sequence(app);
  if (sequence->started.exchange(true)) {
    // Asked again while waiting: the first request ends the program. Once it has, asking is harmless.
    if (sequence->finished) app.exit(0);
    return;
  }
  log_lib().info("[APP] Quitting - asking the page to finish its store writes");
  // The listener stays: the process is ending, and a late answer finds the sequence finished.
  app.listen(std::string(kStoreWritesFinishedEvent),
             [&app, sequence](const Json&) { finish(app, *sequence, "The page finished its store writes"); });
  // A page whose process ended (at a logout every process gets the TERM at once, and the page's
  // may go first) holds nothing more to write: waiting for it would only hold the program up.
  app.listen(std::string(kWebProcessEndedEvent), [&app, sequence](const Json&) {
    finish(app, *sequence, "The page ended before it finished its store writes");
  });
  app.emit(std::string(kQuitRequestedEvent), nullptr);
  if (sequence->finished) return;

  auto waited = start([&app, sequence, &clock] {
    const auto deadline = clock.steady_now() + kQuitFlushLimit;
    while (!sequence->finished && clock.steady_now() < deadline && !WorkerThreads::process().stopping())
      clock.sleep_for(kQuitFlushPoll);
    if (sequence->finished) return;
    // The event loop may have ended for another reason while this waited; only the limit is a timeout.
    if (WorkerThreads::process().stopping())
      finish(app, *sequence, "The program ended before the page finished its store writes");
    else
      finish(app, *sequence,
             "The page did not finish its store writes within " + std::to_string(kQuitFlushLimit.count()) + " ms");
  });
  if (!waited) {
    log_lib().error("[APP] Cannot wait for the page's store writes: {}", waited.error());
    finish(app, *sequence, "Not waiting for the page's store writes");
  }
}

}  // namespace quillory
