#include "collector/collector.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "store/failing_env.h"
#include "store/keys.h"
#include "testing/test_chain.h"

namespace txg::collector {
namespace {

using testing::TestChain;
using testing::TestInput;
using testing::TestOutput;
using testing::TestTx;

using testing::Addr;
using CollectorTest = testing::MirrorTest;

TEST(RoundTo8, RoundsTheExactValue) {
  EXPECT_EQ(RoundTo8(0.1 + 0.2), 0.3);
  EXPECT_EQ(RoundTo8(1.0 - 0.99999), 0.00001);
  EXPECT_EQ(RoundTo8(1e-9), 0.0);
}

TEST_F(CollectorTest, CoinbaseAndDataOutput) {
  Genesis();
  chain_.blocks.push_back({});  // height 2 keeps height 1 below the count
  ASSERT_TRUE(collector().backupblockinfo().ok());

  EXPECT_EQ(
      Get(store::TxKey(TestChain::Txid(1))),
      "{\"blockheight\":1,\"confirmations\":2,\"feevalue\":0,\"inputvalue\":0,\"outputvalue\":50,"
      "\"size\":102,\"time\":1600000600,\"txid\":\"" +
          TestChain::Txid(1) +
          "\",\"vin\":[{\"coinbase\":\"03a0bb0d\"}],\"vout\":[{\"addresses\":[\"miner\"],"
          "\"asm\":\"OP_DUP OP_HASH160 ab OP_EQUALVERIFY OP_CHECKSIG\",\"n\":0,\"value\":50},"
          "{\"addresses\":null,\"asm\":\"OP_RETURN aa21a9ed\",\"n\":1,\"value\":0}]}");
  EXPECT_EQ(Get("miner:" + TestChain::Txid(1)), store::TxKey(TestChain::Txid(1)));
  EXPECT_EQ(Get(store::kHeightKey), "1");
  EXPECT_EQ(Get("1"), "{\"difficulty\":4.656542373906925e-10,\"hash\":\"" + TestChain::Hash(1) +
                          "\",\"height\":1,\"merkleroot\":\"" + fmt::format("{:064x}", 3) +
                          "\",\"nextblockhash\":\"" + TestChain::Hash(2) +
                          "\",\"nonce\":2,\"previousblockhash\":\"" + TestChain::Hash(0) +
                          "\",\"size\":251,\"time\":1600000600,\"txcount\":1,\"txids\":[\"" +
                          TestChain::Txid(1) + "\"],\"version\":536870912}");
  // Height 0 is never mirrored.
  EXPECT_EQ(Get("0"), "<absent>");
}

TEST_F(CollectorTest, TotalsFeesAndSpentOutputs) {
  Genesis();
  // Block 2: a funding transaction with outputs of 0.1, 0.2, 1.0 and one
  // without addresses.
  const std::string fund = TestChain::Txid(2);
  chain_.blocks.push_back(
      {TestTx{fund,
              {TestInput{TestChain::Txid(1), 0}},
              {TestOutput{"0.10000000", Addr({"a"})}, TestOutput{"0.20000000", Addr({"b"})},
               TestOutput{"1.00000000", Addr({"c"})},
               TestOutput{"0.50000000", std::nullopt, "OP_1 OP_DROP"}}}});
  // Block 3: spends within the block and from the index. The spender of the
  // same-block output stands first, so with one parse thread it is parsed
  // before the transaction it spends.
  const std::string sum = TestChain::Txid(3), fee = TestChain::Txid(4), same = TestChain::Txid(5),
                    parent = TestChain::Txid(6), nulladdr = TestChain::Txid(7);
  chain_.blocks.push_back({
      TestTx{same, {TestInput{parent, 0}}, {TestOutput{"0.30000000", Addr({"d"})}}},
      TestTx{sum,
             {TestInput{fund, 0}, TestInput{fund, 1}},
             {TestOutput{"0.30000000", Addr({"a", "z"})}}},
      TestTx{fee,
             {TestInput{fund, 2}},
             {TestOutput{"0.99999000", Addr({"c"})}, TestOutput{"0.00000000", Addr({"c"})}}},
      TestTx{parent, {TestInput{TestChain::Txid(0), 0}}, {TestOutput{"0.40000000", std::nullopt}}},
      TestTx{nulladdr, {TestInput{fund, 3}}, {TestOutput{"0.60000000", Addr({"e"})}}},
  });
  chain_.blocks.push_back({});
  // Block 0 is never mirrored: store the record of its transaction as an
  // earlier sync would have, so that `parent` can spend it.
  auto batch = index_->NewBatch();
  batch.Set(store::TxKey(TestChain::Txid(0)),
            "{\"vout\":[{\"addresses\":[\"g\"],\"asm\":\"x\",\"n\":0,\"value\":50}]}");
  ASSERT_TRUE(batch.Write().ok());

  ASSERT_TRUE(collector(1).backupblockinfo().ok());

  auto record = [&](const std::string& txid) { return Get(store::TxKey(txid)); };
  // 0.1 + 0.2 = 0.30000000000000004, rounded to 0.3; outputs equal: fee 0.
  EXPECT_NE(record(sum).find("\"feevalue\":0,\"inputvalue\":0.3,\"outputvalue\":0.3,"),
            std::string::npos)
      << record(sum);
  // 1.0 in, 0.99999 out: fee 0.00001, written in plain notation.
  EXPECT_NE(record(fee).find("\"feevalue\":0.00001,\"inputvalue\":1,\"outputvalue\":0.99999,"),
            std::string::npos)
      << record(fee);
  // Larger outputs than inputs: fee 0.
  EXPECT_NE(record(nulladdr).find("\"feevalue\":0,\"inputvalue\":0.5,\"outputvalue\":0.6,"),
            std::string::npos);
  // A spent output without addresses: null from the block's replies, [] from
  // the index.
  EXPECT_NE(record(same).find("\"vin\":[{\"addresses\":null,\"asm\":\"sig0\",\"value\":0.4}]"),
            std::string::npos)
      << record(same);
  EXPECT_NE(record(nulladdr).find("\"vin\":[{\"addresses\":[],\"asm\":\"sig3\",\"value\":0.5}]"),
            std::string::npos)
      << record(nulladdr);
  // An address in an input and two outputs: one entry.
  EXPECT_EQ(Get("c:" + fee), store::TxKey(fee));
  EXPECT_EQ(Get("a:" + sum), store::TxKey(sum));
  EXPECT_EQ(Get("z:" + sum), store::TxKey(sum));
  EXPECT_EQ(Get("b:" + sum), store::TxKey(sum));
  EXPECT_EQ(Get(store::kHeightKey), "3");
}

TEST_F(CollectorTest, PassesMirrorBelowTheCountAndResume) {
  Genesis();
  for (int i = 2; i < 6; ++i) {
    chain_.blocks.push_back(
        {TestTx{TestChain::Txid(i), {TestInput{}}, {TestOutput{"50.00000000", Addr({"m"})}}}});
  }
  // Count 5: heights 1 to 4, then nothing more.
  ASSERT_TRUE(collector().backupblockinfo().ok());
  EXPECT_EQ(Get(store::kHeightKey), "4");
  auto before = Dump();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Get("5"), "<absent>");

