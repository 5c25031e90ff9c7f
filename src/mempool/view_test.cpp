#include "mempool/view.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "testing/test_mempool.h"

namespace txg::mempool {
namespace {

using testing::Addr;
using testing::Reply;
using testing::TestChain;
using testing::TestInput;
using testing::TestOutput;
using testing::TestTx;
using ViewTest = testing::MempoolTest;

TEST_F(ViewTest, ChainOfUnconfirmedPaymentsResolvesEveryInput) {
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ASSERT_EQ(Mirrored(), 2u);
  ChainOfThree();
  ASSERT_TRUE(view().Poll().ok());
  ViewStats stats = view().Stats();
  EXPECT_EQ(stats.mempool_transactions, 3u);
  EXPECT_EQ(stats.unresolved, 0u);
  EXPECT_EQ(stats.error, "");

  auto carol = view().Find(TestChain::Txid(11), Mirrored());
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(carol->blockheight, 0u);
  EXPECT_EQ(carol->blockhash, "");
  EXPECT_EQ(carol->record,
            fmt::format("{{\"blockheight\":0,\"confirmations\":0,\"feevalue\":0.1,\"inputvalue\":"
                        "49.9,\"outputvalue\":49.8,\"size\":101,\"time\":0,\"txid\":\"{}\","
                        "\"vin\":[{{\"addresses\":[\"bob\"],\"asm\":\"sig0\",\"value\":49.9}}],"
                        "\"vout\":[{{\"addresses\":[\"carol\"],\"asm\":\"OP_DUP OP_HASH160 ab "
                        "OP_EQUALVERIFY OP_CHECKSIG\",\"n\":0,\"value\":49.8}}]}}",
                        TestChain::Txid(11)));
  // The first spends an output of the index.
  auto bob = view().Find(TestChain::Txid(10), Mirrored());
  ASSERT_NE(bob, nullptr);
  EXPECT_NE(bob->record.find("\"inputvalue\":50,"), std::string::npos) << bob->record;
  // Both sides of a payment list it.
  EXPECT_EQ(view().AddressTxids("bob", Mirrored()),
            (std::vector<std::string>{TestChain::Txid(10), TestChain::Txid(11)}));
  EXPECT_EQ(view().AddressTxids("nobody", Mirrored()), std::vector<std::string>{});
}

// What the view changes for an address: what it pays it, what it spends of
// it (from the index or from the view), and what of it stays unspent.
TEST_F(ViewTest, ChangeOfAnAddress) {
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ChainOfThree();
  ASSERT_TRUE(view().Poll().ok());
  struct Case {
    std::string address;
    int64_t received, spent;
    std::vector<std::string> unspent;  // txids, output 0 each
  };
  for (const Case& c :
       {Case{"alice", 0, 5000000000, {}}, Case{"bob", 4990000000, 4990000000, {}},
        Case{"dave", 4970000000, 0, {TestChain::Txid(12)}}, Case{"nobody", 0, 0, {}}}) {
    AddressChange change = view().ChangeOf(c.address, Mirrored());
    EXPECT_EQ(change.received_sat, c.received) << c.address;
    EXPECT_EQ(change.spent_sat, c.spent) << c.address;
    std::vector<std::string> unspent;
    for (const auto& u : change.unspent) unspent.push_back(u.txid + ":" + std::to_string(u.n));
    std::vector<std::string> want;
    for (const std::string& t : c.unspent) want.push_back(t + ":0");
    EXPECT_EQ(unspent, want) << c.address;
  }
  EXPECT_EQ(view().ChangeOf("alice", Mirrored()).spent,
            std::unordered_set<std::string>{TestChain::Txid(2) + ":0"});
  // Block 3's coinbase pays "m"; once the outputs index holds block 3 it is
  // left out.
  EXPECT_EQ(view().ChangeOf("m", 2).received_sat, 5000000000);
  EXPECT_EQ(view().ChangeOf("m", 3).received_sat, 0);
}

TEST_F(ViewTest, MempoolPagesInArrivalOrderAndAcrossDepartures) {
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ChainOfThree();
  ASSERT_TRUE(view().Poll().ok());
  auto first = view().Page("", 2);
  ASSERT_TRUE(first.ok());
  // Parents resolve before their children: arrival is their order.
  EXPECT_EQ(first->txids, (std::vector<std::string>{TestChain::Txid(10), TestChain::Txid(11)}));
  EXPECT_TRUE(first->more);
  auto rest = view().Page(first->txids.back(), 2);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->txids, std::vector<std::string>{TestChain::Txid(12)});
  EXPECT_FALSE(rest->more);

