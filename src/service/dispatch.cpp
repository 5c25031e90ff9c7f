#include "service/dispatch.h"

#include <chrono>
#include <exception>
#include <random>

#include "driver/driver.h"
#include "log/log.h"
#include "service/errors.h"

namespace txg::service {

unsigned CpuNum() {
  static const unsigned n = [] {
    unsigned c = std::thread::hardware_concurrency();
    return c == 0 ? 1u : c;
  }();
  return n;
}

void ReplySlot::Complete(bool ok, std::string data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (finished_) return;
  finished_ = true;
  if (ok) retcode_ = 0;
  // Handed over under the lock, so that Abandon (and a stopping server)
  // knows that no hand-over is still under way once it holds the lock.
  Deliver deliver = std::move(deliver_);
  deliver_ = nullptr;
  if (deliver) deliver(std::move(data));
}

bool ReplySlot::Abandon() {
  Deliver released;
  std::lock_guard<std::mutex> lock(mu_);
  if (finished_) return false;
  finished_ = true;
  released = std::move(deliver_);
  deliver_ = nullptr;
  return true;
}

TaskQueues::TaskQueues(size_t count, size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  MLOG_DEBUG("ininit taskChan");
  if (count == 0) count = 1;
  queues_.reserve(count);
  for (size_t i = 0; i < count; ++i) queues_.push_back(std::make_unique<Queue>());
}

void TaskQueues::Push(size_t index, std::shared_ptr<Task> task, std::function<void()> on_queued) {
  Queue& q = *queues_[index % queues_.size()];
  {
    std::lock_guard<std::mutex> lock(q.mu);
    if (q.closed) return;
    if (q.items.size() >= capacity_ || !q.waiting.empty()) {
      q.waiting.emplace_back(std::move(task), std::move(on_queued));
      return;
    }
    q.items.push_back(std::move(task));
  }
  q.cv.notify_one();
  if (on_queued) on_queued();
}

std::shared_ptr<Task> TaskQueues::Pop(size_t index) {
  Queue& q = *queues_[index % queues_.size()];
  std::function<void()> queued;
  std::shared_ptr<Task> task;
  {
    std::unique_lock<std::mutex> lock(q.mu);
    q.cv.wait(lock, [&] { return q.closed || !q.items.empty(); });
    if (q.closed) return nullptr;
    task = std::move(q.items.front());
    q.items.pop_front();
    if (!q.waiting.empty()) {
      q.items.push_back(std::move(q.waiting.front().first));
      queued = std::move(q.waiting.front().second);
      q.waiting.pop_front();
    }
  }
  if (queued) queued();
  return task;
}

void TaskQueues::Close() {
  for (auto& qp : queues_) {
    std::deque<std::shared_ptr<Task>> items;
    std::deque<std::pair<std::shared_ptr<Task>, std::function<void()>>> waiting;
    {
      std::lock_guard<std::mutex> lock(qp->mu);
      qp->closed = true;
      items.swap(qp->items);
      waiting.swap(qp->waiting);
    }
    qp->cv.notify_all();
  }
}

size_t ChooseQueue(size_t count) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(0, 99);
  return static_cast<size_t>(dist(rng)) % (count == 0 ? 1 : count);
}

void Processer(const Task& task) {
  auto drv = driver::New(task.cointype);
  if (!drv.ok() || !(*drv)->Started()) {
    std::string reply = ServiceErrorReply(9);
    MLOG_ERROR("sendstr:{}", reply);
    task.resp->Complete(false, std::move(reply));
    return;
  }
  MLOG_DEBUG("urlpath:{}", task.urlpath);
  const auto& routes = driver::Handler();
  auto route = routes.find(task.urlpath);
  if (route == routes.end()) {  // the front end only passes routed paths
    task.resp->Complete(false, ServiceErrorReply(3));
    return;
  }
  driver::QueryResult result = ((*drv)->*(route->second))(*task.jshandler);
  if (!result.ok()) {
    task.resp->Complete(false, result.error());
    return;
  }
  task.resp->Complete(true, std::move(result).value());
}

namespace {

// Threads are started on demand and leave after a while without work; the
// pool lives as long as the process, so detached threads never outlive it.
class ElasticPool {
 public:
  void Submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (const std::exception&) {
      // No thread to spare: the job stays queued for the next free thread.
      cv_.notify_one();
    }
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty(); });
        --idle_;
        if (!got) return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  static constexpr std::chrono::seconds kIdleExit{30};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
};

ElasticPool& Pool() {
  static auto* pool = new ElasticPool();
  return *pool;
}

}  // namespace

void RunWorker(std::function<void()> job) { Pool().Submit(std::move(job)); }

void Dispatchers::Start() {
  for (size_t i = 0; i < queues_.count(); ++i) {
    threads_.emplace_back([this, i] {
      while (std::shared_ptr<Task> task = queues_.Pop(i)) {
        RunWorker([task = std::move(task)] {
          try {
            Processer(*task);
          } catch (const std::exception& e) {
            MLOG_ERROR("err:{}", e.what());
            task->resp->Complete(false, ServiceErrorReply(7));
          }
        });
      }
    });
  }
}

void Dispatchers::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace txg::service