  // Count 6: height 5.
  chain_.blocks.push_back({});
  ASSERT_TRUE(collector().backupblockinfo().ok());
  EXPECT_EQ(Get(store::kHeightKey), "5");
  EXPECT_NE(Get("5"), "<absent>");
}

// The height record reads as a typed field: null is height 0, and anything
// but an unsigned integer fails each pass with the decoder's text.
TEST_F(CollectorTest, HeightRecordDecodesAsAnUnsignedField) {
  struct Case {
    const char* stored;
    const char* error;  // empty: height 0
  } cases[] = {
      {"null", ""},
      {"-1", "json: cannot unmarshal number -1 into Go value of type uint64"},
      {"\"4\"", "json: cannot unmarshal string into Go value of type uint64"},
      {"4x", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    auto batch = index_->NewBatch();
    batch.Set(store::kHeightKey, c.stored);
    ASSERT_TRUE(batch.Write().ok());
    ::testing::internal::CaptureStdout();
    auto height = collector().GetCoinDbBlockHeight();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (*c.error == '\0') {
      ASSERT_TRUE(height.ok()) << c.stored << ": " << height.error();
      EXPECT_EQ(*height, 0u);
    } else {
      ASSERT_FALSE(height.ok()) << c.stored;
      EXPECT_EQ(height.error(), c.error);
      EXPECT_NE(printed.find(std::string("Unmarshal err : ") + c.error + "\n"), std::string::npos)
          << printed;
    }
  }
}

TEST_F(CollectorTest, AFailingTransactionFailsTheBlockUntilTheNodeAnswers) {
  Genesis();
  const std::string a = TestChain::Txid(2), b = TestChain::Txid(3), c = TestChain::Txid(4);
  chain_.blocks.push_back(
      {TestTx{a, {TestInput{TestChain::Txid(1), 0}}, {TestOutput{"1.00000000", Addr({"x"})}}},
       TestTx{b, {TestInput{a, 0}}, {TestOutput{"0.50000000", Addr({"y"})}}},
       TestTx{c, {TestInput{b, 0}}, {TestOutput{"0.25000000", Addr({"y"})}}}});
  chain_.blocks.push_back({});

  // The node cannot be reached for the third transaction: nothing of block 2
  // is written.
  chain_.Drop(c);
  EXPECT_FALSE(collector().backupblockinfo().ok());
  EXPECT_EQ(Get(store::kHeightKey), "1");
  EXPECT_EQ(Get("2"), "<absent>");
  EXPECT_EQ(Get(store::TxKey(a)), "<absent>");

  // The node answers the third with an error object: its task fails, and
  // with it the block, though the other two transactions were indexed.
  chain_.Heal();
  chain_.Refuse(c);
  Status failed = collector().backupblockinfo();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find(c), std::string::npos) << failed.message();
  EXPECT_EQ(Get(store::kHeightKey), "1");
  EXPECT_EQ(Get("2"), "<absent>");
  EXPECT_EQ(Get(store::TxKey(a)), "<absent>");  // the block is written whole or not at all
  EXPECT_EQ(Get(store::TxKey(c)), "<absent>");

  // Once the node answers, the next pass mirrors the block whole.
  chain_.Heal();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  EXPECT_EQ(Get(store::kHeightKey), "2");
  EXPECT_NE(Get(store::TxKey(c)), "<absent>");
}

// The message of each console line of a pass that tells its steps: the text
// after the fields of a LOG line, or the whole of a plain line.
std::vector<std::string> PassSteps(const std::string& printed) {
  static const char* const kSteps[] = {"Blockheigt:",
                                       "GetRawTransaction ok",
                                       "WalletParseRawTransaction: end",
                                       "TxidCount:",
                                       "Parse Blockheight:",
                                       "NewJson err",
                                       "GetTransactionVoutFrom",
                                       "WalletParseBlockInfo err",
                                       " cn.client.Do fail",
                                       "Call getrawtransaction fail"};
  std::vector<std::string> steps;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    if (line.find("|lite package|") != std::string::npos) {
      size_t at = 0;
      for (int bar = 0; bar < 5; ++bar) at = line.find('|', at) + 1;
      line = line.substr(at);
    }
    for (const char* step : kSteps) {
      if (line.starts_with(step)) steps.push_back(step);
    }
  }
  return steps;
}

// Blocks are fetched ahead and parsed while the one before is written, but
// each block's lines come after those of the block before, in the order of
// its steps; of calls made side by side only those up to the first failure
// in block order are told.
TEST_F(CollectorTest, ConsoleLinesFollowEachBlocksSteps) {
  Genesis();
  const std::string a = TestChain::Txid(2), b = TestChain::Txid(3);
  chain_.blocks.push_back(
      {TestTx{a, {TestInput{TestChain::Txid(1), 0}}, {TestOutput{"1.00000000", Addr({"x"})}}},
       TestTx{b, {TestInput{a, 0}}, {TestOutput{"0.50000000", Addr({"y"})}}}});
  chain_.blocks.push_back({TestTx{TestChain::Txid(4),
                                  {TestInput{TestChain::Txid(77), 0}},
                                  {TestOutput{"1.00000000", Addr({"z"})}}}});
  chain_.blocks.push_back({});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(collector(4, FetchMode::kTransaction, /*blocks_ahead=*/3).backupblockinfo().ok());
  EXPECT_EQ(
      PassSteps(::testing::internal::GetCapturedStdout()),
      (std::vector<std::string>{
          "Blockheigt:", "GetRawTransaction ok", "WalletParseRawTransaction: end", "TxidCount:",
          "Parse Blockheight:",  // block 1
          "Blockheigt:", "GetRawTransaction ok", "WalletParseRawTransaction: end",
          "WalletParseRawTransaction: end", "TxidCount:", "Parse Blockheight:",  // block 2
          "Blockheigt:", "GetRawTransaction ok", "NewJson err", "GetTransactionVoutFrom",
          "TxidCount:",
          "WalletParseBlockInfo err",  // block 3, whose input spends nothing known
      }));

  // Every transaction of a block is out of reach: one failure is told.
  chain_.blocks.pop_back();
  chain_.blocks.pop_back();
  std::vector<TestTx> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(
        TestTx{TestChain::Txid(100 + i), {TestInput{}}, {TestOutput{"1.00000000", Addr({"w"})}}});
    chain_.Drop(many.back().txid);
  }
  chain_.blocks.push_back(many);
  chain_.blocks.push_back({});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(collector().backupblockinfo().ok());
  EXPECT_EQ(PassSteps(::testing::internal::GetCapturedStdout()),
            (std::vector<std::string>{"Blockheigt:", " cn.client.Do fail",
                                      "Call getrawtransaction fail", "WalletParseBlockInfo err"}));
}

