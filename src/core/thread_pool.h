// A fixed-size pool of threads taking tasks off one queue. Sized by the
// caller (the machine's processors for parsing, the node's limit for
// fetching); idle threads wait on a condition variable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace txg {

class ThreadPool {
 public:
  // `name`, when not empty, names the threads for the operator's tools (top
  // -H, perf): the first 15 bytes.
  explicit ThreadPool(size_t threads, std::string_view name = {});
  ~ThreadPool();  // finishes the queued tasks, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void Post(std::function<void()> task);
  size_t size() const { return threads_.size(); }

 private:
  void Loop(const std::string& name);

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by queue_mutex_
  bool stopping_ = false;                    // guarded by queue_mutex_
  std::vector<std::thread> threads_;
};

// Names the calling thread for the operator's tools (top -H, perf, gdb): the
// first 15 bytes of `name`, the most the system keeps.
void NameThisThread(std::string_view name);

// Counts finished tasks and lets one thread wait until a number is reached.
// Only the count that ends the wait wakes the waiter.
class CompletionCounter {
 public:
  void Reset();
  void Set();  // one more task finished
  size_t Get();
  void WaitFor(size_t count);

 private:
  std::mutex count_mutex_;
  std::condition_variable count_cv_;
  size_t count_ = 0;           // guarded by count_mutex_
  size_t awaited_ = SIZE_MAX;  // guarded by count_mutex_
};

// Runs task(i) for every i below `count` on the pool and returns once all of
// them have run, counting them on `done` (reset first). The indexes are
// shared out to at most one runner per pool thread, so a block of small
// tasks costs a few thread wake-ups, not one per task.
void RunAll(ThreadPool& pool, size_t count, CompletionCounter& done,
            const std::function<void(size_t)>& task);

}  // namespace txg