  // The second leaves (evicted, say): a page after it goes on where it was.
  {
    std::lock_guard lock(mutex_);
    mempool_.erase(mempool_.begin() + 1);
  }
  ASSERT_TRUE(view().Poll().ok());
  EXPECT_EQ(view().Find(TestChain::Txid(11), Mirrored()), nullptr);
  auto after_gone = view().Page(TestChain::Txid(11), 10);
  ASSERT_TRUE(after_gone.ok());
  EXPECT_EQ(after_gone->txids, std::vector<std::string>{TestChain::Txid(12)});
  EXPECT_TRUE(view().Page(TestChain::Txid(99), 10).IsNotFound());
}

TEST_F(ViewTest, MinedTransactionsStayUntilTheIndexHasTheirBlock) {
  ASSERT_TRUE(collector(4, collector::FetchMode::kBlock).backupblockinfo().ok());
  ChainOfThree();
  ASSERT_TRUE(view().Poll().ok());
  Mine();  // block 4: the node's best, above the mirrored height 2 (and 3)
  ASSERT_TRUE(view().Poll().ok());
  ViewStats stats = view().Stats();
  EXPECT_EQ(stats.mempool_transactions, 0u);
  EXPECT_EQ(stats.held_blocks, 2u);  // blocks 3 and 4
  auto carol = view().Find(TestChain::Txid(11), Mirrored());
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(carol->blockheight, 4u);
  EXPECT_EQ(carol->blockhash, TestChain::Hash(4));
  EXPECT_EQ(view().Page("", 10)->txids, std::vector<std::string>{});
  // Each once, under its block now.
  EXPECT_EQ(view().AddressTxids("carol", 0),
            (std::vector<std::string>{TestChain::Txid(11), TestChain::Txid(12)}));

  // Block 5 comes and the index mirrors block 4: the index answers, and the
  // view's record is the one the index holds.
  Mine();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ASSERT_EQ(Mirrored(), 4u);
  EXPECT_EQ(view().Find(TestChain::Txid(11), Mirrored()), nullptr);
  EXPECT_EQ(view().AddressTxids("carol", Mirrored()), std::vector<std::string>{});
  // Only the confirmations differ: the node counted one block fewer then.
  std::string held = carol->record;
  const std::string one = "\"confirmations\":1,";
  ASSERT_NE(held.find(one), std::string::npos) << held;
  held.replace(held.find(one), one.size(), "\"confirmations\":2,");
  EXPECT_EQ(Get(store::TxKey(TestChain::Txid(11))), held);
  ASSERT_TRUE(view().Poll().ok());
  EXPECT_EQ(view().Stats().held_blocks, 1u);  // block 5
  EXPECT_EQ(view().Stats().block_transactions, 1u);
}

TEST_F(ViewTest, BoundKeepsWhatFitsAndCountsTheRest) {
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ChainOfThree();
  ASSERT_TRUE(view(4096).Poll().ok());  // block 3 is held too
  ViewStats stats = view().Stats();
  EXPECT_LE(stats.bytes, 4096u);
  EXPECT_GT(stats.mempool_transactions, 0u);
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_EQ(stats.mempool_transactions + stats.dropped, 3u);
  // Dropped transactions are not fetched again while they stay.
  const size_t asked = fake_.requests().size();
  ASSERT_TRUE(view().Poll().ok());
  size_t fetches = 0;
  for (size_t i = asked; i < fake_.requests().size(); ++i)
    fetches += fake_.requests()[i].rpc_method == "getrawtransaction";
  EXPECT_EQ(fetches, 0u);
  EXPECT_EQ(view().Stats().dropped, stats.dropped);
}

TEST_F(ViewTest, NodeErrorsKeepTheLastStateAndSaySo) {
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ChainOfThree();
  ASSERT_TRUE(view().Poll().ok());
  const auto polled = view().Stats().last_poll_time;
  {
    std::lock_guard lock(mutex_);
    mempool_fault_ = true;
  }
  Status failed = view().Poll();
  EXPECT_FALSE(failed.ok());
  ViewStats stats = view().Stats();
  EXPECT_EQ(stats.error, "Loading block index...");
  EXPECT_EQ(stats.failed_polls, 1u);
  EXPECT_EQ(stats.mempool_transactions, 3u);
  EXPECT_EQ(stats.last_poll_time, polled);

  // A node that is gone fails the poll the same way.
  fake_.Stop();
  EXPECT_FALSE(view().Poll().ok());
  EXPECT_EQ(view().Stats().failed_polls, 2u);
  EXPECT_NE(view().Find(TestChain::Txid(12), Mirrored()), nullptr);
}

// New transactions are fetched several at a time, and taken in the node's
// order (parents first) whatever order the replies come back in.
TEST_F(ViewTest, FetchesSideBySideAndAdmitsInTheNodesOrder) {
  ASSERT_TRUE(collector().backupblockinfo().ok());
  std::vector<std::string> resolved_first, children;
  {
    std::lock_guard lock(mutex_);
    for (int k = 0; k < 24; ++k) {
      // Every fourth spends the one before; the others an output of the index.
      TestInput in =
          k % 4 == 1 ? TestInput{TestChain::Txid(20 + k - 1), 0} : TestInput{TestChain::Txid(2), 0};
      mempool_.push_back(
          TestTx{TestChain::Txid(20 + k), {in}, {TestOutput{"1.00000000", Addr({"bob"})}}});
    }
    // The node lists them last first: a child before its parent.
    for (int k = 23; k >= 0; --k)
      (k % 4 == 1 ? children : resolved_first).push_back(TestChain::Txid(20 + k));
  }
  std::mutex flight_mutex;
  int in_flight = 0, most_in_flight = 0;
  fake_.On("getrawtransaction", [&](const json::Value& params) {
    const std::string txid = params.array().at(0).text();
    {
      std::lock_guard lock(flight_mutex);
      most_in_flight = std::max(most_in_flight, ++in_flight);
    }
    // Replies come back out of order.
    std::this_thread::sleep_for(std::chrono::milliseconds(txid.back() % 4 * 3));
    Reply reply = Reply::Error(-5, "No such mempool or blockchain transaction.");
    {
      std::lock_guard lock(mutex_);
      for (const TestTx& t : mempool_) {
        if (t.txid == txid) reply = Reply::Result(chain_.TxJson(t, 0, /*in_block=*/true));
      }
    }
    std::lock_guard lock(flight_mutex);
    --in_flight;
    return reply;
  });
  Options options;
  options.fetch_concurrency = 3;
  View view(*view_node_, *view_client_, *index_, options);
  (void)Fetched();  // the collector's
  ASSERT_TRUE(view.Poll().ok());
  EXPECT_EQ(view.Stats().unresolved, 0u);
  std::vector<std::string> want = resolved_first;
  want.insert(want.end(), children.begin(), children.end());
  EXPECT_EQ(view.Page("", 100)->txids, want);
  EXPECT_GE(most_in_flight, 2);
  EXPECT_LE(most_in_flight, 3);
  EXPECT_EQ(Fetched().size(), 24u);
}

// A large intake is taken in a chunk at a time: a transaction waiting for
// one of a later chunk is carried on to it, and what earlier chunks took in
// stays when a later chunk's fetch fails.
TEST_F(ViewTest, IntakeByChunksCarriesWhatWaitsAndKeepsWhatWasTaken) {
  ASSERT_TRUE(collector().backupblockinfo().ok());
  const std::string child = TestChain::Txid(40), x = TestChain::Txid(41),
                    parent = TestChain::Txid(42), y = TestChain::Txid(43), z = TestChain::Txid(44);
  auto paying = [](const std::string& txid, TestInput in) {
    return TestTx{txid, {std::move(in)}, {TestOutput{"1.00000000", Addr({"bob"})}}};
  };
  // The fake node's connection threads may run the handler after this body
  // has returned: it holds copies of what it reads.
  auto hang_up = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lock(mutex_);
    // Listed last first: child, x, parent, y, z.
    mempool_ = {paying(z, {TestChain::Txid(2), 0}), paying(y, {TestChain::Txid(2), 0}),
                paying(parent, {TestChain::Txid(2), 0}), paying(x, {TestChain::Txid(2), 0}),
                paying(child, {parent, 0})};
  }
  fake_.On("getrawtransaction", [this, z, hang_up](const json::Value& params) {
    const std::string txid = params.array().at(0).text();
    if (txid == z && *hang_up) return Reply::HangUp();
    std::lock_guard lock(mutex_);
    for (const TestTx& t : mempool_) {
      if (t.txid == txid) return Reply::Result(chain_.TxJson(t, 0, /*in_block=*/true));
    }
    return Reply::Error(-5, "No such mempool or blockchain transaction.");
  });
  Options options;
  options.intake_chunk = 2;
  View view(*view_node_, *view_client_, *index_, options);
  EXPECT_FALSE(view.Poll().ok());
  EXPECT_EQ(view.Page("", 100)->txids, (std::vector<std::string>{x, parent, y, child}));
  EXPECT_EQ(view.Stats().unresolved, 0u);
  *hang_up = false;
  ASSERT_TRUE(view.Poll().ok());
  EXPECT_EQ(view.Page("", 100)->txids, (std::vector<std::string>{x, parent, y, child, z}));
}