TEST_F(CollectorTest, AnUnresolvableInputFailsTheBlock) {
  Genesis();
  const std::string orphan = TestChain::Txid(2);
  chain_.blocks.push_back({TestTx{
      orphan, {TestInput{TestChain::Txid(77), 0}}, {TestOutput{"1.00000000", Addr({"x"})}}}});
  chain_.blocks.push_back({});
  Status failed = collector().backupblockinfo();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find(orphan), std::string::npos) << failed.message();
  EXPECT_EQ(Get(store::kHeightKey), "1");
  EXPECT_EQ(Get("2"), "<absent>");
}

TEST_F(CollectorTest, ParallelParsingGivesTheSameIndexAsOneThread) {
  Genesis();
  std::vector<TestTx> block;
  std::string prev = TestChain::Txid(1);
  for (int i = 2; i < 60; ++i) {
    block.push_back(TestTx{TestChain::Txid(i),
                           {TestInput{prev, 0}},
                           {TestOutput{fmt::format("{}.00000000", 49 - i / 2),
                                       Addr({fmt::format("addr{}", i % 5)})}}});
    prev = TestChain::Txid(i);
  }
  chain_.blocks.push_back(block);
  chain_.blocks.push_back({});
  ASSERT_TRUE(collector(1).backupblockinfo().ok());
  auto serial = Dump();

  DestroyAndReopen();
  ASSERT_TRUE(collector(8).backupblockinfo().ok());
  EXPECT_EQ(Dump(), serial);
}

TEST_F(CollectorTest, BlockModeStoresWhatTransactionModeStores) {
  Genesis();
  testing::AddPaymentChain(chain_);
  ASSERT_TRUE(collector(4, FetchMode::kTransaction).backupblockinfo().ok());
  auto per_transaction = Dump();
  EXPECT_EQ(Get(store::kHeightKey), "5");

  DestroyAndReopen();
  const size_t before = fake_.requests().size();
  ASSERT_TRUE(collector(4, FetchMode::kBlock).backupblockinfo().ok());
  EXPECT_EQ(Dump(), per_transaction);
  for (size_t i = before; i < fake_.requests().size(); ++i) {
    EXPECT_NE(fake_.requests()[i].rpc_method, "getrawtransaction");
  }
}

// The two blocks whose replies may be held and BlocksAhead more are asked for
// at once (the first reply waits until all of those calls have arrived), and
// the index is still written block after block as with one.
TEST_F(CollectorTest, BlocksAheadAreInFlightTogether) {
  Genesis();
  testing::AddPaymentChain(chain_);
  ASSERT_TRUE(collector(4, FetchMode::kBlock).backupblockinfo().ok());
  auto one_ahead = Dump();

  DestroyAndReopen();
  constexpr size_t kAhead = 2;  // with the two held, the pass's four blocks
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::string> asked;  // verbose blocks asked for; guarded by mutex
  bool all_arrived = false;
  fake_.On("getblock", [&](const json::Value& params) {
    const std::string hash = params.array().at(0).text();
    uint64_t h = 0;
    while (h < chain_.blocks.size() && TestChain::Hash(h) != hash) ++h;
    std::unique_lock lock(mutex);
    asked.insert(hash);
    arrived.notify_all();
    if (h == 1)
      all_arrived = arrived.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return asked.size() == kAhead + 2; });
    return rpc::FakeNode::Reply::Result(chain_.BlockJson(h, /*with_objects=*/true));
  });
  ASSERT_TRUE(collector(4, FetchMode::kBlock, kAhead).backupblockinfo().ok());
  EXPECT_TRUE(all_arrived);
  EXPECT_EQ(Dump(), one_ahead);
}

TEST_F(CollectorTest, BlockModeFallsBackWhenTheNodeRefusesVerboseBlocks) {
  Genesis();
  testing::AddPaymentChain(chain_);
  chain_.verbose_blocks = false;
  ASSERT_TRUE(collector(4, FetchMode::kBlock).backupblockinfo().ok());
  EXPECT_EQ(collector().fetch_mode(), FetchMode::kTransaction);
  EXPECT_EQ(Get(store::kHeightKey), "5");
  EXPECT_NE(Get(store::TxKey(TestChain::Txid(135))), "<absent>");
}

// The index on a disk that fills up: its store fails writes through the
// test file system.
class FullDiskTest : public testing::MirrorTest {
 protected:
  void OpenFailingIndex() {
    store::Options options;
    options.env = &env_;
    index_ = std::make_unique<store::IndexStore>();
    ASSERT_TRUE(index_->Open(dir_.string(), options).ok());
  }
  void TearDown() override {
    collector_.reset();
    index_.reset();  // before the file system it uses
    MirrorTest::TearDown();
  }
  store::testing::FailingEnv env_;
};

