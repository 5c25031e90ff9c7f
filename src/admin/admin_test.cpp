/*
 * Checks the admin replies at three levels. The first tests hand made-up health and traffic
 * figures straight to the renderers and compare the text; the fixture with fake drivers then calls
 * Answer without opening a socket; the last group talks to a real listener on a loopback port,
 * with short time-outs so that closing can be observed. The metrics tests compare whole lines, so
 * a change of name, label order or number format shows up here.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "admin/admin.h"
#include "admin/metrics.h"
#include "admin/readiness.h"
#include "core/version.h"
#include "testing/sync_health.h"

namespace txg::admin {
namespace {

using driver::SyncHealth;
using driver::SyncState;

// A driver that reports the synchronisation it is given.
class HealthDriver : public driver::Template {
 public:
  // Both answers are fixed at construction: a test gets a started or an unstarted driver without
  // calling InitDriver, and InitDriver changes nothing.
  HealthDriver(bool started, SyncHealth health) : started_(started), health_(std::move(health)) {}
  bool InitDriver() override { return started_; }
  bool Started() const override { return started_; }
  SyncHealth Health() const override { return health_; }
  driver::QueryResult QueryBlockHeight(const json::Value&) override { return Unused(); }
  driver::QueryResult QueryBlockInfo(const json::Value&) override { return Unused(); }
  driver::QueryResult QueryByAddress(const json::Value&) override { return Unused(); }
  driver::QueryResult QueryByBlockId(const json::Value&) override { return Unused(); }
  driver::QueryResult QueryByTransId(const json::Value&) override { return Unused(); }
  driver::QueryResult QueryTransInfo(const json::Value&) override { return Unused(); }

 private:
  // The admin side asks a driver only for Started and Health, so the queries need no more than an
  // error to satisfy the interface.
  static driver::QueryResult Unused() { return Status::Error("not a query driver"); }
  bool started_;
  SyncHealth health_;
};

using testing::Health;

// A coin with its optional figures filled in, for checking that each reaches the replies. The
// heights are tied together: 99 mirrored of 100 gives a lag of 1, and outputs at 97 are 2 behind
// the mirrored 99.
SyncHealth Busy() {
  SyncHealth h = Health(SyncState::kInSync, 99, 100);
  h.blocks_mirrored = 42;
  // Seven digits, because default stream formatting keeps six and would print 1.23457e+06 instead
  // of the exact count.
  h.transactions_mirrored = 1234567;
  h.node_failures = {{"getblock", 3}, {"getrawtransaction", 1}};
  h.reorganisations = 2;
  h.blocks_undone = 5;
  h.index_bytes = 1u << 20;
  // Half a second past a whole one: the metrics must keep the fraction and show 1767366300.5.
  h.last_pass_time = driver::WallTime(std::chrono::milliseconds(1767366300500));
  h.mirrored_block_time = 1767366000;
  h.outputs_height = 97;
  return h;
}

TEST(Health, LagAndInSync) {
  struct Case {
    SyncState state;
    std::optional<uint64_t> mirrored, count, lag;
    bool in_sync;
  };
  // The columns are state, mirrored height, node count, expected lag and expected readiness. The
  // lag is count minus height, held at 0 when the index is ahead, as 101 against 100 shows, and
  // absent when either number is unknown. Ready takes all of this together: the in-sync state,
  // both numbers known, a height not above the count, and a lag of at most 2.
  const Case cases[] = {
      {SyncState::kInSync, 99, 100, 1, true},
      {SyncState::kInSync, 98, 100, 2, true},
      {SyncState::kInSync, 97, 100, 3, false},
      {SyncState::kInSync, 100, 100, 0, true},
      // The node went back below the index: not ready, whatever the state.
      {SyncState::kInSync, 101, 100, 0, false},
      {SyncState::kAheadOfNode, 112, 100, 0, false},
      {SyncState::kSynchronising, 99, 100, 1, false},
      {SyncState::kStopped, 99, 100, 1, false},
      {SyncState::kInSync, std::nullopt, 100, std::nullopt, false},
      {SyncState::kInSync, 99, std::nullopt, std::nullopt, false},
      {SyncState::kWaitingForNode, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const SyncHealth h = Health(c.state, c.mirrored, c.count);
    // A missing height prints as 18446744073709551615, since -1 is converted to the unsigned type;
    // that number in a failure message means no height.
    EXPECT_EQ(Lag(h), c.lag) << driver::SyncStateName(c.state) << " " << c.mirrored.value_or(-1);
    EXPECT_EQ(InSync(h), c.in_sync)
        << driver::SyncStateName(c.state) << " " << c.mirrored.value_or(-1);
  }
}

TEST(Health, ReplyNamesEveryCoinAndIsReadyOnlyWhenAllAreInSync) {
  // With no mirrored height the lag must be null although the node count of 7 is known. The quotes
  // in the reason and the line break in the error are there to be escaped in the JSON.
  SyncHealth stopped = Health(SyncState::kStopped, std::nullopt, 7);
  stopped.reason = "index \"x\" unreadable";
  stopped.error = stopped.last_error = "Call getblockcount fail:\nrefused";
  stopped.last_error_time = driver::WallTime(std::chrono::seconds(1767366245));
  // BTC failed once and has completed a pass since: the error is over.
  SyncHealth recovered = Health(SyncState::kInSync, 99, 100);
  recovered.last_error = "getblockhash: timed out";
  recovered.last_error_time = driver::WallTime(std::chrono::seconds(1767366245));
  // The 900 milliseconds are dropped in the reply, which shows 15:05:00Z, just as an uptime of
  // 61.9 is shown as 61.
  recovered.last_pass_time = driver::WallTime(std::chrono::milliseconds(1767366300900));
  const HealthReply behind =
      RenderHealth({{"BTC", recovered}, {"LTC", stopped}}, "1.2.3+abc", 61.9);
  EXPECT_EQ(behind.status, 503u);
  // The body is compared whole, so the order of the keys and the choice between null and an empty
  // string are part of what is fixed: text fields that are unset are empty, while numbers and
  // times are null.
  EXPECT_EQ(
      behind.body,
      R"({"version":"1.2.3+abc","uptime_seconds":61,"ready":false,"coins":{)"
      R"("BTC":{"state":"in sync","reason":"","mirrored_height":99,"node_count":100,"lag":1,)"
      R"("error":"","last_error":"getblockhash: timed out","last_error_time":"2026-01-02T15:04:05Z",)"
      R"("last_pass_time":"2026-01-02T15:05:00Z"},)"
      R"("LTC":{"state":"stopped","reason":"index \"x\" unreadable","mirrored_height":null,"node_count":7,)"
      R"("lag":null,"error":"Call getblockcount fail:\nrefused","last_error":"Call getblockcount fail:\nrefused",)"
      R"("last_error_time":"2026-01-02T15:04:05Z","last_pass_time":null}}})");

  // Lags of 1 and 2 are both within the limit, so one reply covers the two coins being ready at
  // different distances from their nodes.
  const HealthReply ready = RenderHealth(
      {{"BTC", Health(SyncState::kInSync, 99, 100)}, {"LTC", Health(SyncState::kInSync, 8, 10)}},
      "v", 0);
  EXPECT_EQ(ready.status, 200u);
  EXPECT_NE(ready.body.find(R"("ready":true)"), std::string::npos) << ready.body;

  // With no coins there is nothing that is not ready, so the reply is 200 with ready true and an
  // empty object.
  const HealthReply none = RenderHealth({}, "v", 3);
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, R"({"version":"v","uptime_seconds":3,"ready":true,"coins":{}})");
}

// Looks for a complete line, not a fragment: a sample ending in 5 is not found in one ending in
// 50. The line break put before the text lets its first line match too; the last line matches only
// if the text ends with a line break.
bool Contains(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class AdminTest : public ::testing::Test {
 protected:
  // The drivers are declared before the Admin that holds pointers to them, so they are destroyed
  // after it. BTC is ready and LTC is 95 blocks behind, which is enough to make the whole health
  // reply 503.
  HealthDriver btc_{true, Busy()};
  HealthDriver ltc_{true, Health(SyncState::kSynchronising, 5, 100)};
  HealthDriver bcc_{false, Health(SyncState::kInSync, 99, 100)};  // not started: not shown
  Admin admin_{{{"BTC", &btc_}, {"BCC", &bcc_}, {"LTC", &ltc_}}};
};

TEST_F(AdminTest, RoutesAnswerForTheStartedCoins) {
  EXPECT_EQ(admin_.Answer("/live").status, 200u);
  EXPECT_EQ(admin_.Answer("/live").body, "ok\n");
  // Paths are matched exactly: a trailing slash, other letter case or an empty path gives 404, and
  // so does a path of the front end's own service.
  for (std::string_view path : {"/", "/metrics/", "/v1/txdepot/transid", "/HEALTH", ""}) {
    EXPECT_EQ(admin_.Answer(path).status, 404u) << path;
  }
  const Reply health = admin_.Answer("/health");
  EXPECT_EQ(health.status, 503u);
  EXPECT_EQ(health.content_type, "application/json");
  EXPECT_NE(health.body.find(R"("BTC":{"state":"in sync")"), std::string::npos) << health.body;
  EXPECT_NE(
      health.body.find(
          R"("LTC":{"state":"synchronising","reason":"","mirrored_height":5,"node_count":100,"lag":95)"),
      std::string::npos)
      << health.body;
  // The outputs figures follow the pass time, whose closing Z opens the pattern, and they end the
  // coin's object. The lag of 2 is the mirrored 99 less 97.
  EXPECT_NE(health.body.find(R"(Z","outputs_height":97,"outputs_lag":2})"), std::string::npos)
      << health.body;
  // BCC reports itself in sync, so only its not having started can keep it out.
  EXPECT_EQ(health.body.find("BCC"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find(std::string(R"("version":")") + kVersion + "\""), std::string::npos)
      << health.body;

  const Reply metrics = admin_.Answer("/metrics");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_EQ(metrics.content_type, kMetricsContentType);
  EXPECT_EQ(metrics.body.find("BCC"), std::string::npos);
  EXPECT_TRUE(
      Contains(metrics.body, std::string("txgleaner_build_info{version=\"") + kVersion + "\"} 1"))
      << metrics.body;
  for (const char* family :
       {"process_resident_memory_bytes ", "process_open_fds ", "process_max_fds ",
        "txgleaner_uptime_seconds ", "process_start_time_seconds "}) {
    // These values differ from run to run, so only the names are checked. The line break in front
    // skips the comment lines of the exposition, which start with a hash, and the space after the
    // name asks for a sample without labels.
    EXPECT_NE(metrics.body.find(std::string("\n") + family), std::string::npos)
        << family << metrics.body;
  }
}

TEST_F(AdminTest, MetricsShowEachCoinsFigures) {
  const std::string text = admin_.Answer("/metrics").body;
  // The state is shown as one sample per state, 1 for the current one and 0 for the others, so an
  // alert can select a state by its label. A counter that has not moved, such as LTC's
  // reorganisations, still has a sample of 0, unlike a figure that is unknown.
  for (const char* line : {
           "# TYPE txgleaner_mirrored_height gauge",
           "txgleaner_mirrored_height{coin=\"BTC\"} 99",
           "txgleaner_mirrored_height{coin=\"LTC\"} 5",
           "txgleaner_node_blocks{coin=\"BTC\"} 100",
           "txgleaner_sync_state{coin=\"BTC\",state=\"in sync\"} 1",
           "txgleaner_sync_state{coin=\"BTC\",state=\"synchronising\"} 0",
           "txgleaner_sync_state{coin=\"LTC\",state=\"synchronising\"} 1",
           "txgleaner_sync_state{coin=\"LTC\",state=\"waiting for the node\"} 0",
           "# TYPE txgleaner_blocks_mirrored_total counter",
           "txgleaner_blocks_mirrored_total{coin=\"BTC\"} 42",
           "txgleaner_transactions_mirrored_total{coin=\"BTC\"} 1234567",
           "txgleaner_node_call_failures_total{coin=\"BTC\",method=\"getblock\"} 3",
           "txgleaner_node_call_failures_total{coin=\"BTC\",method=\"getrawtransaction\"} 1",
           "txgleaner_reorganisations_total{coin=\"BTC\"} 2",
           "txgleaner_blocks_undone_total{coin=\"BTC\"} 5",
           "txgleaner_index_size_bytes{coin=\"BTC\"} 1048576",
           "txgleaner_outputs_height{coin=\"BTC\"} 97",
           "txgleaner_outputs_lag_blocks{coin=\"BTC\"} 2",
           "txgleaner_reorganisations_total{coin=\"LTC\"} 0",
           "# TYPE txgleaner_last_pass_timestamp_seconds gauge",
           "txgleaner_last_pass_timestamp_seconds{coin=\"BTC\"} 1767366300.5",
           "txgleaner_mirrored_block_timestamp_seconds{coin=\"BTC\"} 1767366000",
       }) {
    EXPECT_TRUE(Contains(text, line)) << line << "\n" << text;
  }
  // What LTC's driver does not know has no sample.
  EXPECT_EQ(text.find("txgleaner_index_size_bytes{coin=\"LTC\"}"), std::string::npos) << text;
  // Failures are sampled per method that has failed, so a coin with no failures recorded has no
  // line here, not a line with 0.
  EXPECT_EQ(text.find("txgleaner_node_call_failures_total{coin=\"LTC\""), std::string::npos)
      << text;
}

TEST(Metrics, UnknownFiguresLeaveNoSampleAndLabelsAreEscaped) {
  SyncHealth h;  // a driver that knows nothing yet
  // The method name holds a quote, a backslash and a line break, the three characters that the
  // exposition format requires to be escaped in a label value. An unescaped line break would split
  // the sample in two.
  h.node_failures = {{"get\"block\\\n", 1}};
  Scrape scrape;
  scrape.version = "1\"2";
  scrape.coins = {{"BTC", h}};
  const std::string text = RenderMetrics(scrape);
  EXPECT_TRUE(Contains(text, R"(txgleaner_build_info{version="1\"2"} 1)")) << text;
  EXPECT_TRUE(
      Contains(text, R"(txgleaner_node_call_failures_total{coin="BTC",method="get\"block\\\n"} 1)"))
      << text;
  EXPECT_TRUE(Contains(text, R"(txgleaner_sync_state{coin="BTC",state="waiting for the node"} 1)"))
      << text;
  for (const char* absent :
       {"txgleaner_mirrored_height", "txgleaner_node_blocks", "txgleaner_index_size_bytes",
        "process_resident_memory_bytes", "txgleaner_last_pass_timestamp_seconds",
        "txgleaner_mirrored_block_timestamp_seconds"}) {
    // The bare name is searched for anywhere in the text, so a family without samples must leave
    // out its HELP and TYPE lines as well.
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
}

TEST(Metrics, SubscriptionFiguresOnlyWithAHub) {
  Scrape scrape;
  EXPECT_EQ(RenderMetrics(scrape).find("txgleaner_subscribe"), std::string::npos);
  // The three numbers are, in order, the open connections, the events sent and the connections
  // closed for being slow. Until this member is set, no subscription family may appear, not even
  // with zeros.
  scrape.subscriptions = push::HubFigures{3, 120, 1};
  const std::string text = RenderMetrics(scrape);
  for (const char* line :
       {"txgleaner_subscribe_connections 3", "txgleaner_subscribe_events_sent_total 120",
        "txgleaner_subscribe_slow_closed_total 1", "# TYPE txgleaner_subscribe_connections gauge",
        "# TYPE txgleaner_subscribe_slow_closed_total counter"}) {
    EXPECT_TRUE(Contains(text, line)) << line << "\n" << text;
  }
}

// A coin with a mempool view has its figures in both; one without has none.
TEST(Mempool, ViewFiguresOnlyForCoinsRunningOne) {
  SyncHealth with = Health(SyncState::kInSync, 99, 100);
  // The fields left unset show their defaults in the reply below: not complete, nothing unresolved
  // and no time of a last poll. The count of failed polls appears in the metrics only.
  driver::MempoolHealth m;
  m.mempool_transactions = 7;
  m.block_transactions = 2;
  m.held_blocks = 1;
  m.bytes = 4000;
  m.max_bytes = 4096;
  m.dropped = 3;
  m.failed_polls = 1;
  m.error = "Loading block index...";
  with.mempool = m;
  const HealthReply health =
      RenderHealth({{"BTC", Health(SyncState::kInSync, 99, 100)}, {"LTC", with}}, "v", 0);
  EXPECT_NE(health.body.find(R"("last_pass_time":null,"mempool":{"transactions":7,)"
                             R"("block_transactions":2,"held_blocks":1,"bytes":4000,)"
                             R"("max_bytes":4096,"dropped":3,"complete":false,"unresolved":0,)"
                             R"("error":"Loading block index...","last_poll_time":null}})"),
            std::string::npos)
      << health.body;
  // The first and the last occurrence being the same means the word stands in the body just once,
  // under LTC, so BTC has no mempool object.
  EXPECT_EQ(health.body.find("mempool"), health.body.rfind("mempool")) << health.body;

  Scrape scrape;
  scrape.coins = {{"BTC", Health(SyncState::kInSync, 99, 100)}, {"LTC", with}};
  const std::string text = RenderMetrics(scrape);
  for (const char* line : {R"(txgleaner_mempool_transactions{coin="LTC",part="mempool"} 7)",
                           R"(txgleaner_mempool_transactions{coin="LTC",part="blocks"} 2)",
                           R"(txgleaner_mempool_bytes{coin="LTC"} 4000)",
                           R"(txgleaner_mempool_max_bytes{coin="LTC"} 4096)",
                           R"(txgleaner_mempool_dropped_transactions{coin="LTC"} 3)",
                           R"(txgleaner_mempool_failed_polls_total{coin="LTC"} 1)"})
    EXPECT_TRUE(Contains(text, line)) << line << "\n" << text;
  EXPECT_FALSE(Contains(text, R"(txgleaner_mempool_bytes{coin="BTC"})")) << text;
  scrape.coins = {{"BTC", Health(SyncState::kInSync, 99, 100)}};
  EXPECT_FALSE(Contains(RenderMetrics(scrape), "txgleaner_mempool")) << text;
}

// Four threads of 2500 rounds make 10000 rounds, half of them odd. The totals must come out exact,
// so an update lost between threads fails the test. The threads are joined before Collect, which
// makes the expected numbers fixed.
TEST(Traffic, CountsRequestsByRouteCoinAndErrcodeFromManyThreads) {
  Traffic traffic({"BTC", "LTC"});
  constexpr int kThreads = 4, kEach = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&traffic] {
      for (int i = 0; i < kEach; ++i) {
        traffic.ConnectionOpened();
        // Odd rounds count for BTC and even ones for LTC, 5000 each. At 0.003 seconds they fall
        // above the 0.0025 bound and within 0.005.
        traffic.RequestDone("/v1/txdepot/transid", i % 2 ? "BTC" : "LTC", 0, 0.003);
        // An empty coin is counted as none, and a path that is not a known route as other. The 0.3
        // seconds lie above the 0.25 bound, so that bucket of the other route stays at 0 while
        // +Inf holds all 5000.
        traffic.RequestDone(i % 2 ? "/v1/txdepot/blockid" : "/made/up/path", "", 7, 0.3);
        // Coin names are compared with their letter case: btc is as unknown as DOGE, and both join
        // the 10000 under other.
        traffic.RequestDone("/v1/txdepot/transid", i % 2 ? "btc" : "DOGE", 9, 0.001);
        traffic.RequestDone("/v1/txdepot/transid", "BTC", 1000, 20.0);  // beyond the cache
        traffic.ConnectionClosed();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each round closed what it opened, so this single connection is what the gauge must show.
  traffic.ConnectionOpened();

  Scrape scrape;
  scrape.traffic = traffic.Collect();
  const std::string text = RenderMetrics(scrape);
  // Buckets are cumulative. The transid route gets three requests a round, 30000 in all: the 10000
  // of 0.001 seconds are within 0.0025, the 10000 of 0.003 bring the 0.005 bucket to 20000, and
  // the 10000 of 20 seconds complete the count.
  for (const std::string& line : {
           std::string("# TYPE txgleaner_requests_total counter"),
           std::string("txgleaner_requests_total{coin=\"BTC\",errcode=\"0\",route=\"/v1/txdepot/"
                       "transid\"} 5000"),
           std::string("txgleaner_requests_total{coin=\"LTC\",errcode=\"0\",route=\"/v1/txdepot/"
                       "transid\"} 5000"),
           std::string("txgleaner_requests_total{coin=\"none\",errcode=\"7\",route=\"/v1/txdepot/"
                       "blockid\"} 5000"),
           std::string(
               "txgleaner_requests_total{coin=\"none\",errcode=\"7\",route=\"other\"} 5000"),
           std::string("txgleaner_requests_total{coin=\"other\",errcode=\"9\",route=\"/v1/txdepot/"
                       "transid\"} 10000"),
           std::string("txgleaner_requests_total{coin=\"BTC\",errcode=\"1000\",route=\"/v1/"
                       "txdepot/transid\"} 10000"),
           std::string("# TYPE txgleaner_request_duration_seconds histogram"),
           std::string(
               "txgleaner_request_duration_seconds_count{route=\"/v1/txdepot/transid\"} 30000"),
           std::string("txgleaner_request_duration_seconds_bucket{route=\"/v1/txdepot/"
                       "transid\",le=\"0.0025\"} 10000"),
           std::string("txgleaner_request_duration_seconds_bucket{route=\"/v1/txdepot/"
                       "transid\",le=\"0.005\"} 20000"),
           std::string("txgleaner_request_duration_seconds_bucket{route=\"other\",le=\"0.25\"} 0"),
           std::string(
               "txgleaner_request_duration_seconds_bucket{route=\"other\",le=\"+Inf\"} 5000"),
           std::string("txgleaner_open_connections 1"),
       }) {
    EXPECT_TRUE(Contains(text, line)) << line << "\n" << text;
  }
  // Text chosen by a client must not become a label value, or each new path or coin name would add
  // a series of its own.
  for (const char* made_up : {"/made/up/path", "DOGE", "btc"})
    EXPECT_EQ(text.find(made_up), std::string::npos) << made_up;
}

// The exposition of every family passes Prometheus's own checker.
TEST_F(AdminTest, PromtoolAcceptsTheExposition) {
  // Without the tool the test is skipped and not failed, so a passing run does not prove that the
  // exposition was checked.
  if (::access("/usr/bin/promtool", X_OK) != 0)
    GTEST_SKIP() << "promtool is not installed (scripts/setup)";
  // One connection and one request, so that the traffic families have samples for the checker to
  // read.
  admin_.observer().ConnectionOpened();
  admin_.observer().RequestDone("/v1/txdepot/address", "BTC", 45, 0.01);
  // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
  // characters.
  char path[] = "/tmp/txg-admin-metrics-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // command reads the file.
  std::ofstream(path) << admin_.Answer("/metrics").body;
  const std::string command =
      std::string("/usr/bin/promtool check metrics < ") + path + " > " + path + ".out 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(std::string(path) + ".out");
  // The parentheses around the first argument keep the line from being parsed as the declaration
  // of a function.
  const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << said;
  // The tool's remarks on style count as failures too: both of its output streams go to the file,
  // which must stay empty.
  EXPECT_EQ(said, "");
  std::remove(path);
  std::remove((std::string(path) + ".out").c_str());
}

// --- the listener over real connections --------------------------------------

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

class ListenerTest : public ::testing::Test {
 protected:
  void Serve(ListenerLimits limits = {}) {
    // The handler echoes the path it was given as the body, so a test can see what the listener
    // passed on.
    listener_ = std::make_unique<Listener>(
        [](std::string_view path) {
          return Reply{path == "/x" ? 200u : 404u, "text/plain", std::string(path)};
        },
        limits);
    // Port 0 lets the system pick a free port, which Connect then reads back from port(), so tests
    // running side by side do not collide.
    ASSERT_TRUE(listener_->Start("127.0.0.1:0").ok());
  }
  tcp::socket Connect() {
    tcp::socket s(ioc_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener_->port()));
    return s;
  }
  // Sends `raw` and reads everything up to the server's close.
  std::string Exchange(const std::string& raw) {
    // The read ends only when the server closes, so a request that leaves the connection open
    // would wait here for the idle time-out. The error code is ignored because the end of the
    // stream is itself reported as an error.
    tcp::socket s = Connect();
    asio::write(s, asio::buffer(raw));
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  asio::io_context ioc_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, AnswersGetsAndRefusesWhatIsNotAPlainGet) {
  Serve();
  struct Case {
    std::string request, starts;
  };
  // HEAD is refused like POST, and a GET announcing a body is a bad request even though its path
  // exists. The header of 9000 bytes is over the default size limit and gets its own status, 431.
  const Case cases[] = {
      {"GET /x?a=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /y HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    const std::string reply = Exchange(c.request);
    EXPECT_EQ(reply.rfind(c.starts, 0), 0u) << c.request.substr(0, 40) << "\n" << reply;
  }
  // The cases are picked by position: 2 is the POST, whose 405 must name the allowed method, and 0
  // is the GET with a query.
  const std::string post = Exchange(cases[2].request);
  EXPECT_NE(post.find("Allow: GET\r\n"), std::string::npos) << post;
  const std::string ok = Exchange(cases[0].request);
  EXPECT_EQ(ok.substr(ok.size() - 2), "/x") << ok;  // the path, query cut off
}

// Reads up to the server's close; empty when it closed without a byte.
std::string ReadToClose(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST_F(ListenerTest, KeepsAConnectionAliveAndMakesRoomByClosingTheIdleOne) {
  // Room for one connection and 300 milliseconds for both time-outs: long enough for the steps
  // below, short enough to wait for the idle close.
  Serve(ListenerLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(300), 1, 8192});
  const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  tcp::socket first = Connect();
  // The buffer must live across the reads, as a read may take in bytes beyond the message it
  // returns.
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < 2; ++i) {
    asio::write(first, asio::buffer(get));
    http::response<http::string_body> res;
    http::read(first, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_TRUE(res.keep_alive());
  }
  // One connection is the limit: a second one closes the first, idle
  // between its requests, and is served.
  tcp::socket second = Connect();
  // An empty result shows that the server closed without sending anything after the two replies
  // already read.
  EXPECT_EQ(ReadToClose(first), "");
  asio::write(second, asio::buffer(get));
  http::response<http::string_body> res;
  http::read(second, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  // Left idle, it is closed after the timeout.
  EXPECT_EQ(ReadToClose(second), "");

  // A connection with a request under way is not idle: a new one finds no
  // room and is closed without an answer, and the request goes on.
  tcp::socket busy = Connect();
  // Only the request line is sent, without the blank line that ends the header, so the server has
  // begun a request that it cannot answer yet.
  asio::write(busy, asio::buffer(std::string("GET /x HTTP/1.1\r\n")));
  // Gives the server time to read that line before the next connection arrives; otherwise it would
  // still count as idle and be closed. The pause must stay well below the 300 milliseconds
  // allowed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tcp::socket surplus = Connect();
  asio::write(surplus, asio::buffer(get));
  EXPECT_EQ(ReadToClose(surplus), "");
  // Completing the header gets the answer, and asking for a close lets the read end without
  // waiting for a time-out.
  asio::write(busy, asio::buffer(std::string("Host: h\r\nConnection: close\r\n\r\n")));
  EXPECT_EQ(ReadToClose(busy).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// Connections that send nothing cannot hold the listener: each new one closes
// the one silent longest, and a silent one is closed after the short
// first-byte time-out.
TEST_F(ListenerTest, AProbeIsAnsweredBehindSilentConnections) {
  ListenerLimits limits;  // 16 connections
  // The two limits are far apart on purpose: if silent connections were held to the long one, the
  // reads at the end would take up to a minute.
  limits.timeout = std::chrono::seconds(60);
  limits.first_byte_timeout = std::chrono::milliseconds(500);
  Serve(limits);
  const std::string probe = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::vector<tcp::socket> silent;
  for (int round = 0; round < 2; ++round) {  // the silent ones reopened
    // The silent sockets fill every place, so the probe is answered only if one of them is closed
    // for it. They stay open on this side in the vector, so any close seen later is the server's.
    for (size_t i = 0; i < limits.max_connections; ++i) silent.push_back(Connect());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all accepted
    EXPECT_EQ(Exchange(probe).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << round;
  }
  // The oldest were closed to make room, the rest by the first-byte time-out
  // (long before the 60 seconds of the other reads).
  tcp::socket last = Connect();
  // This one connected last, so once its first-byte time-out has passed, those of the earlier
  // sockets have passed too.
  EXPECT_EQ(ReadToClose(last), "");
  for (tcp::socket& s : silent) EXPECT_EQ(ReadToClose(s), "");
}

TEST(ListenerAddress, RefusesAddressesItCannotOrShouldNotTake) {
  // A host must be written out, and the port must be wholly digits and at most 65535. Each message
  // repeats the address as given, which is why the one ending in a colon shows two.
  const std::pair<std::string, std::string> cases[] = {
      {"8081", "admin listener: address 8081: missing port"},
      {":8081", "admin listener: address :8081: missing host (name one, such as 127.0.0.1)"},
      {"127.0.0.1:", "admin listener: address 127.0.0.1:: invalid port"},
      {"127.0.0.1:65536", "admin listener: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:80a", "admin listener: address 127.0.0.1:80a: invalid port"},
      {"127.0.0.1:-1", "admin listener: address 127.0.0.1:-1: invalid port"},
  };
  for (const auto& [addr, error] : cases) {
    Listener l([](std::string_view) { return Reply{}; });
    EXPECT_EQ(l.Start(addr).message(), error) << addr;
  }
  Listener first([](std::string_view) { return Reply{}; });
  ASSERT_TRUE(first.Start("127.0.0.1:0").ok());
  // The first listener is still running, so the second bind to its port must fail. Only the start
  // of the message is compared, as the rest is the system's wording.
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  Listener again([](std::string_view) { return Reply{}; });
  const Status in_use = again.Start(taken);
  EXPECT_EQ(in_use.message().rfind("admin listener " + taken + ": bind: ", 0), 0u)
      << in_use.message();
  Listener named([](std::string_view) { return Reply{}; });
  // A host name is accepted as well as a numeric address.
  EXPECT_TRUE(named.Start("localhost:0").ok());
}

TEST(ListenerAddress, EmptyAddressServesNothing) {
  Admin admin({});
  EXPECT_TRUE(admin.Start("").ok());
  // Start succeeds without binding anything, and a port of 0 is how a caller can tell.
  EXPECT_EQ(admin.port(), 0);
}

}  // namespace
}  // namespace txg::admin
