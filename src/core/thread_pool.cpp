#include "core/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace txg {

void NameThisThread(std::string_view name) {
  std::string shown(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), shown.c_str());
}

ThreadPool::ThreadPool(size_t threads, std::string_view name) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this, name = std::string(name)] { Loop(name); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_one();
}

void ThreadPool::Loop(const std::string& name) {
  if (!name.empty()) NameThisThread(name);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void CompletionCounter::Reset() {
  std::lock_guard lock(count_mutex_);
  count_ = 0;
}

void CompletionCounter::Set() {
  // Notified under the lock: a waiter on a counter of its own may destroy it
  // as soon as it can see the count.
  std::lock_guard lock(count_mutex_);
  if (++count_ >= awaited_) count_cv_.notify_all();
}

size_t CompletionCounter::Get() {
  std::lock_guard lock(count_mutex_);
  return count_;
}

void CompletionCounter::WaitFor(size_t count) {
  std::unique_lock lock(count_mutex_);
  awaited_ = count;
  count_cv_.wait(lock, [&] { return count_ >= count; });
  awaited_ = SIZE_MAX;
}

void RunAll(ThreadPool& pool, size_t count, CompletionCounter& done,
            const std::function<void(size_t)>& task) {
  done.Reset();
  std::atomic<size_t> next{0};
  CompletionCounter runners_done;
  const size_t runners = std::min(count, pool.size());
  for (size_t r = 0; r < runners; ++r) {
    pool.Post([&] {
      for (size_t i = next++; i < count; i = next++) {
        task(i);
        done.Set();
      }
      runners_done.Set();  // the runner's last touch of this frame
    });
  }
  runners_done.WaitFor(runners);
}

}  // namespace txg