// The disk fills up while a block is written and stays full for a pass;
// once there is room, the index ends as an uninterrupted run leaves it, and
// a restart sees that index too.
TEST_F(FullDiskTest, APassWhoseWritesFailEndsAsAnUninterruptedRun) {
  Genesis();
  testing::AddPaymentChain(chain_);
  ASSERT_TRUE(collector().backupblockinfo().ok());
  const auto clean = Dump();
  collector_.reset();
  index_.reset();
  std::filesystem::remove_all(dir_);
  OpenFailingIndex();

  env_.FailFrom(std::string(store::kHeightKey) +
                "\x01"
                "3");  // the batch of block 3
  ::testing::internal::CaptureStdout();
  Status failed = collector().backupblockinfo();
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed.ok());
  // Block 3's lines, then its failure; the blocks parsed after it (waiting
  // for their write, or not yet) neither show a line nor reach the index.
  const size_t block3 = printed.find("Blockheigt:3 ");
  const size_t failure = printed.find("WalletParseBlockInfo err: " + failed.message());
  EXPECT_NE(failure, std::string::npos) << printed;
  EXPECT_LT(printed.find("Parse Blockheight:2 Info success"), block3) << printed;
  EXPECT_LT(block3, failure) << printed;
  EXPECT_EQ(printed.find("Parse Blockheight:3 "), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Blockheigt:4 "), std::string::npos) << printed;
  EXPECT_EQ(Get(store::kHeightKey), "2");
  EXPECT_EQ(Get(store::BlockKey(4)), "<absent>");
  EXPECT_TRUE(index_->needs_reopen());

  // Still full: the reopen fails, and the index stays closed until a pass
  // reopens it.
  ::testing::internal::CaptureStdout();
  Status reopen = collector().backupblockinfo();
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(reopen.ok());
  EXPECT_FALSE(index_->is_open());
  EXPECT_EQ(index_->open_error(), reopen.message());
  EXPECT_NE(printed.find("reopening the index after a failed write: " + reopen.message()),
            std::string::npos)
      << printed;

  env_.Heal();
  ::testing::internal::CaptureStdout();
  Status healed = collector().backupblockinfo();
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(healed.ok()) << healed.message();
  EXPECT_NE(printed.find("index reopened after a failed write"), std::string::npos) << printed;
  EXPECT_TRUE(Dump() == clean);

  collector_.reset();
  index_.reset();
  OpenIndex();
  EXPECT_TRUE(Dump() == clean);
}

}  // namespace
}  // namespace txg::collector

namespace txg::collector {
namespace {

// A reply that does not answer the call made (a null result, another block
// or transaction, an error object) fails the pass: nothing is recorded for
// it, the fetch mode stays, and the next pass mirrors the chain as if the
// fault had never been.
TEST_F(CollectorTest, RepliesThatDoNotAnswerTheCallFailThePass) {
  using Reply = rpc::FakeNode::Reply;
  Genesis();
  testing::AddPaymentChain(chain_);
  ASSERT_TRUE(collector(4, FetchMode::kBlock).backupblockinfo().ok());
  const auto clean = Dump();
  const std::string other_block = chain_.BlockJson(0, /*with_objects=*/true);  // never asked for
  struct Case {
    std::string name;
    FetchMode mode;
    std::string method;
    Reply fault;
  } cases[] = {
      {"null block", FetchMode::kTransaction, "getblock", Reply::Result("null")},
      {"null verbose block", FetchMode::kBlock, "getblock", Reply::Result("null")},
      {"another block", FetchMode::kTransaction, "getblock", Reply::Result(chain_.BlockJson(0))},
      {"another verbose block", FetchMode::kBlock, "getblock", Reply::Result(other_block)},
      {"a string", FetchMode::kBlock, "getblock", Reply::Result("\"x\"")},
      {"verbose block error", FetchMode::kBlock, "getblock", Reply::Error(-5, "Block not found")},
      {"null transaction", FetchMode::kTransaction, "getrawtransaction", Reply::Result("null")},
      {"another transaction", FetchMode::kTransaction, "getrawtransaction",
       Reply::Result(chain_.TxJson(TestTx{TestChain::Txid(9999), {TestInput{}}, {}}, 2))},
  };
  for (const Case& c : cases) {
    DestroyAndReopen();
    chain_.faults[c.method].push_back(c.fault);
    ::testing::internal::CaptureStdout();
    Status first = collector(4, c.mode).backupblockinfo();
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(first.ok()) << c.name;
    EXPECT_EQ(Get("0"), "<absent>") << c.name;
    EXPECT_NE(Get(store::kHeightKey), "5") << c.name << ": the faulty block is not passed over";
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(collector().backupblockinfo().ok()) << c.name;
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(collector().fetch_mode(), c.mode) << c.name;
    EXPECT_TRUE(Dump() == clean) << c.name;
  }
}

// Stop ends a pass at a block boundary: whatever was written is whole
// blocks, and a later pass finishes the chain.
TEST_F(CollectorTest, StopEndsThePassAtABlockBoundary) {
  Genesis();
  testing::AddPaymentChain(chain_);
  ASSERT_TRUE(collector(4, FetchMode::kBlock).backupblockinfo().ok());
  const auto clean = Dump();
  DestroyAndReopen();
  // Block 3's fetch waits until the collector is asked to stop.
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  fake_.On("getblock", [&](const json::Value& params) {
    const std::string hash = params.array().at(0).text();
    if (hash == TestChain::Hash(3)) {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return stopping; });
    }
    for (uint64_t h = 0; h < chain_.blocks.size(); ++h) {
      if (TestChain::Hash(h) == hash)
        return rpc::FakeNode::Reply::Result(chain_.BlockJson(h, true));
    }
    return rpc::FakeNode::Reply::Error(-5, "Block not found");
  });
  ::testing::internal::CaptureStdout();
  collector(4, FetchMode::kBlock).Start([] { return true; }, std::chrono::seconds(0));
  while (Get(store::kHeightKey) != "2") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Asked to stop first, then block 3's fetch goes on, then the thread is
  // joined (releasing the fetch before the request would let the pass
  // mirror on).
  collector().RequestStop();
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  cv.notify_all();
  collector().Stop();
  (void)::testing::internal::GetCapturedStdout();
  const std::string height = Get(store::kHeightKey);
  EXPECT_TRUE(height == "2" || height == "3") << height;
  EXPECT_EQ(Get(store::BlockKey(std::stoull(height) + 1)), "<absent>");
  EXPECT_EQ(collector().Health().state, driver::SyncState::kStopped);

  chain_.Serve(fake_);
  collector_.reset();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(collector(4, FetchMode::kBlock).backupblockinfo().ok());
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Dump(), clean);
}

}  // namespace
}  // namespace txg::collector

