#include "service/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "service/test_support.h"

namespace txg::service {
namespace {

std::shared_ptr<Task> MakeTask(std::string name) {
  auto t = std::make_shared<Task>();
  t->urlpath = std::move(name);
  return t;
}

TEST(TaskQueuesTest, FullQueueMakesThePusherWaitInOrder) {
  std::vector<std::string> queued, taken;
  std::vector<TaskQueues::Release> releases;
  TaskQueues queues(
      2, 2, [&](size_t index, const std::shared_ptr<Task>& task, TaskQueues::Release release) {
        EXPECT_EQ(index, 1u);
        taken.push_back(task->urlpath);
        releases.push_back(std::move(release));
      });
  for (const char* name : {"a", "b", "c", "d"})
    queues.Push(1, MakeTask(name), [&queued, name] { queued.push_back(name); });
  // Two are handed over at once; the others wait in line, their wait not begun.
  EXPECT_EQ(queued, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));

  releases[0]();  // a worker has "a": "c" is on the queue and taken
  EXPECT_EQ(queued, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c"}));
  releases[2]();
  releases[1]();
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c", "d"}));

  // After Close nothing is handed over any more, and a waiting pusher's wait
  // never begins.
  bool f_queued = false;
  queues.Push(1, MakeTask("e"), nullptr);
  queues.Push(1, MakeTask("f"), [&] { f_queued = true; });
  queues.Close();
  releases[3]();
  queues.Push(1, MakeTask("g"), nullptr);
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_FALSE(f_queued);
}

TEST(TaskQueuesTest, ChooseQueueStaysInRange) {
  for (size_t count : {1, 3, 7, 150}) {
    for (int i = 0; i < 200; ++i) {
      size_t q = ChooseQueue(count);
      EXPECT_LT(q, std::min<size_t>(count, 100)) << count;
    }
  }
}

// The service's workers: jobs that block each hold a worker, and once they
// are done an idle worker takes the next job.
TEST(WorkerPoolTest, BlockedJobsDoNotHoldBackOthers) {
  constexpr int kJobs = 8;
  ThreadPool pool(kJobs);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;  // guarded by mu
  bool all_started = true;
  for (int i = 0; i < kJobs; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kJobs; }))
        all_started = false;
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished == kJobs; }));
  EXPECT_TRUE(all_started);
  lock.unlock();

  for (int round = 0; round < 3; ++round) {
    bool ran = false;
    pool.Post([&] {
      std::lock_guard guard(mu);
      ran = true;
      cv.notify_all();
    });
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; }));
    lock.unlock();
  }
}

// A task whose reply has been given up before a worker takes it (timed out,
// or the service stopping) is skipped; one taken before runs to its end.
TEST(DispatchToWorkersTest, GivenUpTasksAreSkipped) {
  testing::RegisterStubs();
  std::vector<std::string> ran;
  std::mutex mu;
  testing::Started().SetOp(
      [&](const std::string& route, const json::Value&) -> driver::QueryResult {
        std::lock_guard lock(mu);
        ran.push_back(route);
        return route;
      });
  std::optional<ThreadPool> pool(std::in_place, 1);
  std::mutex gate;
  gate.lock();
  pool->Post([&] { std::lock_guard hold(gate); });  // holds the one worker
  TaskQueues queues(1, 8, DispatchToWorkers(*pool));
  std::vector<std::string> replies;
  auto push = [&](const std::string& route) {
    auto task = std::make_shared<Task>();
    task->cointype = "STB";
    task->urlpath = "/v1/txdepot/" + route;
    task->jshandler = std::make_shared<const json::Value>();
    task->resp = std::make_shared<ReplySlot>([&](bool ok, const std::string& d) {
      std::lock_guard lock(mu);
      replies.push_back((ok ? "ok:" : "error:") + d);
    });
    queues.Push(0, task, nullptr);
    return task->resp;
  };
  push("transid");
  auto given_up = push("blockid");
  push("address");
  EXPECT_TRUE(given_up->Abandon());
  gate.unlock();
  pool.reset();  // finishes its line
  EXPECT_EQ(ran, (std::vector<std::string>{"transid", "address"}));
  EXPECT_EQ(replies, (std::vector<std::string>{"ok:transid", "ok:address"}));
}

TEST(ReplySlotTest, FirstOfCompleteAndAbandonWins) {
  std::optional<std::string> delivered;
  auto slot = std::make_shared<ReplySlot>([&](bool, std::string d) { delivered = std::move(d); });
  slot->Complete(true, "reply");
  EXPECT_EQ(delivered, "reply");
  EXPECT_FALSE(slot->Abandon());  // already on its way

  delivered.reset();
  auto late = std::make_shared<ReplySlot>([&](bool, std::string d) { delivered = std::move(d); });
  EXPECT_TRUE(late->Abandon());
  late->Complete(true, "too late");
  EXPECT_FALSE(delivered.has_value());
}

class ProcesserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RegisterStubs();
    logger_ = std::make_shared<testing::CaptureLogger>();
    log::SetServiceLogger(logger_);
  }
  void TearDown() override { log::SetServiceLogger(log::DefaultLogger()); }

  // A task whose reply lands in `out`.
  static Task MakeTask(const std::string& coin, const std::string& path, std::string& out) {
    Task task;
    task.cointype = coin;
    task.urlpath = path;
    task.jshandler = std::make_shared<const json::Value>();
    task.resp = std::make_shared<ReplySlot>([&out](bool, std::string d) { out = std::move(d); });
    return task;
  }

  std::string Run(const std::string& coin, const std::string& path) {
    std::string out = "<nothing>";
    Task task = MakeTask(coin, path, out);
    Processer(task);
    return out;
  }

  std::shared_ptr<testing::CaptureLogger> logger_;
};

TEST_F(ProcesserTest, UnknownOrUnstartedCoinGetsCode9) {
  const std::string reply9 = R"({"errcode":9,"msg":"init driver error"})";
  for (const char* coin : {"", "stb", "NOPE", "OFF"}) {
    logger_->Clear();
    EXPECT_EQ(Run(coin, "/v1/txdepot/blockheight"), reply9) << coin;
    EXPECT_EQ(logger_->Lines(), std::vector<std::string>{"[ERROR] sendstr:" + reply9}) << coin;
  }
}

TEST_F(ProcesserTest, CallsTheRouteAndPassesItsResultUnchanged) {
  const struct {
    const char* path;
    const char* route;
  } routes[] = {
      {"/v1/txdepot/transid", "transid"},         {"/v1/txdepot/blockid", "blockid"},
      {"/v1/txdepot/address", "address"},         {"/v1/txdepot/blockinfo", "blockinfo"},
      {"/v1/txdepot/blockheight", "blockheight"}, {"/v1/txdepot/transinfo", "transinfo"},
  };
  for (const auto& r : routes) {
    logger_->Clear();
    EXPECT_EQ(Run("STB", r.path), r.route);
    EXPECT_EQ(logger_->Lines(), std::vector<std::string>{std::string("[DEBUG] urlpath:") + r.path});
  }

  testing::Started().SetOp([](const std::string&, const json::Value&) -> driver::QueryResult {
    return Status::Error(R"({"errcode":45,"msg":"parments error"})");
  });
  EXPECT_EQ(Run("STB", "/v1/txdepot/address"), R"({"errcode":45,"msg":"parments error"})");
  testing::Started().SetOp(
      [](const std::string&, const json::Value&) -> driver::QueryResult { return std::string(); });
  EXPECT_EQ(Run("STB", "/v1/txdepot/blockinfo"), "");
}

// The driver and the route are looked up once per task: what the answer
// without a worker decided is what the worker then runs, even with the
// registry emptied meanwhile, and the path is logged once. A route without
// an answer without a worker (the block height) is not offered to the
// driver's.
TEST_F(ProcesserTest, OneDispatchDecisionPerTask) {
  const struct {
    const char* path;
    std::optional<std::string> quick;
    const char* worker;
  } cases[] = {
      {"/v1/txdepot/transid", "quick transid", nullptr},
      {"/v1/txdepot/address", std::nullopt, "address"},
      {"/v1/txdepot/blockheight", std::nullopt, "blockheight"},
  };
  for (const auto& c : cases) {
    testing::RegisterStubs();
    testing::Started().SetQuick(
        [](const std::string& route, const json::Value&) -> std::optional<driver::QueryResult> {
          if (route == "address") return std::nullopt;
          return driver::QueryResult("quick " + route);
        });
    logger_->Clear();
    std::string out = "<nothing>";
    Task task = MakeTask("STB", c.path, out);
    auto quick = ProcessWithoutWaiting(task);
    ASSERT_EQ(quick.has_value(), c.quick.has_value()) << c.path;
    if (quick) {
      EXPECT_EQ(**quick, *c.quick);
    } else {
      driver::ClearRegistryForTest();  // a second look-up would find no driver
      Processer(task);
      EXPECT_EQ(out, c.worker);
    }
    EXPECT_EQ(logger_->Lines(), std::vector<std::string>{std::string("[DEBUG] urlpath:") + c.path})
        << c.path;
  }
}

}  // namespace
}  // namespace txg::service
