/*
 * Runs the jobs given to Schedule on one thread of this object's own and leaves the other calls to
 * the wrapped environment. Schedule queues a job under the mutex and wakes the worker, which takes
 * jobs from the front. The destructor sets the stop flag and joins, and the worker returns only
 * when the queue is empty, so jobs still queued are run first.
 */
#include "store/compaction_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/thread_pool.h"

namespace txg::store {
namespace {

class CompactionThreadEnv : public leveldb::EnvWrapper {
 public:
  explicit CompactionThreadEnv(leveldb::Env* target) : EnvWrapper(target) {}
  CompactionThreadEnv(const CompactionThreadEnv&) = delete;
  CompactionThreadEnv& operator=(const CompactionThreadEnv&) = delete;

  ~CompactionThreadEnv() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Schedule(void (*function)(void*), void* arg) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back(function, arg);
      if (!thread_.joinable())
        thread_ = std::thread([this] {
          NameThisThread("txg-compact");
          Run();
        });
    }
    wake_.notify_one();
  }

 private:
  // Runs the jobs in the order they came; ends once stopping with none left.
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto [function, arg] = jobs_.front();
      jobs_.pop_front();
      // A job may itself call Schedule, as LevelDB's compactions do to queue the next one; holding
      // the mutex here would deadlock it.
      lock.unlock();
      function(arg);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<void (*)(void*), void*>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                               // guarded by mutex_
  std::thread thread_;                                  // started under mutex_
};

}  // namespace

std::unique_ptr<leveldb::Env> NewCompactionThreadEnv(leveldb::Env* target) {
  return std::make_unique<CompactionThreadEnv>(target);
}

}  // namespace txg::store