namespace txg::collector {
namespace {

// The mixed chain with its blocks from height 4 up replaced: old block 4's
// first payment is mined again, the other payments of blocks 4 and 5 are
// left out, and the new branch adds a payment spending that first payment
// and one spending an output the new branch created a block before.
std::set<std::string> KeysOf(const std::map<std::string, std::string>& dump) {
  std::set<std::string> keys;
  for (const auto& entry : dump) keys.insert(entry.first);
  return keys;
}

void ReorganiseMixedChain(TestChain& chain) {
  const TestTx kept = chain.blocks[4][0];
  const std::string paid = TestChain::Txid(500);
  chain.Reorganise(
      4,
      {{kept, TestTx{paid, {TestInput{kept.txid, 0}}, {TestOutput{"20.00000000", Addr({"n1"})}}}},
       {TestTx{
           TestChain::Txid(501), {TestInput{paid, 0}}, {TestOutput{"19.00000000", Addr({"n2"})}}}},
       {},
       {}});
}

TEST_F(CollectorTest, AReplacedBranchIsUndoneAndTheNodesBranchMirrored) {
  for (FetchMode mode : {FetchMode::kTransaction, FetchMode::kBlock}) {
    chain_.blocks.clear();
    chain_.branch_from = UINT64_MAX;
    DestroyAndReopen();
    Genesis();
    testing::AddPaymentChain(chain_);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(collector(4, mode).backupblockinfo().ok());
    const auto before = Dump();
    ReorganiseMixedChain(chain_);
    // In block mode the node no longer has the replaced blocks at all, as
    // a node restarted onto another chain: its two hash replies decide.
    if (mode == FetchMode::kBlock) chain_.stale.clear();
    ASSERT_TRUE(collector().backupblockinfo().ok());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("reorganisation: heights 4..5 replaced, depth 2, block at 5 was " +
                       TestChain::Hash(5) + ", now " + chain_.BlockHash(5)),
              std::string::npos)
        << out;
    EXPECT_EQ(collector().Health().reorganisations, 1u);
    EXPECT_EQ(collector().Health().blocks_undone, 2u);
    const auto followed = Dump();
    EXPECT_EQ(followed.count("a1:" + TestChain::Txid(131)), 0u)
        << "an address entry of a left-out payment";
    EXPECT_EQ(followed.count(store::TxKey(TestChain::Txid(121))), 0u);

    DestroyAndReopen();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(collector(4, mode).backupblockinfo().ok());
    (void)::testing::internal::GetCapturedStdout();
    // The same entries as an index mirrored from the node's branch alone;
    // the transactions below the fork keep the confirmations they had when
    // they were mirrored.
    const auto fresh = Dump();
    EXPECT_EQ(KeysOf(followed), KeysOf(fresh));
    for (const auto& [key, value] : fresh) {
      const bool kept_below_fork = before.count(key) &&
                                   value.find("\"blockheight\":") != std::string::npos &&
                                   value.find("\"blockheight\":4") == std::string::npos;
      EXPECT_EQ(followed.count(key) ? followed.at(key) : "<absent>",
                kept_below_fork ? before.at(key) : value)
          << key;
    }
  }
}

// The first `n` characters of `s` ("block <height> <hash>" is 72).
std::string Head(const std::string& s, size_t n) {
  return s.substr(0, n);
}

// What the collector tells its sink, as text in the order told.
class RecordingSink : public driver::ChainEventSink {
 public:
  void BlockWritten(driver::BlockMirrored block) override {
    std::string line = fmt::format("block {} {}", block.height, block.hash);
    for (const auto& a : block.activity) line += fmt::format(" {}:{}", a.address, a.txid);
    told.push_back(line);
  }
  void Reorganised(driver::ChainUndone undone) override {
    told.push_back(fmt::format("reorg {} {} [{}]", undone.forkheight, undone.hash,
                               fmt::join(undone.undone, ",")));
  }
  std::vector<std::string> told;
};

// Each block is told once its write is done, with the addresses of its
// transactions' inputs and outputs; a reorganisation is told after its undo
// and before the new branch's blocks.
TEST_F(CollectorTest, TheSinkHearsBlocksAfterTheirWriteAndReorganisationsBeforeTheNewBranch) {
  RecordingSink sink;
  events_ = &sink;
  Genesis();
  testing::AddPaymentChain(chain_);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ASSERT_EQ(sink.told.size(), 5u);
  for (uint64_t h = 1; h <= 5; ++h)
    EXPECT_EQ(Head(sink.told[h - 1], 72), fmt::format("block {} {}", h, TestChain::Hash(h)));
  // Block 2's six transactions each spend the one before and pay a0, a1, a2
  // in turn; the first spends the miner's coinbase.
  std::string want = fmt::format("block 2 {}", TestChain::Hash(2));
  std::string spent = "miner";
  for (int i = 0; i < 6; ++i) {
    const std::string txid = TestChain::Txid(100 + i), paid = fmt::format("a{}", i % 3);
    want += fmt::format(" {}:{} {}:{}", spent, txid, paid, txid);
    spent = paid;
  }
  EXPECT_EQ(sink.told[1], want);
  // The block was in the index when it was told.
  EXPECT_NE(Get(store::BlockKey(5)), "<absent>");

  ReorganiseMixedChain(chain_);
  sink.told.clear();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  (void)::testing::internal::GetCapturedStdout();
  // The new branch holds blocks 4 to 7; 7 is the node's tip.
  ASSERT_EQ(sink.told.size(), 4u);
  EXPECT_EQ(sink.told[0], fmt::format("reorg 3 {} [4,5]", TestChain::Hash(3)));
  for (uint64_t h = 4; h <= 6; ++h)
    EXPECT_EQ(Head(sink.told[h - 3], 72), fmt::format("block {} {}", h, chain_.BlockHash(h)));
  events_ = nullptr;
}

// The disk fills up in the middle of an undo: the blocks undone before the
// failure are told (the highest block still stored as the fork), so that a
// listener never misses an undo; once there is room, the next pass undoes
// and tells the rest, and the index ends as an uninterrupted run leaves it.
TEST_F(FullDiskTest, APartlyFailedUndoTellsTheBlocksItUndid) {
  RecordingSink sink;
  events_ = &sink;
  Genesis();
  testing::AddPaymentChain(chain_);
  index_.reset();
  std::filesystem::remove_all(dir_);
  OpenFailingIndex();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ReorganiseMixedChain(chain_);  // heights 4 and 5 replaced; undone from the top
  sink.told.clear();
  env_.FailFrom(std::string(store::kHeightKey) +
                "\x01"
                "3");  // the undo of block 4
  Status failed = collector().backupblockinfo();
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(sink.told, std::vector<std::string>{fmt::format("reorg 4 {} [5]", TestChain::Hash(4))});
  EXPECT_NE(printed.find("reorganisation: heights 5..5 undone, then the undo of height 4 failed: " +
                         failed.message()),
            std::string::npos)
      << printed;
  EXPECT_EQ(Get(store::kHeightKey), "4");
  driver::SyncHealth health = collector().Health();
  EXPECT_EQ(health.mirrored_height, 4u);
  EXPECT_EQ((std::vector<uint64_t>{health.blocks_undone, health.reorganisations}),
            (std::vector<uint64_t>{1, 0}));

  env_.Heal();
  sink.told.clear();
  ::testing::internal::CaptureStdout();
  Status healed = collector().backupblockinfo();
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(healed.ok()) << healed.message();
  ASSERT_EQ(sink.told.size(), 4u);
  EXPECT_EQ(sink.told[0], fmt::format("reorg 3 {} [4]", TestChain::Hash(3)));
  for (uint64_t h = 4; h <= 6; ++h)
    EXPECT_EQ(Head(sink.told[h - 3], 72), fmt::format("block {} {}", h, chain_.BlockHash(h)));
  health = collector().Health();
  EXPECT_EQ((std::vector<uint64_t>{health.blocks_undone, health.reorganisations}),
            (std::vector<uint64_t>{2, 1}));
  const auto followed = Dump();
  events_ = nullptr;

  // The same index as a run that undid both blocks at once.
  collector_.reset();
  index_.reset();
  std::filesystem::remove_all(dir_);
  OpenIndex();
  chain_.blocks.clear();
  chain_.branch = 0;
  chain_.branch_from = UINT64_MAX;
  chain_.stale.clear();
  Genesis();
  testing::AddPaymentChain(chain_);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ReorganiseMixedChain(chain_);
  ASSERT_TRUE(collector().backupblockinfo().ok());
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Dump() == followed);
}

