#pragma once
// One worker thread that runs queued jobs in order, so clipboard calls keep the page's order and
// never run on the event-loop thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quillory {

class TaskQueue {
 public:
  TaskQueue();
  ~TaskQueue();  // jobs not yet started are dropped; the running one is waited for
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quillory
