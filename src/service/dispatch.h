// Task dispatch: the worker queues, the hand-over to the service's worker
// pool, the worker and the reply slot that carries a reply back
// to the waiting connection.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/thread_pool.h"
#include "driver/driver.h"
#include "json/json.h"

namespace txg::service {

// Capacity of each worker queue.
inline constexpr size_t kChanNum = 1024;

// Logical processors of the machine, at least 1.
unsigned CpuNum();

// One request's reply slot, shared by the waiting side and
// the worker; whichever of Complete and Abandon comes first wins.
class ReplySlot {
 public:
  // Receives the reply bytes (`ok`) or the error reply; called at most
  // once, from the worker's thread, so it should only hand the data over
  // (post it).
  using Deliver = std::function<void(bool ok, std::string data)>;

  explicit ReplySlot(Deliver deliver) : deliver_(std::move(deliver)) {}

  // Worker side. `ok` is false when `data` is an error text. Dropped when the
  // waiting side already gave up.
  void Complete(bool ok, std::string data);
  // Waiting side: gives up and releases the deliver function. False when the
  // reply was already handed over (it is then on its way).
  bool Abandon();
  // True once either side has finished with it.
  bool Finished();

 private:
  std::mutex mu_;
  bool finished_ = false;
  int retcode_ = -1;  // 0 after a successful operation
  Deliver deliver_;
};

// One queued request.
struct Task {
  std::string cointype;
  std::string urlpath;
  std::shared_ptr<ReplySlot> resp;
  std::shared_ptr<const json::Value> jshandler;
  // The path's row of the route table; the handler sets it from its own
  // look-up, else it is looked up with the driver.
  const driver::Route* route = nullptr;
  // The dispatch decision, made once, by whichever of ProcessWithoutWaiting
  // and Processer comes first: the coin's driver when it is registered and
  // started, else null.
  bool resolved = false;
  driver::Template* driver = nullptr;
  // Set when ProcessWithoutWaiting logged the path already.
  bool urlpath_logged = false;
};

// The worker queues: `count` bounded FIFO queues. A task is
// taken off its queue as soon as it is on it, by handing it to the taker
// with the queue's index and a release; the capacity bounds the tasks handed
// over and not yet released, and a pusher beyond it waits in line.
class TaskQueues {
 public:
  // Called once a worker has the task: it is off its queue.
  using Release = std::function<void()>;
  using Take = std::function<void(size_t index, std::shared_ptr<Task>, Release)>;

  // Logs "ininit taskChan" and creates the queues.
  TaskQueues(size_t count, size_t capacity, Take take);
  TaskQueues(const TaskQueues&) = delete;
  TaskQueues& operator=(const TaskQueues&) = delete;

  size_t count() const { return queues_.size(); }

  // Puts the task on queue `index` and then calls `on_queued` on this
  // thread. On a full queue nothing blocks: the task waits in line and
  // `on_queued` is called, from the thread that made room, once it is in.
  void Push(size_t index, std::shared_ptr<Task> task, std::function<void()> on_queued);

  // Drops every waiting task; nothing is handed over any more.
  void Close();

 private:
  struct Queue {
    std::mutex mu;
    std::deque<std::pair<std::shared_ptr<Task>, std::function<void()>>> waiting;
    bool closed = false;
    size_t taken = 0;  // handed to the taker and not yet released
  };
  // The release of one handed-over task: it lets the next waiting pusher in
  // and hands that task over too. It holds the queue, so it stays valid
  // after the queues are gone.
  static Release MakeRelease(size_t index, std::shared_ptr<Queue> q, size_t capacity, Take take);

  size_t capacity_;
  std::vector<std::shared_ptr<Queue>> queues_;
  Take take_;
};

// The queue for a new task: a random number from 0 to 99, modulo `count`.
size_t ChooseQueue(size_t count);

// The worker: calls the operation of the task's route on its driver
// (resolving the task first if nobody did) and completes the reply slot.
void Processer(Task& task);

// The work a request may take on the thread that received it, about as much
// as parsing the largest request body (1 MiB): a scan of 4096 entries, or a
// stored record of that size. A request needing more goes to a worker.
inline constexpr driver::QuickBudget kWithoutWaiting{4096, size_t{1} << 20};

// The worker's reply (the reply body, or the error reply as the error),
// computed on the calling thread when the task's route has an answer without
// a worker and the driver gives one (driver::Route::quick). Resolves the task;
// std::nullopt when it is to be queued for a worker, which then does all the
// rest with the same decision.
std::optional<driver::QueryResult> ProcessWithoutWaiting(
    Task& task, const driver::QuickBudget& budget = kWithoutWaiting);

// The queues' taker: hands every task taken off a queue to `pool`, the
// service's bounded set of workers, where it waits its turn holding no
// thread. A worker runs Processer on it, unless its reply slot has been given
// up meanwhile (timed out, or the service stopping). The task is off its
// queue once a worker has it. The pool must outlive the queues' hand-overs.
TaskQueues::Take DispatchToWorkers(ThreadPool& pool);

}  // namespace txg::service