// A reply to the check of the last mirrored block that is not the node's
// branch undoes nothing: a hash that is not 64 hexadecimal digits fails the
// pass, and so does a differing hash that the next call or the stored
// block's own header contradicts. Nothing is written, no reorganisation is
// told or counted, and the next pass goes on as if the fault had never been.
TEST_F(CollectorTest, AWrongHashReplyStartsNoReorganisation) {
  using Reply = rpc::FakeNode::Reply;
  auto hash = [](const std::string& text) { return Reply::Result("\"" + text + "\""); };
  Genesis();
  testing::AddPaymentChain(chain_);
  // Without a fault: heights 1 to 5, then 6 in a second pass.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  chain_.blocks.push_back({});
  ASSERT_TRUE(collector().backupblockinfo().ok());
  (void)::testing::internal::GetCapturedStdout();
  const auto clean = Dump();
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // to getblockhash(5), the mirrored tip
  } cases[] = {
      {"not hexadecimal", {hash("x")}},
      {"64 digits, not hexadecimal", {hash(std::string(64, 'g'))}},
      {"empty", {hash("")}},
      {"short", {hash(TestChain::Hash(5).substr(1))}},
      {"null", {Reply::Result("null")}},
      {"an error object without a message",
       {Reply::Status(200, "OK", R"({"result":null,"error":{"code":-1,"message":""},"id":null})")}},
      {"the block below's hash, then the right one", {hash(TestChain::Hash(4))}},
      {"an unknown hash twice, the stored block in the best chain",
       {hash(TestChain::Hash(99)), hash(TestChain::Hash(99))}},
  };
  for (const Case& c : cases) {
    DestroyAndReopen();
    chain_.blocks.pop_back();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(collector().backupblockinfo().ok()) << c.name;
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_EQ(Get(store::kHeightKey), "5") << c.name;
    const auto before = Dump();
    chain_.blocks.push_back({});
    for (const Reply& r : c.replies) chain_.hash_faults[5].push_back(r);

    ::testing::internal::CaptureStdout();
    Status failed = collector().backupblockinfo();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(failed.ok()) << c.name;
    EXPECT_TRUE(Dump() == before) << c.name;
    EXPECT_EQ(out.find("reorganisation"), std::string::npos) << c.name << out;
    EXPECT_EQ(collector().Health().reorganisations, 0u) << c.name;
    EXPECT_EQ(collector().Health().blocks_undone, 0u) << c.name;
    EXPECT_TRUE(chain_.hash_faults[5].empty()) << c.name << ": every fault was asked for";

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(collector().backupblockinfo().ok()) << c.name;
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("reorganisation"), std::string::npos) << c.name << out;
    EXPECT_TRUE(Dump() == clean) << c.name;
  }
}

