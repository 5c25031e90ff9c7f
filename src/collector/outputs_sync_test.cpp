// The outputs index kept by the synchronisation: applied block by block in
// both fetch modes, caught up from the node when behind, undone with the
// index in a reorganisation, and whole again after failed writes.
#include <gtest/gtest.h>

#include "collector/collector.h"
#include "store/failing_env.h"
#include "testing/test_chain.h"

namespace txg::collector {
namespace {

using testing::Addr;
using testing::TestChain;
using testing::TestInput;
using testing::TestOutput;
using testing::TestTx;

using Entries = std::vector<std::pair<std::string, std::string>>;

class OutputsSyncTest : public testing::MirrorTest {
 public:
  void SetUp() override {
    MirrorTest::SetUp();
    outputs_dir_ = dir_.string() + "-outputs";
    std::filesystem::remove_all(outputs_dir_);
    Genesis();
    testing::AddPaymentChain(chain_);
  }
  void TearDown() override {
    collector_.reset();
    outputs_.reset();
    std::filesystem::remove_all(outputs_dir_);
    MirrorTest::TearDown();
  }

  void OpenOutputs(leveldb::Env* env = nullptr) {
    collector_.reset();
    outputs_ = std::make_unique<outputs::OutputsIndex>();
    outputs::OutputsIndex::Options options;
    options.store.env = env;
    ASSERT_TRUE(outputs_->Open(outputs_dir_, options).ok());
  }
  // Empty index and outputs index.
  void Restart() {
    DestroyAndReopen();
    outputs_.reset();
    std::filesystem::remove_all(outputs_dir_);
    OpenOutputs();
  }

  Collector& Synced(FetchMode mode = FetchMode::kTransaction, bool with_outputs = true) {
    if (!collector_) {
      Options options;
      options.console = testing::TestConsole();
      options.parse_threads = 4;
      options.fetch_mode = mode;
      options.quiet = true;
      if (with_outputs) options.outputs = outputs_.get();
      options.events = events_;
      collector_ = std::make_unique<Collector>(*node_, *index_, options);
    }
    return *collector_;
  }
  Status Pass(FetchMode mode = FetchMode::kTransaction, bool with_outputs = true) {
    ::testing::internal::CaptureStdout();
    Status s = Synced(mode, with_outputs).backupblockinfo();
    printed_ = ::testing::internal::GetCapturedStdout();
    return s;
  }
  Entries OutputsDump() { return *outputs_->Dump(); }