// A transaction whose inputs the view cannot resolve is not fetched again
// at each poll; it is once it might resolve: its missing parent entered the
// view, or the index mirrored another block. A failed fetch is tried again
// at the next poll.
TEST_F(ViewTest, UnresolvableTransactionsAreNotFetchedAtEachPoll) {
  ASSERT_TRUE(collector().backupblockinfo().ok());
  const std::string orphan = TestChain::Txid(30), parent = TestChain::Txid(31),
                    failing = TestChain::Txid(32), child = TestChain::Txid(33),
                    plain = TestChain::Txid(34), unmined = TestChain::Txid(35),
                    coinbase = TestChain::Txid(90);
  auto tx = [](const std::string& txid, TestInput in) {
    return TestTx{txid, {std::move(in)}, {TestOutput{"1.00000000", Addr({"bob"})}}};
  };
  auto listed = [&](std::initializer_list<std::string> txids) {
    std::lock_guard lock(mutex_);
    std::vector<TestTx> kept;
    for (const std::string& t : txids) {
      if (t == orphan) kept.push_back(tx(orphan, {parent, 0}));
      if (t == parent) kept.push_back(tx(parent, {TestChain::Txid(2), 0}));
      if (t == failing) kept.push_back(tx(failing, {TestChain::Txid(2), 0}));
      if (t == child) kept.push_back(tx(child, {failing, 0}));
      if (t == plain) kept.push_back(tx(plain, {TestChain::Txid(2), 0}));
      if (t == unmined) kept.push_back(tx(unmined, {coinbase, 0}));
    }
    mempool_ = std::move(kept);
  };
  using Txids = std::multiset<std::string>;
  {
    std::lock_guard lock(mutex_);
    unfetchable_ = {failing};
  }
  listed({orphan, failing, child, plain, unmined});
  (void)Fetched();  // the collector's
  ASSERT_TRUE(view().Poll().ok());
  EXPECT_EQ(Fetched(), (Txids{orphan, failing, child, plain, unmined}));
  EXPECT_EQ(view().Stats().mempool_transactions, 1u);
  EXPECT_EQ(view().Stats().unresolved, 3u);  // the orphan, the child, the unmined one
  ASSERT_TRUE(view().Poll().ok());
  EXPECT_EQ(Fetched(), Txids{failing});
  EXPECT_EQ(view().Stats().unresolved, 3u);

  // The orphan's parent arrives: both are fetched in the same poll.
  listed({orphan, failing, child, plain, unmined, parent});
  ASSERT_TRUE(view().Poll().ok());
  EXPECT_EQ(Fetched(), (Txids{orphan, parent, failing}));
  EXPECT_NE(view().Find(orphan, Mirrored()), nullptr);
  EXPECT_EQ(view().Stats().unresolved, 2u);

  // The node serves the failed one now: it is taken in at the next poll,
  // its child (whose parent the view now holds) at the one after.
  {
    std::lock_guard lock(mutex_);
    unfetchable_.clear();
  }
  ASSERT_TRUE(view().Poll().ok());
  EXPECT_EQ(Fetched(), Txids{failing});
  ASSERT_TRUE(view().Poll().ok());
  EXPECT_EQ(Fetched(), Txids{child});
  EXPECT_EQ(view().Stats().unresolved, 1u);
  ASSERT_TRUE(view().Poll().ok());
  EXPECT_EQ(Fetched(), Txids{});

  // The output the last one spends is in a block the index mirrors next.
  {
    std::lock_guard lock(mutex_);
    chain_.blocks.push_back(
        {TestTx{coinbase, {TestInput{}}, {TestOutput{"50.00000000", Addr({"m"})}}}});
  }
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ASSERT_EQ(Mirrored(), 3u);
  (void)Fetched();
  ASSERT_TRUE(view().Poll().ok());
  EXPECT_EQ(Fetched(), Txids{unmined});
  EXPECT_EQ(view().Stats().mempool_transactions, 6u);
  EXPECT_EQ(view().Stats().unresolved, 0u);
  ASSERT_TRUE(view().Poll().ok());
  EXPECT_EQ(Fetched(), Txids{});
}

