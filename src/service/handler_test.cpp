#include "service/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "service/test_support.h"

namespace txg::service {
namespace {

namespace asio = boost::asio;
using testing::kKey;
using testing::SignedBody;

const std::string kReply1 = R"({"errcode":1,"msg":"网络超时"})";

// The protocol alone, without a socket: replies come to the executor given,
// and a queued request that its worker does not answer in time gets code 1
// while the worker's late reply is dropped.
TEST(RequestHandlerTest, RepliesOnTheExecutorAndTimesOut) {
  testing::RegisterStubs();
  auto logger = std::make_shared<testing::CaptureLogger>();
  log::SetServiceLogger(logger);
  testing::Gate gate;
  testing::Started().SetOp(
      [&](const std::string& route, const json::Value&) -> driver::QueryResult {
        if (route == "transid") gate.Pass();
        return route;
      });
  testing::RecordingObserver observer;
  std::optional<ThreadPool> pool(std::in_place, 2);
  TaskQueues queues(1, 8, DispatchToWorkers(*pool));
  HandlerOptions options;
  options.signature_key = kKey;
  options.reply_wait = std::chrono::milliseconds(100);
  std::optional<RequestHandler> handler(std::in_place, options, queues, &observer);

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::map<std::string, Reply> replies;
  for (const std::string route : {"blockheight", "transid", "nope"}) {
    const std::string path = "/v1/txdepot/" + route;
    handler->Handle(
        Request{path, SignedBody(path, "STB"), std::nullopt, std::chrono::steady_clock::now()},
        ioc.get_executor(), [&, route](Reply reply) {
          // What needs no wait comes within Handle, the rest on the executor.
          EXPECT_EQ(ioc.get_executor().running_in_this_thread(), route != "nope") << route;
          replies[route] = std::move(reply);
        });
  }
  EXPECT_EQ(replies.size(), 1u);  // the unknown path, at once
  while (replies.size() < 3) ASSERT_NE(ioc.run_one_for(std::chrono::seconds(10)), 0u);
  EXPECT_EQ(replies["nope"].status, 404u);
  EXPECT_EQ(replies["blockheight"].body, "blockheight");
  EXPECT_EQ(replies["transid"].body, kReply1);
  ASSERT_TRUE(gate.WaitForWaiting(1));
  gate.Open();
  pool.reset();  // the late reply reaches nobody
  ioc.poll();
  EXPECT_EQ(replies["transid"].body, kReply1);
  auto done = observer.Done();
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::pair<std::string, int>>{
                      {"/v1/txdepot/blockheight", 0}, {"/v1/txdepot/transid", 1}, {"other", 3}}));
  const auto lines = logger->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[ERROR] deal request timeout"), lines.end());
  handler.reset();
  log::SetServiceLogger(log::DefaultLogger());
}

}  // namespace
}  // namespace txg::service
