/*
 * Exercises the coin drivers from outside, for the three coin parameter sets: the coin file is
 * parsed, a driver is started from it, and its health, query replies and directories on disk are
 * compared with what that file asked for. A test writes the coin file first, then builds a
 * CoinDriver, calls InitDriver, samples Health or runs queries, and calls Stop where it is done
 * with the driver. The node is a FakeNode with scripted replies, or an unused port when it should
 * be unreachable. The working directory is shared by the whole process, so the fixture switches it
 * for each test and the tests cannot share a process in parallel.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "coins/coin_driver.h"
#include "coins/coins.h"
#include "config/settings.h"
#include "rpc/fake_node.h"

namespace txg::coins {
namespace {

// Runs each test in a fresh working directory, where the coin files live at
// their fixed relative paths.
class CoinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::current_path();
    // The process id keeps test binaries running at the same time apart, and the test name keeps
    // the tests of one binary apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("coins_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same process id would bring its old coin files
    // and indexes into this test, so it is emptied first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it: it is still the process's working directory, and the
    // next SetUp reads that path to know where to return.
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(dir_);
  }
  // Writes a coin's file at the path its params name, such as ./src/lite/lite.toml, replacing any
  // earlier text. It must run before the driver or loader that reads it.
  void WriteCoinFile(const CoinParams& p, const std::string& text) {
    std::filesystem::path path(p.config_path);
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk when the caller goes on to load it.
    std::ofstream(path) << text;
  }

  std::filesystem::path home_, dir_;
};

// Pointers to the function-local statics behind the three accessors. They are built on first call
// and live until the process exits, so the pointers stay valid for every test.
const CoinParams* AllCoins[] = {&BitcoinParams(), &BucashParams(), &LiteParams()};

TEST_F(CoinsTest, ConfigurationNamesAndDump) {
  for (const CoinParams* p : AllCoins) {
    // Lower-case table and key names fill the canonical fields.
    std::string rpc = p->rpc.table;
    // The node table and its keys come from the params, because Litecoin's differ from the other
    // two. The last key, "unknown", belongs to no field and must not make the load fail.
    WriteCoinFile(
        *p, "title = \"t\"\n[walletinfo]\nwalletkey = \"secret-key\"\n[limit]\nfee = \"0.1\"\n[" +
                rpc + "]\n" + p->rpc.user + " = \"u\"\n" + p->rpc.password + " = \"pw\"\n" +
                p->rpc.host + " = \"h\"\n" + p->rpc.port +
                " = 7\n[DB]\ndbpath = \"./d\"\n"
                "[sleeptime]\nblockinterval = 3\ntransferinterval = 4\nunknown = 1\n");
    auto config = LoadCoinConfig(*p);
    ASSERT_TRUE(config.ok()) << p->name << ": " << config.error();
    EXPECT_EQ(config->Rpcuser, "u");
    EXPECT_EQ(config->Rpcport, 7);
    EXPECT_EQ(config->DbPath, "./d");
    EXPECT_EQ(config->Blockinterval, 3);
    std::string dump = DumpCoinConfig(*p, *config);
    // The node part is labelled with the record name, not the table name: for Litecoin the table
    // is "literpc" but the dump shows "LiteRpc:{Literpcuser:u ...}". Both secrets must come out as
    // six asterisks, whatever their length.
    EXPECT_EQ(dump, "{Title:t WalletInfo:{WalletKey:******} Limit:{Fee:0.1} " + p->rpc.record +
                        ":{" + p->rpc.user + ":u " + p->rpc.password + ":****** " + p->rpc.host +
                        ":h " + p->rpc.port +
                        ":7} Db:{DbPath:./d} Sleeptime:{Blockinterval:3 Transferinterval:4}}");
  }
}

// Litecoin's table is "literpc", so a plain "rpc" table is skipped without an error. The user
// stays empty and the port stays 0, which also shows that loading does not fill in the coin's
// default port.
TEST_F(CoinsTest, TheLiteFileReadsOnlyItsOwnNodeTable) {
  WriteCoinFile(LiteParams(), "[rpc]\nRpcuser = \"u\"\nRpcport = 1\n[db]\nDbPath = \"x\"\n");
  auto config = LoadCoinConfig(LiteParams());
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Rpcuser, "");
  EXPECT_EQ(config->Rpcport, 0);
}

TEST_F(CoinsTest, WrongKindsAndMissingFilesAreRefused) {
  for (const CoinParams* p : AllCoins) {
    // Each coin has its own path in a fresh directory, so this holds on every pass of the loop,
    // not just the first.
    EXPECT_FALSE(LoadCoinConfig(*p).ok()) << p->name;  // no file yet
    // The quotes make the port a text where a number is expected, and the load must refuse it
    // rather than convert it.
    WriteCoinFile(*p, "[" + p->rpc.table + "]\n" + p->rpc.port + " = \"8332\"\n");
    EXPECT_FALSE(LoadCoinConfig(*p).ok()) << p->name;
  }
}

// An empty DbPath leaves nowhere to put the index, so InitDriver returns false and the driver
// never counts as started.
TEST_F(CoinsTest, DriverRefusesAFileWithoutDbPath) {
  for (const CoinParams* p : AllCoins) {
    WriteCoinFile(*p, "[db]\nDbPath = \"\"\n");
    CoinDriver driver(*p);
    EXPECT_FALSE(driver.InitDriver()) << p->name;
    EXPECT_FALSE(driver.Started());
  }
}

// An index held by another handle: the coin reports itself stopped, with
// the store's reason.
TEST_F(CoinsTest, HealthGivesTheReasonTheIndexCannotBeOpened) {
  const CoinParams& p = BitcoinParams();
  store::IndexStore holder;
  // Opens the directory the driver will derive from the same DbPath and coin name. The holder
  // stays open to the end of the test, so the driver's own open has to fail.
  ASSERT_TRUE(holder.Open(store::StoreDirectory("./idx", p.db_dir_name)).ok());
  WriteCoinFile(p, "[" + p.rpc.table + "]\n" + p.rpc.host + " = \"127.0.0.1\"\n" + p.rpc.port +
                       " = " + std::to_string(rpc::FakeNode::UnusedPort()) +
                       "\n[db]\nDbPath = \"./idx\"\n");
  CoinDriver driver(p);
  ::testing::internal::CaptureStdout();
  // InitDriver still succeeds when the index cannot be opened; the failure shows only in Health
  // and in the printed line.
  ASSERT_TRUE(driver.InitDriver());
  // Sampled before Stop, so the stopped state checked below comes from the failed open and not
  // from the stop.
  driver::SyncHealth health = driver.Health();
  driver.Stop();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(health.state, driver::SyncState::kStopped);
  const std::string prefix = "the index could not be opened: ";
  ASSERT_TRUE(health.reason.starts_with(prefix)) << health.reason;
  // What follows the prefix is the store's own error, which must name the LOCK file and also
  // appear as a whole line of the output.
  const std::string error = health.reason.substr(prefix.size());
  EXPECT_NE(error.find("LOCK"), std::string::npos) << error;
  EXPECT_NE(printed.find("\n" + error + "\n"), std::string::npos)
      << printed;  // the line it printed
}

// The outputs index lives beside the index unless the coin file turns it off,
// and then nothing of it is made.
TEST_F(CoinsTest, OutputsIndexBesideTheIndexUnlessTurnedOff) {
  const CoinParams& p = LiteParams();
  const std::string node = "[" + p.rpc.table + "]\n" + p.rpc.host + " = \"127.0.0.1\"\n" +
                           p.rpc.port + " = " + std::to_string(rpc::FakeNode::UnusedPort()) + "\n";
  const std::string outputs_dir = store::StoreDirectory("./idx", p.db_dir_name) + "-outputs";
  struct Case {
    std::string table;
    bool made;
  };
  for (const Case& c : {Case{"", true}, Case{"[outputs]\nEnabled = true\n", true},
                        Case{"[outputs]\nEnabled = false\n", false}}) {
    // Without this, an outputs directory made by an earlier case would still be there when the
    // disabled case checks that none exists.
    std::filesystem::remove_all("./idx");
    WriteCoinFile(p, node + "[db]\nDbPath = \"./idx\"\n" + c.table);
    CoinDriver driver(p);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(driver.InitDriver());
    const driver::SyncHealth health = driver.Health();
    driver.Stop();
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::filesystem::exists(outputs_dir), c.made) << c.table;
    EXPECT_EQ(health.outputs_height.has_value(), c.made) << c.table;
    // The main index is made in every case; the switch affects the outputs index alone.
    EXPECT_TRUE(std::filesystem::exists(store::StoreDirectory("./idx", p.db_dir_name)));
  }
  // A text where a boolean is expected refuses the whole file instead of falling back to the
  // default.
  WriteCoinFile(p, node + "[outputs]\nEnabled = \"no\"\n");
  EXPECT_FALSE(LoadCoinConfig(p).ok());
}

// The mempool view runs unless the coin file's Interval is 0; without it the
// mempool route answers the inner error and "unconfirmed" changes nothing.
TEST_F(CoinsTest, MempoolViewUnlessTheIntervalIsZero) {
  const CoinParams& p = LiteParams();
  const std::string node = "[" + p.rpc.table + "]\n" + p.rpc.host + " = \"127.0.0.1\"\n" +
                           p.rpc.port + " = " + std::to_string(rpc::FakeNode::UnusedPort()) + "\n";
  struct Case {
    std::string table;
    bool runs;
    uint64_t max_bytes;
  };
  // The bound is given in MiB and reported in bytes, so 7 becomes 7 << 20 = 7340032. A zero means
  // different things for the two keys: MaxMiB = 0 keeps the default 300, while Interval = 0 turns
  // the view off.
  for (const Case& c : {Case{"", true, uint64_t{300} << 20},
                        Case{"[mempool]\nInterval = 5\nMaxMiB = 7\n", true, uint64_t{7} << 20},
                        Case{"[mempool]\nMaxMiB = 0\n", true, uint64_t{300} << 20},
                        Case{"[mempool]\nInterval = 0\n", false, 0}}) {
    std::filesystem::remove_all("./idx");
    WriteCoinFile(p, node + "[db]\nDbPath = \"./idx\"\n" + c.table);
    CoinDriver driver(p);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(driver.InitDriver());
    const driver::SyncHealth health = driver.Health();
    auto mempool = driver.QueryMempool(*json::Parse("{}"));
    driver.Stop();
    (void)::testing::internal::GetCapturedStdout();
    // Stops the test on a mismatch, because the next branch dereferences health.mempool.
    ASSERT_EQ(health.mempool.has_value(), c.runs) << c.table;
    if (c.runs) {
      EXPECT_EQ(health.mempool->max_bytes, c.max_bytes) << c.table;
      // The node is unreachable, so the running view holds nothing and answers an empty list, not
      // an error.
      EXPECT_EQ(*mempool, "{\"cointype\":\"LTC\",\"count\":0,\"errcode\":0,\"txids\":[]}");
    } else {
      EXPECT_EQ(mempool.error(), "{\"errcode\":43,\"msg\":\"inner error\"}");
    }
  }
  WriteCoinFile(p, node + "[mempool]\nInterval = \"2\"\n");
  EXPECT_FALSE(LoadCoinConfig(p).ok());
}

// The mempool view's failed node calls count with the coin's others, by
// method (txgleaner_node_call_failures_total).
TEST_F(CoinsTest, MempoolViewFailuresCountWithTheCoinsNodeCalls) {
  using Reply = rpc::FakeNode::Reply;
  // Declared before the node, so that it outlives the handler that captures it by reference.
  std::atomic<int> listings{0};
  rpc::FakeNode node;
  node.On("getwalletinfo", [](const json::Value&) { return Reply::Result("{}"); });
  node.On("getblockcount", [](const json::Value&) { return Reply::Result("0"); });
  // First an error object, then a transaction whose fetch finds no reply.
  node.On("getrawmempool", [&](const json::Value&) {
    // The post-increment makes only the first listing fail. Later ones return a single id of 64
    // "a" characters, which sends the view on to getrawtransaction.
    return listings++ == 0 ? Reply::Error(-28, "Loading block index...")
                           : Reply::Result("[\"" + std::string(64, 'a') + "\"]");
  });
  node.On("getrawtransaction", [](const json::Value&) { return Reply::HangUp(); });
  const CoinParams& p = BitcoinParams();
  WriteCoinFile(p, "[" + p.rpc.table + "]\n" + p.rpc.host + " = \"127.0.0.1\"\n" + p.rpc.port +
                       " = " + std::to_string(node.port()) +
                       "\n[db]\nDbPath = \"./idx\"\n[mempool]\nInterval = 1\n");
  CoinDriver driver(p);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(driver.InitDriver());
  driver::SyncHealth health;
  // Waits up to about ten seconds for two failed polls: the first fails at the listing, the second
  // at the fetch. With an interval of one second this normally ends early.
  for (int i = 0; i < 1000; ++i) {
    health = driver.Health();
    if (health.mempool && health.mempool->failed_polls >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  driver.Stop();
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(health.mempool);
  ASSERT_GE(health.mempool->failed_polls, 2u);
  // Exactly one, however many polls ran, since only the first listing was answered with an error.
  EXPECT_EQ(health.node_failures["getrawmempool"], 1u);
  // Each poll after the first fails at the fetch.
  EXPECT_GE(health.node_failures["getrawtransaction"], 1u);
  // The collector's successful calls to the same node must leave no failure behind.
  EXPECT_EQ(health.node_failures["getblockcount"], 0u);
}

// A node that stops answering holds up neither a stop nor the requests
// that wait on it once they are ended.
TEST_F(CoinsTest, StopAndEndNodeCallsDoNotWaitOnASilentNode) {
  // The mutex, condition variable and counter come before the node, so they are destroyed after it
  // and its handler never uses a dead reference.
  std::mutex mutex;
  std::condition_variable cv;
  int counts_asked = 0;
  rpc::FakeNode node;
  node.On("getwalletinfo", [](const json::Value&) { return rpc::FakeNode::Reply::Result("{}"); });
  node.On("getblockcount", [&](const json::Value&) {
    std::lock_guard lock(mutex);
    ++counts_asked;
    cv.notify_all();
    return rpc::FakeNode::Reply::Silent();
  });
  const CoinParams& p = BitcoinParams();
  WriteCoinFile(p, "[" + p.rpc.table + "]\n" + p.rpc.host + " = \"127.0.0.1\"\n" + p.rpc.port +
                       " = " + std::to_string(node.port()) + "\n[db]\nDbPath = \"./idx\"\n");
  CoinDriver driver(p);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(driver.InitDriver());
  // Runs on another thread because the silent node would block this one. The future is declared
  // after the driver, so it is destroyed first and waits for its task while the driver still
  // exists.
  auto query =
      std::async(std::launch::async, [&] { return driver.QueryBlockHeight(json::Value()); });
  {
    std::unique_lock lock(mutex);
    // The pass's call and the query's.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return counts_asked >= 2; }));
  }
  // Both calls are known to be in flight here, so this tests ending calls already waiting and not
  // merely refusing new ones.
  driver.EndNodeCalls();
  ASSERT_EQ(query.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(query.get().error(), "{\"errcode\":47,\"msg\":\"query block height  err\"}");
  // Run asynchronously so that a Stop that hangs is reported after ten seconds at the assertion.
  auto stop = std::async(std::launch::async, [&] { driver.Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  (void)::testing::internal::GetCapturedStdout();
  driver::SyncHealth health = driver.Health();
  EXPECT_EQ(health.state, driver::SyncState::kStopped);
  EXPECT_EQ(health.last_error, "");  // the cancelled call is no failure of the pass
}

// Compares the height reply of each coin with the node reachable and not, then checks for every
// route that the quick form agrees with the worker form.
TEST_F(CoinsTest, BlockHeightPerCoinWithTheNodeUpAndDown) {
  rpc::FakeNode node;
  node.On("getblockcount", [](const json::Value&) { return rpc::FakeNode::Reply::Result("500"); });
  node.On("getwalletinfo", [](const json::Value&) { return rpc::FakeNode::Reply::Result("{}"); });
  // Refusing every block hash keeps the collector from mirroring blocks, so the index stays empty
  // although the node reports a height of 500.
  node.On("getblockhash",
          [](const json::Value&) { return rpc::FakeNode::Reply::Error(-8, "out of range"); });
  const uint16_t down = rpc::FakeNode::UnusedPort();
  struct Case {
    const CoinParams* params;
    std::string down_reply;
  } cases[] = {
      {&BitcoinParams(), "{\"errcode\":47,\"msg\":\"query block height  err\"}"},
      {&BucashParams(), "{\"errcode\":47,\"msg\":\"query block height  err\"}"},
      {&LiteParams(), "{\"errcode\":48,\"msg\":\"\"}"},
  };
  for (const auto& c : cases) {
    for (bool up : {true, false}) {
      const CoinParams& p = *c.params;
      // Up and down use separate index directories because the earlier driver is kept running and
      // still holds its index. The three coins can share one DbPath, since each adds its own
      // directory name.
      WriteCoinFile(p, "[" + p.rpc.table + "]\n" + p.rpc.host + " = \"127.0.0.1\"\n" + p.rpc.port +
                           " = " + std::to_string(up ? node.port() : down) +
                           "\n[db]\nDbPath = \"./idx-" + (up ? "up" : "down") +
                           "\"\n[sleeptime]\nBlockinterval = 60\n");
      auto driver = std::make_shared<CoinDriver>(p);
      ASSERT_TRUE(driver->InitDriver()) << p.name;
      auto reply = driver->QueryBlockHeight(json::Value());
      EXPECT_EQ(
          reply.ok() ? *reply : reply.error(),
          up ? "{\"blocknum\":500,\"cointype\":\"" + p.name + "\",\"errcode\":0}" : c.down_reply)
          << p.name;
      // A null request is answered with an empty body that counts as success, not with an error
      // object.
      EXPECT_EQ(*driver->QueryBlockInfo(json::Value()), "");
      EXPECT_EQ(*driver->QueryTransInfo(json::Value()), "");
      // The routes that ask the node always go to a worker; the others are
      // answered as their operations answer.
      for (const driver::Route& route : driver::Routes()) {
        auto quick =
            route.quick == nullptr
                ? std::nullopt
                : ((*driver).*route.quick)(json::Value(), driver::QuickBudget{4096, 1 << 20});
        const bool asks_node =
            route.path == "/v1/txdepot/blockheight" || route.path == "/v1/txdepot/blockid";
        // Checked both ways: a node-asking route must decline the quick path, and any other route
        // must answer within this budget.
        ASSERT_EQ(quick.has_value(), !asks_node) << route.path;
        if (!quick) continue;
        auto direct = ((*driver).*route.work)(json::Value());
        // The quick result is an optional around a Result, hence the double dereference. Success
        // and failure bodies are both compared, so a route may fail as long as both forms fail
        // alike.
        EXPECT_EQ(quick->ok() ? **quick : quick->error(), direct.ok() ? *direct : direct.error())
            << route.path;
      }
      // A started driver's background task lives as long as the process, so
      // the driver must too.
      static auto* keep = new std::vector<std::shared_ptr<CoinDriver>>();
      // The vector is allocated once and never deleted, so the drivers are not destroyed at
      // process exit either.
      keep->push_back(driver);
    }
  }
  EXPECT_TRUE(std::filesystem::exists("idx-up/bitcoindb"));
  EXPECT_TRUE(std::filesystem::exists("idx-up/bitcoincashdb"));
  EXPECT_TRUE(std::filesystem::exists("idx-up/litecoin.db"));
}

// The settings table's defaults of the text settings are what an absent
// setting means.
TEST(CoinSettingsTest, TextDefaultsAreWhatAnAbsentSettingMeans) {
  CoinConfig written;
  written.FetchMode = config::kFetchMode.text;
  written.Console = config::kConsole.text;
  auto absent = SyncOptions(BitcoinParams(), CoinConfig{});
  auto given = SyncOptions(BitcoinParams(), written);
  ASSERT_TRUE(absent.ok() && given.ok());
  EXPECT_EQ(absent->fetch_mode, given->fetch_mode);
  EXPECT_EQ(absent->quiet, given->quiet);
}

}  // namespace
}  // namespace txg::coins