// The view's failed node calls are counted by method on its node calls,
// which the driver adds to the coin's others.
TEST_F(ViewTest, FailedNodeCallsAreCountedByMethod) {
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ChainOfThree();
  {
    std::lock_guard lock(mutex_);
    mempool_fault_ = true;
  }
  EXPECT_FALSE(view().Poll().ok());
  EXPECT_EQ(view_node_->Failures()["getrawmempool"], 1u);
  fake_.Stop();
  EXPECT_FALSE(view().Poll().ok());
  EXPECT_EQ(view_node_->Failures()["getblockcount"], 1u);
  EXPECT_EQ(view().Stats().failed_polls, 2u);
}

// The sink hears of each transaction admitted from the mempool once, with
// its addresses, when the view finds it already; not of one left out for
// the bound, nor of one first seen in a block.
TEST_F(ViewTest, TheSinkHearsEachAdmittedTransactionOnceItIsFound) {
  struct Recording : driver::MempoolEventSink {
    void TransactionAdmitted(driver::UnconfirmedTx tx) override {
      found.push_back(view->Find(tx.txid, 0) != nullptr);
      told.push_back(tx.txid + " " + fmt::format("{}", fmt::join(tx.addresses, ",")));
    }
    View* view = nullptr;
    std::vector<std::string> told;
    std::vector<bool> found;
  } sink, bounded_sink;
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ChainOfThree();
  Options options;
  options.events = &sink;
  View view(*view_node_, *view_client_, *index_, options);
  sink.view = &view;
  options.events = &bounded_sink;
  options.max_bytes = 4096;  // block 3 is held too
  View bounded(*view_node_, *view_client_, *index_, options);
  bounded_sink.view = &bounded;
  ASSERT_TRUE(view.Poll().ok());
  ASSERT_TRUE(view.Poll().ok());  // nothing new
  EXPECT_EQ(sink.told, (std::vector<std::string>{
                           TestChain::Txid(10) + " alice,bob",
                           TestChain::Txid(11) + " bob,carol",
                           TestChain::Txid(12) + " carol,dave",
                       }));
  EXPECT_EQ(sink.found, std::vector<bool>(3, true));

  ASSERT_TRUE(bounded.Poll().ok());
  ASSERT_GT(bounded.Stats().dropped, 0u);
  ASSERT_GT(bounded.Stats().mempool_transactions, 0u);
  EXPECT_EQ(bounded_sink.told.size(), bounded.Stats().mempool_transactions);
  EXPECT_EQ(bounded_sink.found, std::vector<bool>(bounded_sink.told.size(), true));

  // Mined before the view saw it in the mempool: held with its block, not
  // told.
  sink.told.clear();
  Mine();
  {
    std::lock_guard lock(mutex_);
    mempool_.push_back(TestTx{TestChain::Txid(13),
                              {TestInput{TestChain::Txid(12), 0}},
                              {TestOutput{"49.60000000", Addr({"erin"})}}});
  }
  Mine();
  ASSERT_TRUE(view.Poll().ok());
  ASSERT_NE(view.Find(TestChain::Txid(13), Mirrored()), nullptr);
  EXPECT_EQ(sink.told, std::vector<std::string>{});
}

TEST_F(ViewTest, ThreadPollsUntilStopped) {
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ChainOfThree();
  Options options;
  options.interval = std::chrono::milliseconds(10);
  View threaded(*view_node_, *view_client_, *index_, options);
  threaded.Start();
  for (int i = 0; i < 500 && threaded.Stats().mempool_transactions < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(threaded.Stats().mempool_transactions, 3u);
  threaded.Stop();
  threaded.Stop();
}

}  // namespace
}  // namespace txg::mempool