// During a genuine reorganisation, a wrong reply in the walk down to the
// fork undoes nothing either; the next pass undoes the replaced blocks
// alone. The block at the fork names the node's block above it once that
// block is mirrored, not before and not from a hash the walk was told.
TEST_F(CollectorTest, AWrongReplyInTheWalkUndoesNothingAndTheForkLinksToTheMirroredBlock) {
  Genesis();
  testing::AddPaymentChain(chain_);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  const auto before = Dump();
  ReorganiseMixedChain(chain_);
  // Height 3 is still the node's: another hash for it would take the fork
  // one block too deep.
  chain_.hash_faults[3].push_back(rpc::FakeNode::Reply::Result("\"" + TestChain::Hash(99) + "\""));
  EXPECT_FALSE(collector().backupblockinfo().ok());
  EXPECT_TRUE(Dump() == before);
  EXPECT_EQ(collector().Health().reorganisations, 0u);

  // The new branch's first block cannot be fetched yet: the replaced blocks
  // go, and the block at the fork keeps what it named.
  const std::string kept = chain_.blocks[4][0].txid;
  chain_.Refuse(kept);
  EXPECT_FALSE(collector().backupblockinfo().ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(collector().Health().reorganisations, 1u);
  EXPECT_EQ(collector().Health().blocks_undone, 2u);
  EXPECT_NE(out.find("reorganisation: heights 4..5 replaced, depth 2, block at 5 was " +
                     TestChain::Hash(5) + ", now " + chain_.BlockHash(5) + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Get(store::kHeightKey), "3");
  EXPECT_EQ(Get("3"), before.at("3"));

  chain_.Heal();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("reorganisation"), std::string::npos) << out;
  EXPECT_NE(Get("3").find("\"nextblockhash\":\"" + chain_.BlockHash(4) + "\""), std::string::npos)
      << Get("3");
  const auto followed = Dump();
  DestroyAndReopen();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  (void)::testing::internal::GetCapturedStdout();
  // Only the records below the fork differ (their confirmations are those
  // of when they were mirrored).
  const auto fresh = Dump();
  EXPECT_EQ(KeysOf(followed), KeysOf(fresh));
  for (const auto& [key, value] : fresh) {
    if (value.find("\"blockheight\":") == std::string::npos) {
      EXPECT_EQ(followed.count(key) ? followed.at(key) : "<absent>", value) << key;
    }
  }
}

// A node that answers about one "getblockhash" in seven wrongly, in any of
// the ways above, while the chain grows and is reorganised once: passes
// fail and are retried, and the index and the reorganisations told and
// counted are those of a node without faults.
TEST_F(CollectorTest, ANodeWithWrongHashRepliesIsMirroredAsOneWithout) {
  using Reply = rpc::FakeNode::Reply;
  struct Run {
    std::map<std::string, std::string> index;
    std::string out;
    uint64_t reorganisations = 0, blocks_undone = 0;
    size_t faults = 0;
  };
  auto run = [&](bool faulty) {
    chain_.blocks.clear();
    chain_.branch = 0;
    chain_.branch_from = UINT64_MAX;
    DestroyAndReopen();
    std::mt19937 random(7);
    std::mutex random_mutex;
    size_t faults = 0;  // guarded by random_mutex
    fake_.On("getblockhash", [&](const json::Value& params) {
      const uint64_t h = params.array().at(0).AsUint64().value_or(0);
      const Reply wrong[] = {
          Reply::Result("\"x\""),
          Reply::Result("\"\""),
          Reply::Result("null"),
          Reply::Result("\"" + chain_.BlockHash(h).substr(1) + "\""),
          Reply::Result("\"" + chain_.BlockHash(h + 1) + "\""),
          Reply::Result("\"" + TestChain::Hash(999) + "\""),
      };
      if (faulty) {
        std::lock_guard lock(random_mutex);
        if (random() % 7 == 0) {
          ++faults;
          return wrong[random() % std::size(wrong)];
        }
      }
      if (h >= chain_.blocks.size()) return Reply::Error(-8, "Block height out of range");
      return Reply::Result("\"" + chain_.BlockHash(h) + "\"");
    });
    // Passes until the node's block at `height` is the last mirrored one,
    // then a few passes with nothing to mirror, which check that block.
    std::vector<uint64_t> stuck;  // heights never mirrored
    auto sync = [&](uint64_t height) {
      int pass = 0;
      for (; pass < 300; ++pass) {
        if (Get(store::kHeightKey) == std::to_string(height) &&
            Get(store::BlockKey(height)).find(chain_.BlockHash(height)) != std::string::npos)
          break;
        (void)collector().backupblockinfo();
      }
      if (pass == 300) stuck.push_back(height);
      for (int idle = 0; idle < 10; ++idle) (void)collector().backupblockinfo();
    };
    Genesis();
    testing::AddPaymentChain(chain_);
    ::testing::internal::CaptureStdout();
    sync(5);
    for (uint64_t h = 6; h < 9; ++h) {
      chain_.blocks.push_back({});
      sync(h);
    }
    ReorganiseMixedChain(chain_);  // heights 4 to 8 replaced
    chain_.blocks.push_back({});
    chain_.blocks.push_back({});
    sync(8);
    for (uint64_t h = 9; h < 11; ++h) {
      chain_.blocks.push_back({});
      sync(h);
    }
    Run r;
    {
      std::lock_guard lock(random_mutex);
      r.faults = faults;
    }
    r.out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stuck.empty()) << "not mirrored: " << ::testing::PrintToString(stuck);
    r.index = Dump();
    r.reorganisations = collector().Health().reorganisations;
    r.blocks_undone = collector().Health().blocks_undone;
    return r;
  };
  const Run clean = run(false);
  ASSERT_EQ(clean.reorganisations, 1u);
  ASSERT_EQ(clean.blocks_undone, 5u);
  const Run faulty = run(true);
  EXPECT_GE(faulty.faults, 10u);
  EXPECT_TRUE(faulty.index == clean.index);
  EXPECT_EQ(faulty.reorganisations, 1u);
  EXPECT_EQ(faulty.blocks_undone, 5u);
  auto reorganisation_lines = [](const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (auto at = line.find("reorganisation: "); at != std::string::npos)
        lines.push_back(line.substr(at));
    }
    return lines;
  };
  EXPECT_EQ(reorganisation_lines(faulty.out), reorganisation_lines(clean.out));
  EXPECT_EQ(reorganisation_lines(clean.out).size(), 1u);
}

TEST_F(CollectorTest, AForkDeeperThanTheLimitStopsAndDeletesNothing) {
  Genesis();
  testing::AddPaymentChain(chain_);
  collector::Options options;
  options.console = testing::TestConsole();
  options.max_reorg_depth = 1;
  collector_ = std::make_unique<Collector>(*node_, *index_, options);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  const auto before = Dump();
  ReorganiseMixedChain(chain_);
  EXPECT_FALSE(collector().backupblockinfo().ok());
  EXPECT_FALSE(collector().backupblockinfo().ok()) << "the synchronisation stays stopped";
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("|ERROR|lite package|reorg.cpp|"), std::string::npos) << out;
  EXPECT_NE(out.find("more than MaxReorgDepth 1 blocks: stored block " + TestChain::Hash(5) +
                     " at height 5, node's "
                     "block " +
                     chain_.BlockHash(5)),
            std::string::npos)
      << out;
  EXPECT_TRUE(Dump() == before);
  EXPECT_EQ(collector().Health().state, driver::SyncState::kStopped);
}

}  // namespace
}  // namespace txg::collector

