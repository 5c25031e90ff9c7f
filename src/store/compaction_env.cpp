#include "store/compaction_env.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace txg::store {
namespace {

class CompactionThreadEnv : public leveldb::EnvWrapper {
 public:
  explicit CompactionThreadEnv(leveldb::Env* base) : EnvWrapper(base), thread_([this] { Run(); }) {}
  CompactionThreadEnv(const CompactionThreadEnv&) = delete;
  CompactionThreadEnv& operator=(const CompactionThreadEnv&) = delete;

  ~CompactionThreadEnv() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // As Env::Default(): the work runs in the order it was scheduled, one item
  // at a time.
  void Schedule(void (*function)(void*), void* arg) override {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(function, arg);
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      auto [function, arg] = queue_.front();
      queue_.pop_front();
      lock.unlock();
      function(arg);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<void (*)(void*), void*>> queue_;  // guarded by mutex_
  bool stopping_ = false;                                // guarded by mutex_
  std::thread thread_;  // last: it starts once the members above are made
};

}  // namespace

std::unique_ptr<leveldb::Env> NewCompactionThreadEnv(leveldb::Env* base) {
  return std::make_unique<CompactionThreadEnv>(base);
}

}  // namespace txg::store
