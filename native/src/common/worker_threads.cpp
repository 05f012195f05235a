/*
 * Runs each body on a thread whose record sits in a list guarded by one mutex. A record is marked
 * done under that mutex when the body ends, and the next start joins and drops such records.
 * Stopping sets a flag that refuses new starts and cuts sleeps short, then waits for the workers
 * that are left.
 */
#include "common/worker_threads.hpp"

#include <system_error>

namespace quillory {

WorkerThreads& WorkerThreads::process() {
  static WorkerThreads owner;
  return owner;
}

void WorkerThreads::reap_finished_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();  // already past its body: returns at once
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

VoidResult WorkerThreads::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  if (stopping_) return make_error("the program is shutting down");
  reap_finished_locked();
  // List elements keep their address while others are added or erased, which the reference
  // captured by the thread relies on.
  auto& worker = workers_.emplace_back();
  try {
    worker.thread = std::thread([this, &worker, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // A worker's failure is its own to report; the owner only has to know it ended.
      }
      std::lock_guard done_lock(mutex_);
      worker.done = true;
    });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    return make_error(e.what());
  }
  return {};
}

void WorkerThreads::stop_and_join() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out of the shared list to be joined without the lock, since an ending worker needs the
    // mutex to mark itself done.
    all.swap(workers_);
  }
  wake_.notify_all();
  for (auto& w : all)
    if (w.thread.joinable() && w.thread.get_id() != std::this_thread::get_id())
      w.thread.join();
    else if (w.thread.joinable())
      w.thread.detach();
}

bool WorkerThreads::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool WorkerThreads::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace quillory