namespace txg::collector {
namespace {

// A quiet collector writes nothing for a pass that goes well, and still
// tells a failure.
TEST_F(CollectorTest, QuietConsoleKeepsOnlyFailures) {
  Genesis();
  testing::AddPaymentChain(chain_);
  collector::Options options;
  options.console = testing::TestConsole();
  options.quiet = true;
  collector_ = std::make_unique<Collector>(*node_, *index_, options);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  chain_.blocks.push_back({TestTx{TestChain::Txid(900), {TestInput{TestChain::Txid(901), 0}}, {}}});
  chain_.blocks.push_back({});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(collector().backupblockinfo().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WalletParseBlockInfo err: "), std::string::npos) << out;
}

}  // namespace
}  // namespace txg::collector

namespace txg::collector {
namespace {

// Outputs of an undone block never resolve an input again: a new-branch
// payment spending a transaction only the replaced branch had finds nothing,
// as it would after a restart.
TEST_F(CollectorTest, OutputsOfUndoneBlocksAreForgotten) {
  Genesis();
  testing::AddPaymentChain(chain_);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector(4, FetchMode::kBlock).backupblockinfo().ok());
  const std::string only_replaced = chain_.blocks[5][0].txid;
  chain_.Reorganise(5, {{TestTx{TestChain::Txid(700),
                                {TestInput{only_replaced, 0}},
                                {TestOutput{"1.00000000", Addr({"z"})}}}},
                        {}});
  EXPECT_FALSE(collector().backupblockinfo().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GetTransactionVoutFromBitcoindb fail txid : vin.Txid : " +
                     TestChain::Txid(700) + " " + only_replaced),
            std::string::npos)
      << out;
  EXPECT_EQ(Get(store::TxKey(TestChain::Txid(700))), "<absent>");
  EXPECT_EQ(Get(store::kHeightKey), "4");
}

}  // namespace
}  // namespace txg::collector

namespace txg::collector {
namespace {

// A node whose chain is shorter than the index (restarted on another chain,
// or one that lost blocks): the pass leaves the index as it is and the
// health says the index is ahead, with both heights, until the node is back
// above it.
TEST_F(CollectorTest, AnIndexAboveTheNodeIsReportedAheadAndLeftAsItIs) {
  Genesis();
  for (int i = 2; i < 15; ++i) {
    chain_.blocks.push_back(
        {TestTx{TestChain::Txid(i), {TestInput{}}, {TestOutput{"50.00000000", Addr({"m"})}}}});
  }
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  EXPECT_EQ(Get(store::kHeightKey), "13");
  const auto before = Dump();
  const auto whole = chain_.blocks;
  chain_.blocks.resize(2);  // count 1, twelve below the index
  ASSERT_TRUE(collector().backupblockinfo().ok());
  EXPECT_TRUE(Dump() == before);
  driver::SyncHealth h = collector().Health();
  EXPECT_EQ(h.state, driver::SyncState::kAheadOfNode);
  EXPECT_EQ(h.reason, "the index stands at height 13, above the node's block count 1");
  EXPECT_EQ(h.mirrored_height, 13u);
  EXPECT_EQ(h.node_count, 1u);

  chain_.blocks = whole;
  chain_.blocks.push_back({});
  ASSERT_TRUE(collector().backupblockinfo().ok());
  (void)::testing::internal::GetCapturedStdout();
  h = collector().Health();
  EXPECT_EQ(h.state, driver::SyncState::kInSync);
  EXPECT_EQ(h.reason, "");
  EXPECT_EQ(h.mirrored_height, 14u);
}

// A failed pass is the current error until a pass completes; the last error
// and its time stay apart from it.
TEST_F(CollectorTest, AnErrorHoldsUntilAPassCompletesAndIsKeptAsTheLastOne) {
  Genesis();
  chain_.blocks.push_back(
      {TestTx{TestChain::Txid(2), {TestInput{}}, {TestOutput{"50.00000000", Addr({"m"})}}}});
  chain_.blocks.push_back({});
  chain_.Refuse(TestChain::Txid(2));
  ::testing::internal::CaptureStdout();
  const auto before_failure = std::chrono::system_clock::now();
  EXPECT_FALSE(collector().backupblockinfo().ok());
  driver::SyncHealth h = collector().Health();
  EXPECT_NE(h.error.find(TestChain::Txid(2)), std::string::npos) << h.error;
  EXPECT_EQ(h.last_error, h.error);
  ASSERT_TRUE(h.last_error_time.has_value());
  EXPECT_GE(*h.last_error_time, before_failure);
  EXPECT_FALSE(h.last_pass_time.has_value());
  EXPECT_FALSE(collector().backupblockinfo().ok());  // still failing: still the error
  EXPECT_EQ(collector().Health().error, h.last_error);

  chain_.Heal();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  (void)::testing::internal::GetCapturedStdout();
  const driver::SyncHealth after = collector().Health();
  EXPECT_EQ(after.error, "");
  EXPECT_EQ(after.last_error, h.last_error);
  EXPECT_GE(after.last_error_time, h.last_error_time);
  ASSERT_TRUE(after.last_pass_time.has_value());
  EXPECT_GE(*after.last_pass_time, *after.last_error_time);
}

// The header time of the last mirrored block: from each block written, and
// after a restart from the stored block the pass goes on from.
TEST_F(CollectorTest, HealthGivesTheLastMirroredBlocksTime) {
  Genesis();
  for (int i = 2; i < 6; ++i) {
    chain_.blocks.push_back(
        {TestTx{TestChain::Txid(i), {TestInput{}}, {TestOutput{"50.00000000", Addr({"m"})}}}});
  }
  EXPECT_FALSE(collector().Health().mirrored_block_time.has_value());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  EXPECT_EQ(collector().Health().mirrored_block_time, 1600000000u + 4 * 600);
  collector_.reset();  // a restart: nothing new to mirror
  ASSERT_TRUE(collector().backupblockinfo().ok());
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(collector().Health().blocks_mirrored, 0u);
  EXPECT_EQ(collector().Health().mirrored_block_time, 1600000000u + 4 * 600);
}

TEST(OutputCacheTest, OldestBlocksLeaveFirstAndATakenOverTxidStays) {
  auto block = [](std::initializer_list<std::string> txids, double value) {
    BlockOutputs outputs;
    for (const std::string& t : txids) outputs[t] = {CachedOutput{0, {"a"}, value}};
    return outputs;
  };
  const size_t one = OutputCache::EntryBytes("t1", {CachedOutput{0, {"a"}, 1}});
  OutputCache cache(3 * one);
  cache.AddBlock(block({"t1", "t2"}, 1));
  cache.AddBlock(block({"t2"}, 2));  // t2 taken over by the later block
  ASSERT_NE(cache.Find("t1"), nullptr);
  cache.AddBlock(block({"t3", "t4"}, 3));  // over the bound: the first block leaves
  EXPECT_EQ(cache.Find("t1"), nullptr);
  ASSERT_NE(cache.Find("t2"), nullptr);
  EXPECT_EQ(FindOutput(*cache.Find("t2"), 0)->value, 2);
  EXPECT_EQ(FindOutput(*cache.Find("t2"), 1), nullptr);
  EXPECT_LE(cache.bytes(), 3 * one);
  cache.Clear();
  EXPECT_EQ(cache.Find("t3"), nullptr);
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace txg::collector