  std::string outputs_dir_;
  std::unique_ptr<outputs::OutputsIndex> outputs_;
  std::string printed_;
};

TEST_F(OutputsSyncTest, BothFetchModesAndACatchUpBuildTheSameOutputsIndex) {
  OpenOutputs();
  ASSERT_TRUE(Pass(FetchMode::kTransaction).ok()) << printed_;
  EXPECT_EQ(outputs_->tip().height, 5u);
  EXPECT_EQ(outputs_->tip().hash, TestChain::Hash(5));
  EXPECT_EQ(Synced().Health().outputs_height, 5u);
  auto miner = outputs_->Balance("miner");
  EXPECT_EQ(miner->totals, (outputs::AddressTotals{5000000000, 5000000000, 2, 1, 1}));
  // Only the last payment (17.25 to a2) is unspent.
  auto a2 = outputs_->Unspent("a2", "", 10);
  ASSERT_EQ(a2->utxos.size(), 1u);
  EXPECT_EQ(outputs::TxidText(a2->utxos[0].txid), TestChain::Txid(135));
  EXPECT_EQ(a2->utxos[0].sat, 1725000000);
  EXPECT_EQ(a2->utxos[0].height, 5u);
  EXPECT_EQ(outputs_->Output(TestChain::Txid(100), 0)->output.spent,
            (outputs::Spend{TestChain::Txid(101), 0, 2}));
  const Entries built = OutputsDump();

  Restart();
  ASSERT_TRUE(Pass(FetchMode::kBlock).ok()) << printed_;
  EXPECT_EQ(OutputsDump(), built);

  // An index mirrored without the outputs index: the next pass catches it
  // up from the node's verbose blocks.
  Restart();
  ASSERT_TRUE(Pass(FetchMode::kTransaction, /*with_outputs=*/false).ok());
  EXPECT_TRUE(OutputsDump().empty());
  collector_.reset();
  const size_t before = fake_.requests().size();
  ASSERT_TRUE(Pass(FetchMode::kTransaction).ok()) << printed_;
  EXPECT_EQ(OutputsDump(), built);
  EXPECT_NE(printed_.find("outputs index: catching up from height 0 to 5 from the node"),
            std::string::npos)
      << printed_;
  EXPECT_NE(printed_.find("outputs catch-up progress: height 5 of 5"), std::string::npos);
  size_t verbose_blocks = 0;
  const auto requests = fake_.requests();
  for (size_t i = before; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.rpc_method == "getblock" && r.params.array().size() == 2) ++verbose_blocks;
    EXPECT_NE(r.rpc_method, "getrawtransaction");
  }
  EXPECT_EQ(verbose_blocks, 5u);
}

TEST_F(OutputsSyncTest, AReorganisationUndoesTheOutputsOfTheReplacedBlocks) {
  OpenOutputs();
  ASSERT_TRUE(Pass().ok());
  // From height 4: the payment chain goes on to n1 instead, and block 5's
  // payments are left out: outputs spent on the old branch are unspent again.
  const TestTx kept = chain_.blocks[4][0];
  chain_.Reorganise(4, {{kept, TestTx{TestChain::Txid(500),
                                      {TestInput{kept.txid, 0}},
                                      {TestOutput{"20.00000000", Addr({"n1"})}}}},
                        {},
                        {}});
  ASSERT_TRUE(Pass().ok()) << printed_;
  EXPECT_EQ(outputs_->tip().height, 5u);
  EXPECT_FALSE(outputs_->Output(TestChain::Txid(130), 0).ok());  // a block-5 payment
  EXPECT_EQ(outputs_->Balance("n1")->totals.received, 2000000000);
  const Entries followed = OutputsDump();

  Restart();
  ASSERT_TRUE(Pass().ok());
  EXPECT_EQ(followed, OutputsDump());
}

// A block that lists a transaction twice (the node's reply holds it once
// per listing) gives the outputs index what a catch-up from the node gives.
// Here it spends nothing: one that spends is refused, as a double spend.
TEST_F(OutputsSyncTest, ATransactionListedTwiceIsTakenOncePerListing) {
  const TestTx twice{
      TestChain::Txid(600), {TestInput{}}, {TestOutput{"17.00000000", Addr({"d1"})}}};
  chain_.blocks.back() = {twice, twice};
  chain_.blocks.push_back({});
  OpenOutputs();
  ASSERT_TRUE(Pass(FetchMode::kBlock).ok()) << printed_;
  auto d1 = outputs_->Unspent("d1", "", 10);
  ASSERT_TRUE(d1.ok());
  ASSERT_EQ(d1->utxos.size(), 1u);
  EXPECT_EQ(outputs::TxidText(d1->utxos[0].txid), TestChain::Txid(600));
  const Entries built = OutputsDump();
  for (FetchMode mode : {FetchMode::kTransaction, FetchMode::kBlock}) {
    Restart();
    ASSERT_TRUE(Pass(mode, /*with_outputs=*/mode == FetchMode::kTransaction).ok()) << printed_;
    collector_.reset();
    ASSERT_TRUE(Pass(mode).ok()) << printed_;  // a catch-up when it was left out
    EXPECT_EQ(OutputsDump(), built);
  }
}

// The outputs index takes each block's hash over; the block's event still
// carries it.
TEST_F(OutputsSyncTest, BlockEventsCarryTheirHashesBesideTheOutputsIndex) {
  struct Hashes : driver::ChainEventSink {
    void BlockWritten(driver::BlockMirrored block) override {
      told.push_back(std::to_string(block.height) + " " + block.hash);
    }
    void Reorganised(driver::ChainUndone) override {}
    std::vector<std::string> told;
  } sink;
  events_ = &sink;
  OpenOutputs();
  ASSERT_TRUE(Pass().ok()) << printed_;
  ASSERT_EQ(sink.told.size(), outputs_->tip().height);
  for (uint64_t h = 1; h <= sink.told.size(); ++h)
    EXPECT_EQ(sink.told[h - 1], std::to_string(h) + " " + TestChain::Hash(h));
  events_ = nullptr;
}

// The outputs store's disk fills up in the middle of a pass: the index goes
// on, the outputs index stays at the block before, and the next pass catches
// it up to what an uninterrupted run builds, also after a restart.
TEST_F(OutputsSyncTest, AFailedOutputsWriteIsCaughtUpByTheNextPass) {
  OpenOutputs();
  ASSERT_TRUE(Pass().ok());
  const Entries clean = OutputsDump();
  for (bool restart : {false, true}) {
    store::testing::FailingEnv env;
    DestroyAndReopen();
    outputs_.reset();
    std::filesystem::remove_all(outputs_dir_);
    OpenOutputs(&env);
    // An output of block 4, as the store holds its txid.
    const outputs::TxidBytes txid = *outputs::ParseTxid(TestChain::Txid(120));
    env.FailFrom(std::string(txid.data(), txid.size()));
    ASSERT_TRUE(Pass().ok()) << printed_;
    EXPECT_EQ(Get(store::kHeightKey), "5");
    EXPECT_EQ(outputs_->tip().height, 3u);
    EXPECT_EQ(Synced().Health().outputs_height, 3u);
    EXPECT_NE(printed_.find("outputs index: block 4: "), std::string::npos) << printed_;
    env.Heal();
    if (restart) {
      collector_.reset();
      outputs_.reset();
      OpenOutputs(&env);
    }
    ASSERT_TRUE(Pass().ok()) << printed_;
    EXPECT_EQ(outputs_->tip().height, 5u);
    EXPECT_EQ(OutputsDump(), clean) << "restart " << restart;
    collector_.reset();
    outputs_.reset();  // before the file system it uses
  }
}

// A write that fails in the middle of a catch-up, while the next block is
// prepared on it: the catch-up stops at the block before, and the next pass
// ends it as an uninterrupted one does.
TEST_F(OutputsSyncTest, AFailedWriteStopsACatchUpAndTheNextPassEndsIt) {
  OpenOutputs();
  ASSERT_TRUE(Pass().ok());
  const Entries clean = OutputsDump();
  store::testing::FailingEnv env;
  DestroyAndReopen();
  outputs_.reset();
  std::filesystem::remove_all(outputs_dir_);
  OpenOutputs(&env);
  ASSERT_TRUE(Pass(FetchMode::kTransaction, /*with_outputs=*/false).ok());
  collector_.reset();
  const outputs::TxidBytes txid = *outputs::ParseTxid(TestChain::Txid(120));  // in block 4
  env.FailFrom(std::string(txid.data(), txid.size()));
  ASSERT_TRUE(Pass().ok()) << printed_;
  EXPECT_EQ(outputs_->tip().height, 3u);
  EXPECT_EQ(Synced().Health().outputs_height, 3u);
  EXPECT_NE(printed_.find("outputs index: catching up from height 0 to 5"), std::string::npos)
      << printed_;
  EXPECT_NE(printed_.find("ERROR"), std::string::npos) << printed_;
  env.Heal();
  ASSERT_TRUE(Pass().ok()) << printed_;
  EXPECT_EQ(outputs_->tip().height, 5u);
  EXPECT_EQ(OutputsDump(), clean);
  collector_.reset();
  outputs_.reset();  // before the file system it uses
}

// A store written by an earlier build, in another format, is discarded when
// it is opened, and the next pass builds it from the node as it builds a new
// one.
TEST_F(OutputsSyncTest, AStoreOfAnEarlierFormatIsBuiltAgain) {
  OpenOutputs();
  ASSERT_TRUE(Pass().ok());
  const Entries built = OutputsDump();
  collector_.reset();
  outputs_.reset();
  {
    // The tip at the index's height, so that only the format tells.
    store::IndexStore old;
    ASSERT_TRUE(old.Open(outputs_dir_).ok());
    store::IndexStore::Batch batch = old.NewBatch();
    batch.Delete(outputs::kVersionKey);
    batch.Set("o" + TestChain::Txid(100) + std::string(4, '\0'), "an output of the old form");
    ASSERT_TRUE(batch.Write().ok());
  }
  ::testing::internal::CaptureStdout();
  OpenOutputs();
  const std::string opened = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(opened.find("discarded, rebuilt from the node"), std::string::npos) << opened;
  ASSERT_TRUE(Pass().ok()) << printed_;
  EXPECT_NE(printed_.find("outputs index: catching up from height 0 to 5 from the node"),
            std::string::npos)
      << printed_;
  EXPECT_EQ(OutputsDump(), built);
}

// An outputs index ahead of its index (the index was rebuilt from an older
// copy) drops the blocks the index does not hold.
TEST_F(OutputsSyncTest, AnOutputsIndexAheadOfTheIndexStepsBack) {
  OpenOutputs();
  ASSERT_TRUE(Pass().ok());
  collector_.reset();
  DestroyAndReopen();
  chain_.blocks.resize(4);  // the index mirrors up to 2
  ASSERT_TRUE(Pass(FetchMode::kTransaction, /*with_outputs=*/false).ok());
  collector_.reset();
  ASSERT_TRUE(Pass().ok()) << printed_;
  EXPECT_EQ(outputs_->tip().height, 2u);
  const Entries stepped_back = OutputsDump();
  Restart();
  ASSERT_TRUE(Pass().ok());
  EXPECT_EQ(OutputsDump(), stepped_back);
}

}  // namespace
}  // namespace txg::collector
