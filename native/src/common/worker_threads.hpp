#pragma once
// The owner of the program's background threads (the clipboard poller, the paste and hide
// workers, file writes). Each holds the application by reference, so all of them are stopped and
// joined before the application is destroyed, instead of running on into freed memory.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/api/result.hpp"

namespace quillory {

class WorkerThreads {
 public:
  // The process's own owner, stopped by the start-up code when the event loop has ended.
  static WorkerThreads& process();

  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { stop_and_join(); }

  // Runs `body` on a thread of its own; refused once stopping has begun.
  VoidResult start(std::function<void()> body);
  // Asks every worker to stop (see stopping and sleep_for), then waits for each to end.
  void stop_and_join();

  bool stopping() const;
  // Sleeps up to `d`; false when stopping cut the sleep short (or had begun).
  bool sleep_for(std::chrono::milliseconds d);

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void reap_finished_locked();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::list<Worker> workers_;
  bool stopping_ = false;
};

}  // namespace quillory
