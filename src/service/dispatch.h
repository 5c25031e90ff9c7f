// Task dispatch: the worker queues, their dispatcher threads, the worker
// (`processer`) and the reply slot that carries a reply back to the waiting
// connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"

namespace txg::service {

// Capacity of each worker queue (`CHANNUM`).
inline constexpr size_t kChanNum = 1024;

// Logical processors of the machine (`CPUNUM`), at least 1.
unsigned CpuNum();

// One request's reply slot (`taskHandler`), shared by the waiting side and
// the worker; whichever of Complete and Abandon comes first wins.
class ReplySlot {
 public:
  // Receives the reply bytes or error text; called at most once, from the
  // worker's thread, so it should only hand the data over (post it).
  using Deliver = std::function<void(std::string data)>;

  explicit ReplySlot(Deliver deliver) : deliver_(std::move(deliver)) {}

  // Worker side. `ok` is false when `data` is an error text. Dropped when the
  // waiting side already gave up.
  void Complete(bool ok, std::string data);
  // Waiting side: gives up and releases the deliver function. False when the
  // reply was already handed over (it is then on its way).
  bool Abandon();

 private:
  std::mutex mu_;
  bool finished_ = false;
  int retcode_ = -1;  // 0 after a successful operation
  Deliver deliver_;
};

// One queued request (`taskInfo`).
struct Task {
  std::string cointype;
  std::string urlpath;
  std::shared_ptr<ReplySlot> resp;
  std::shared_ptr<const json::Value> jshandler;
};

// The worker queues (`taskChan`): `count` bounded FIFO queues.
class TaskQueues {
 public:
  // Logs "ininit taskChan" and creates the queues.
  TaskQueues(size_t count, size_t capacity);
  TaskQueues(const TaskQueues&) = delete;
  TaskQueues& operator=(const TaskQueues&) = delete;

  size_t count() const { return queues_.size(); }

  // Puts the task on queue `index` and then calls `on_queued` on this
  // thread. On a full queue nothing blocks: the task waits in line and
  // `on_queued` is called, from the dispatcher's thread, once it is in.
  void Push(size_t index, std::shared_ptr<Task> task, std::function<void()> on_queued);

  // The next task of queue `index`; blocks while it is empty. nullptr once
  // the queues are closed.
  std::shared_ptr<Task> Pop(size_t index);

  // Drops every queued and waiting task and wakes all Pop calls for good.
  void Close();

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Task>> items;
    std::deque<std::pair<std::shared_ptr<Task>, std::function<void()>>> waiting;
    bool closed = false;
  };
  size_t capacity_;
  std::vector<std::unique_ptr<Queue>> queues_;
};

// The queue for a new task: a random number from 0 to 99, modulo `count`.
size_t ChooseQueue(size_t count);

// The worker: looks the driver up, calls the path's operation and completes
// the task's reply slot.
void Processer(const Task& task);

// Runs `job` on its own thread of a process-wide pool that starts a thread
// whenever none is idle, so a slow job never delays another.
void RunWorker(std::function<void()> job);

// One dispatcher thread per queue; each hands every task it takes to a
// worker and never runs an operation itself.
class Dispatchers {
 public:
  explicit Dispatchers(TaskQueues& queues) : queues_(queues) {}
  ~Dispatchers() { Join(); }
  void Start();
  // Waits for the threads, which end once the queues are closed.
  void Join();

 private:
  TaskQueues& queues_;
  std::vector<std::thread> threads_;
};

}  // namespace txg::service
