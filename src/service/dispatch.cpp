#include "service/dispatch.h"

#include <exception>
#include <random>
#include <thread>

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
  if (deliver) deliver(ok, std::move(data));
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

bool ReplySlot::Finished() {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

TaskQueues::TaskQueues(size_t count, size_t capacity, Take take)
    : capacity_(capacity == 0 ? 1 : capacity), take_(std::move(take)) {
  MLOG_DEBUG("ininit taskChan");
  if (count == 0) count = 1;
  queues_.reserve(count);
  for (size_t i = 0; i < count; ++i) queues_.push_back(std::make_shared<Queue>());
}

TaskQueues::Release TaskQueues::MakeRelease(size_t index, std::shared_ptr<Queue> q, size_t capacity,
                                            Take take) {
  return [index, q = std::move(q), capacity, take = std::move(take)] {
    std::shared_ptr<Task> next;
    std::function<void()> queued;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      --q->taken;
      if (q->closed || q->waiting.empty() || q->taken >= capacity) return;
      next = std::move(q->waiting.front().first);
      queued = std::move(q->waiting.front().second);
      q->waiting.pop_front();
      ++q->taken;
    }
    if (queued) queued();  // the waiting pusher's task is on the queue now
    take(index, std::move(next), MakeRelease(index, q, capacity, take));
  };
}

void TaskQueues::Push(size_t index, std::shared_ptr<Task> task, std::function<void()> on_queued) {
  const size_t queue = index % queues_.size();
  const std::shared_ptr<Queue>& q = queues_[queue];
  {
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->closed) return;
    if (q->taken >= capacity_ || !q->waiting.empty()) {
      q->waiting.emplace_back(std::move(task), std::move(on_queued));
      return;
    }
    ++q->taken;
  }
  if (on_queued) on_queued();
  take_(queue, std::move(task), MakeRelease(queue, q, capacity_, take_));
}

void TaskQueues::Close() {
  for (auto& q : queues_) {
    std::deque<std::pair<std::shared_ptr<Task>, std::function<void()>>> waiting;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      q->closed = true;
      waiting.swap(q->waiting);
    }
  }
}

size_t ChooseQueue(size_t count) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(0, 99);
  return static_cast<size_t>(dist(rng)) % (count == 0 ? 1 : count);
}

namespace {

// Looks the task's driver up, and its route when it has none, once: later
// calls change nothing.
void Resolve(Task& task) {
  if (task.resolved) return;
  task.resolved = true;
  auto drv = driver::New(task.cointype);
  task.driver = drv.ok() && (*drv)->Started() ? *drv : nullptr;
  if (task.route == nullptr) task.route = driver::FindRoute(task.urlpath);
}

}  // namespace

void Processer(Task& task) {
  Resolve(task);
  if (task.driver == nullptr) {
    std::string reply = ServiceErrorReply(9);
    MLOG_ERROR("sendstr:{}", reply);
    task.resp->Complete(false, std::move(reply));
    return;
  }
  if (!task.urlpath_logged) MLOG_DEBUG("urlpath:{}", task.urlpath);
  if (task.route == nullptr) {  // the front end only passes routed paths
    task.resp->Complete(false, ServiceErrorReply(3));
    return;
  }
  driver::QueryResult result = (task.driver->*(task.route->work))(*task.jshandler);
  if (!result.ok()) {
    task.resp->Complete(false, result.error());
    return;
  }
  task.resp->Complete(true, std::move(result).value());
}

std::optional<driver::QueryResult> ProcessWithoutWaiting(Task& task,
                                                         const driver::QuickBudget& budget) {
  Resolve(task);
  if (task.driver == nullptr || task.route == nullptr) return std::nullopt;
  MLOG_DEBUG("urlpath:{}", task.urlpath);
  task.urlpath_logged = true;
  if (task.route->quick == nullptr) return std::nullopt;
  std::optional<driver::QueryResult> result;
  try {
    result = (task.driver->*(task.route->quick))(*task.jshandler, budget);
  } catch (const std::exception& e) {
    MLOG_ERROR("err:{}", e.what());
    return driver::QueryResult(Status::Error(ServiceErrorReply(7)));
  }
  return result;
}

TaskQueues::Take DispatchToWorkers(ThreadPool& pool) {
  return [&pool](size_t, std::shared_ptr<Task> task, TaskQueues::Release release) {
    pool.Post([task = std::move(task), release = std::move(release)] {
      release();                           // a worker has the task: it is off its queue
      if (task->resp->Finished()) return;  // nobody waits for it any more
      try {
        Processer(*task);
      } catch (const std::exception& e) {
        MLOG_ERROR("err:{}", e.what());
        task->resp->Complete(false, ServiceErrorReply(7));
      }
    });
  };
}

}  // namespace txg::service
