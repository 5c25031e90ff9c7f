#include "outputs/outputs_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "fmt/format.h"
#include "store/failing_env.h"

namespace txg::outputs {
namespace {

std::string T(int n) {
  return fmt::format("{:064x}", n);
}
// A txid as its outputs' keys and records hold it: where a write that holds
// it can be made to fail.
std::string Stored(const std::string& txid) {
  const TxidBytes bytes = *ParseTxid(txid);
  return std::string(bytes.data(), bytes.size());
}
std::string H(uint64_t height, int branch = 0) {
  return fmt::format("{:064x}", 0xb10c00 + height + branch * 1000);
}

TxOutput Pay(std::vector<std::string> addresses, double value, uint32_t n, bool multisig = false) {
  return TxOutput{n, std::move(addresses), multisig, value};
}

BlockTx Coinbase(int id, const std::string& to, double value) {
  return BlockTx{T(id), {}, {Pay({to}, value, 0)}};
}

using Blocks = std::vector<std::vector<BlockTx>>;  // from height 1

class OutputsIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() /
            fmt::format("outputs_test_{}_{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base_);
  }
  void TearDown() override {
    index_.reset();
    std::filesystem::remove_all(base_);
  }

  std::unique_ptr<OutputsIndex> OpenAt(const std::string& name, leveldb::Env* env = nullptr,
                                       size_t read_threads = 0) {
    auto index = std::make_unique<OutputsIndex>();
    OutputsIndex::Options options;
    options.read_threads = read_threads;
    options.store.env = env;
    options.store.write_buffer_bytes = 1 << 20;
    Status s = index->Open((base_ / name).string(), options);
    EXPECT_TRUE(s.ok()) << s.message();
    return index;
  }

  // Applies `blocks` from the index's tip on; branch picks their hashes.
  static void Apply(OutputsIndex& index, const Blocks& blocks, int branch = 0) {
    for (const auto& txs : blocks) {
      const uint64_t h = index.tip().height + 1;
      Status s = index.ApplyBlock(h, H(h, branch), txs);
      ASSERT_TRUE(s.ok()) << h << ": " << s.message();
    }
  }

  // The store of a fresh index that applied `blocks`.
  std::vector<std::pair<std::string, std::string>> Fresh(const Blocks& blocks, int branch = 0) {
    auto fresh = OpenAt(fmt::format("fresh{}", ++fresh_count_));
    Apply(*fresh, blocks, branch);
    return *fresh->Dump();
  }

  // A chain with spends from earlier blocks and from the same block.
  static Blocks Chain() {
    return {
        {Coinbase(1, "miner", 50)},
        {Coinbase(2, "miner", 50),
         // Spends block 1's coinbase: 10 to alice, 39.9999 back to the miner.
         BlockTx{T(3), {{0, T(1), 0}}, {Pay({"alice"}, 10, 0), Pay({"miner"}, 39.9999, 1)}},
         // Spends T(3):0 in the same block: alice pays bob and herself.
         BlockTx{T(4), {{0, T(3), 0}}, {Pay({"bob"}, 0.1, 0), Pay({"alice"}, 9.89, 1)}}},
        {Coinbase(5, "miner", 50),
         // alice spends her change and the miner's output together.
         BlockTx{T(6),
                 {{0, T(4), 1}, {1, T(3), 1}},
                 {Pay({"carol"}, 49.8899, 0), Pay({"alice"}, 0.0000001, 1)}}},
    };
  }

  std::filesystem::path base_;
  std::unique_ptr<OutputsIndex> index_;
  int fresh_count_ = 0;
};

TEST_F(OutputsIndexTest, BalancesUnspentOutputsAndSpends) {
  index_ = OpenAt("idx");
  Apply(*index_, Chain());
  EXPECT_EQ(index_->tip().height, 3u);
  EXPECT_EQ(index_->tip().hash, H(3));

  auto alice = index_->Balance("alice");
  ASSERT_TRUE(alice.ok());
  EXPECT_EQ(alice->height, 3u);
  // Funded by T(3):0, T(4):1, T(6):1; spent T(3):0 and T(4):1. Three
  // transactions: T(4) spends and funds her, and counts once.
  EXPECT_EQ(alice->totals,
            (AddressTotals{1000000000 + 989000000 + 10, 1000000000 + 989000000, 3, 3, 2}));
  auto miner = index_->Balance("miner");
  EXPECT_EQ(miner->totals.received, 15000000000 + 3999990000);
  EXPECT_EQ(miner->totals.sent, 5000000000 + 3999990000);
  EXPECT_EQ(miner->totals.txcount, 5u);
  // An address never seen has zero totals.
  EXPECT_TRUE(index_->Balance("nobody")->totals.empty());

  auto miner_utxos = index_->Unspent("miner", "", 100);
  ASSERT_TRUE(miner_utxos.ok());
  ASSERT_EQ(miner_utxos->utxos.size(), 2u);
  EXPECT_EQ(TxidText(miner_utxos->utxos[0].txid), T(2));
  EXPECT_EQ(miner_utxos->utxos[0].height, 2u);
  EXPECT_EQ(TxidText(miner_utxos->utxos[1].txid), T(5));
  EXPECT_EQ(miner_utxos->next, "");

  auto spent = index_->Output(T(3), 0);
  ASSERT_TRUE(spent.ok());
  EXPECT_EQ(spent->output.spent, (Spend{T(4), 0, 2}));
  auto spent_second_input = index_->Output(T(3), 1);
  EXPECT_EQ(spent_second_input->output.spent, (Spend{T(6), 1, 3}));
  auto unspent = index_->Output(T(6), 0);
  ASSERT_TRUE(unspent.ok());
  EXPECT_FALSE(unspent->output.spent);
  EXPECT_EQ(unspent->output.sat, 4988990000);
  EXPECT_TRUE(index_->Output(T(6), 2).IsNotFound());
  EXPECT_TRUE(index_->Output(T(99), 0).IsNotFound());
}

TEST_F(OutputsIndexTest, OutputsWithNoneOrSeveralAddressesCountForNoAddress) {
  index_ = OpenAt("idx");
  Apply(*index_, {{BlockTx{T(1),
                           {},
                           {Pay({"solo"}, 1, 0), Pay({}, 0, 1),  // a data carrier
                            Pay({"k1", "k2"}, 2, 2, true),       // bare multisig
                            Pay({"k1"}, 3, 3, true),             // 1-of-1 bare multisig
                            Pay({"k1", "k2"}, 4, 4)}}},          // several, whatever the type
                  {BlockTx{T(2), {{0, T(1), 1}, {1, T(1), 2}}, {Pay({"k2"}, 6, 0)}}}});
  EXPECT_EQ(index_->Balance("solo")->totals, (AddressTotals{100000000, 0, 1, 1, 0}));
  EXPECT_TRUE(index_->Balance("k1")->totals.empty());
  // Spending uncredited outputs touches no address but the new owner.
  EXPECT_EQ(index_->Balance("k2")->totals, (AddressTotals{600000000, 0, 1, 1, 0}));
  EXPECT_TRUE(index_->Unspent("k1", "", 10)->utxos.empty());
  // Their spends are known all the same.
  EXPECT_EQ(index_->Output(T(1), 2)->output.spent, (Spend{T(2), 1, 2}));
  EXPECT_EQ(index_->Output(T(1), 3)->output.owner, "");
  EXPECT_FALSE(index_->Output(T(1), 4)->output.spent);
}

TEST_F(OutputsIndexTest, UndoneBlocksLeaveWhatAFreshBuildLeaves) {
  const Blocks chain = Chain();
  index_ = OpenAt("idx");
  Apply(*index_, chain);
  // Undo down to block 1: block 2 created outputs spent within it and by
  // block 3, and spent block 1's coinbase.
  ASSERT_TRUE(index_->UndoBlock(3).ok());
  EXPECT_EQ(*index_->Dump(), Fresh({chain[0], chain[1]}));
  ASSERT_TRUE(index_->UndoBlock(2).ok());
  EXPECT_EQ(*index_->Dump(), Fresh({chain[0]}));
  EXPECT_EQ(index_->tip().height, 1u);
  EXPECT_EQ(index_->tip().hash, H(1));
  EXPECT_FALSE(index_->Output(T(1), 0)->output.spent);
  EXPECT_TRUE(index_->Balance("alice")->totals.empty());

  // Another branch from height 2 on spends the coinbase differently.
  const Blocks branch = {
      {Coinbase(7, "dave", 50), BlockTx{T(8), {{0, T(1), 0}}, {Pay({"dave"}, 49, 0)}}}};
  Apply(*index_, branch, 1);
  auto fresh = OpenAt("fresh_branch");
  Apply(*fresh, {chain[0]});
  Apply(*fresh, branch, 1);
  EXPECT_EQ(*index_->Dump(), *fresh->Dump());

  // Down to nothing: the store is empty again.
  ASSERT_TRUE(index_->UndoBlock(2).ok());
  ASSERT_TRUE(index_->UndoBlock(1).ok());
  EXPECT_TRUE(index_->Dump()->empty());
  EXPECT_EQ(index_->tip().height, 0u);
}

TEST_F(OutputsIndexTest, RefusedBlocksWriteNothing) {
  index_ = OpenAt("idx");
  Apply(*index_, {Chain()[0]});
  const auto before = *index_->Dump();
  struct Case {
    const char* what;
    uint64_t height;
    std::vector<BlockTx> txs;
  };
  const std::vector<Case> cases = {
      {"a gap", 3, {Coinbase(9, "x", 1)}},
      {"the tip again", 1, {Coinbase(9, "x", 1)}},
      {"an unknown output", 2, {Coinbase(9, "x", 1), BlockTx{T(10), {{0, T(77), 0}}, {}}}},
      {"an output twice",
       2,
       {BlockTx{T(10), {{0, T(1), 0}}, {Pay({"x"}, 1, 0)}},
        BlockTx{T(11), {{0, T(1), 0}}, {Pay({"y"}, 1, 0)}}}},
      {"a negative amount", 2, {BlockTx{T(10), {}, {Pay({"x"}, -1, 0)}}}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(index_->ApplyBlock(c.height, H(c.height), c.txs).ok()) << c.what;
    EXPECT_EQ(*index_->Dump(), before) << c.what;
    EXPECT_EQ(index_->tip().height, 1u);
  }
  EXPECT_FALSE(index_->UndoBlock(2).ok());
}

// Blocks large enough that their reads are shared out between the reading
// threads leave the store a single thread leaves, and are refused alike.
TEST_F(OutputsIndexTest, ReadingThreadsLeaveWhatOneThreadLeaves) {
  // Block 1: 400 coinbase-like payments to 40 addresses. Block 2 spends
  // each of them (some twice in a row within the block: its own change).
  Blocks chain(2);
  for (int i = 0; i < 400; ++i)
    chain[0].push_back(BlockTx{T(i + 1), {}, {Pay({fmt::format("a{}", i % 40)}, 1 + i, 0)}});
  for (int i = 0; i < 400; ++i) {
    BlockTx tx{T(1000 + i), {{0, T(i + 1), 0}}, {Pay({fmt::format("a{}", (i * 7) % 40)}, 1, 0)}};
    if (i % 3 == 0 && i > 0) tx.inputs.push_back({1, T(1000 + i - 1), 0});
    chain[1].push_back(std::move(tx));
  }
  // Inputs that spend the change of the previous one skip their own output.
  for (int i = 0; i < 400; ++i) {
    if (i % 3 == 2) chain[1][i].outputs.push_back(Pay({"change"}, 0.5, 1));
  }
  for (int i = 3; i < 400; i += 3) chain[1][i].inputs.back().vout = 1;

  const auto one = Fresh(chain);
  auto shared = OpenAt("shared", nullptr, 4);
  Apply(*shared, chain);
  EXPECT_EQ(*shared->Dump(), one);
  EXPECT_EQ(shared->Balance("change")->totals.spent, 133u);

  // Refused after the reads: an unknown output and a double spend among
  // hundreds read ahead; an output of a later transaction of the block.
  auto refused = OpenAt("refused", nullptr, 4);
  Apply(*refused, {chain[0]});
  const auto before = *refused->Dump();
  for (auto change : {0, 1, 2}) {
    std::vector<BlockTx> txs = chain[1];
    if (change == 0) txs[200].inputs[0].txid = T(777777);
    if (change == 1) txs[300].inputs[0] = txs[100].inputs[0];
    if (change == 2) std::swap(txs[5], txs[6]);  // T(1006) spends T(1005):1 first
    EXPECT_FALSE(refused->ApplyBlock(2, H(2), txs).ok()) << change;
    EXPECT_EQ(*refused->Dump(), before) << change;
  }
}

TEST_F(OutputsIndexTest, AnOwnerFoundOnlyInThePassGetsItsTotals) {
  // Block 2 spends T(1):0 of block 1 before a transaction of the same txid
  // (a duplicate, as two coinbases once were) pays dave: the spent output
  // is not read ahead, so alice's totals are read only after the pass.
  const Blocks chain = {
      {Coinbase(1, "alice", 5)},
      {BlockTx{T(2), {{0, T(1), 0}}, {Pay({"bob"}, 5, 0)}}, Coinbase(1, "dave", 7)},
  };
  for (size_t threads : {0, 4}) {
    auto index = OpenAt(fmt::format("threads{}", threads), nullptr, threads);
    Apply(*index, chain);
    const AddressTotals alice = index->Balance("alice")->totals;
    EXPECT_EQ(alice, (AddressTotals{500000000, 500000000, 2, 1, 1})) << threads;
    EXPECT_EQ(index->Balance("dave")->totals, (AddressTotals{700000000, 0, 1, 1, 0})) << threads;
    EXPECT_EQ(index->Output(T(1), 0)->output.owner, "dave") << threads;
  }
}

TEST_F(OutputsIndexTest, UnspentPages) {
  index_ = OpenAt("idx");
  // Five outputs of "p": two at height 1 (txids 3 and 2), three at height 2
  // (n 0 and 1 of one txid, then n 256 of another).
  std::vector<TxOutput> many;
  for (uint32_t n = 0; n < 257; ++n) many.push_back(Pay({n < 2 || n == 256 ? "p" : "q"}, 1, n));
  Apply(*index_, {{BlockTx{T(3), {}, {Pay({"p"}, 1, 0)}}, BlockTx{T(2), {}, {Pay({"p"}, 2, 0)}}},
                  {BlockTx{T(4), {}, many}}});
  std::vector<std::string> seen;
  std::string after;
  for (int page = 0; page < 10; ++page) {
    auto got = index_->Unspent("p", after, 2);
    ASSERT_TRUE(got.ok()) << got.error();
    for (const auto& u : got->utxos)
      seen.push_back(fmt::format("{}/{}/{}", u.height, TxidText(u.txid).substr(60), u.n));
    if (got->next.empty()) break;
    after = got->next;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1/0002/0", "1/0003/0", "2/0004/0", "2/0004/1",
                                            "2/0004/256"}));
  // A full last page says no more; a cursor past the end gives an empty page.
  auto exact = index_->Unspent("p", "", 5);
  EXPECT_EQ(exact->utxos.size(), 5u);
  EXPECT_EQ(exact->next, "");
  EXPECT_TRUE(index_->Unspent("p", "9:" + T(0) + ":0", 5)->utxos.empty());
  for (const char* bad : {"x", "1:2", ":", "a:b:c", "1:t:-1", "1:t:4294967296"})
    EXPECT_FALSE(index_->Unspent("p", bad, 5).ok()) << bad;
  // A cursor whose txid is some other text stands where that text sorts
  // among the txids' texts, its n as 4 bytes after it.
  struct Cursor {
    std::string after;
    const char* first;
  };
  for (const Cursor& c : {Cursor{"1:zz:0", "2/0004/0"}, Cursor{"2:0:7", "2/0004/0"},
                          Cursor{"1:" + T(2).substr(0, 63) + ":5", "1/0002/0"},
                          Cursor{"1:" + std::string(63, '0') + "A:0", "2/0004/0"},
                          Cursor{"1:" + T(2) + "x:0", "1/0003/0"}}) {
    auto got = index_->Unspent("p", c.after, 1);
    ASSERT_TRUE(got.ok() && got->utxos.size() == 1) << c.after;
    const auto& u = got->utxos[0];
    EXPECT_EQ(fmt::format("{}/{}/{}", u.height, TxidText(u.txid).substr(60), u.n), c.first)
        << c.after;
  }
}

// Readers during writes see whole blocks: block h pays "p" h satoshis in one
// output, so a reply at height h has received h(h+1)/2 and h unspent outputs.
TEST_F(OutputsIndexTest, ReadsDuringWritesMatchTheirHeight) {
  index_ = OpenAt("idx");
  constexpr uint64_t kBlocks = 300;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::string> wrong;
  std::thread reader([&] {
    while (!done) {
      auto b = index_->Balance("p");
      auto u = index_->Unspent("p", "", 1000);
      if (!b.ok() || !u.ok()) continue;
      const uint64_t h = b->height;
      if (b->totals.received != static_cast<int64_t>(h * (h + 1) / 2) ||
          u->utxos.size() != u->height)
        wrong.push_back(fmt::format("height {}: received {}", h, b->totals.received));
      ++reads;
    }
  });
  while (reads == 0) std::this_thread::yield();  // the reader runs
  bool applied = true;
  for (uint64_t h = 1; h <= kBlocks && applied; ++h) {
    applied = index_
                  ->ApplyBlock(h, H(h),
                               {BlockTx{T(static_cast<int>(h)),
                                        {},
                                        {Pay({"p"}, static_cast<double>(h) / 1e8, 0)}}})
                  .ok();
  }
  done = true;
  reader.join();
  EXPECT_TRUE(applied);
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

// A write cut short, as by a full disk or a stop in the middle of it: the
// reopened index holds the blocks before it, and applying the block again
// gives what a fresh build gives.
// Blocks prepared while the ones before them wait to be written read what
// those give (block 2 spends block 1's outputs, block 3 block 2's), and
// readers see only what is written. A failed write drops the blocks
// prepared on it.
TEST_F(OutputsIndexTest, PreparedBlocksReadTheOnesBeforeThemAndFailWithThem) {
  const Blocks chain = Chain();
  store::testing::FailingEnv env;
  index_ = OpenAt("idx", &env);
  auto b1 = index_->Prepare(1, H(1), chain[0]);
  ASSERT_TRUE(b1.ok()) << b1.error();
  auto b2 = index_->Prepare(2, H(2), chain[1]);
  ASSERT_TRUE(b2.ok()) << b2.error();
  auto b3 = index_->Prepare(3, H(3), chain[2]);
  ASSERT_TRUE(b3.ok()) << b3.error();
  EXPECT_EQ(index_->next_height(), 4u);
  EXPECT_FALSE(index_->Prepare(3, H(3), chain[2]).ok());  // not the next one
  EXPECT_FALSE(index_->Commit(**b2).ok());                // not in order
  EXPECT_EQ(index_->tip().height, 0u);
  EXPECT_TRUE(index_->Balance("alice")->totals.empty());
  EXPECT_FALSE(index_->UndoBlock(1).ok());  // blocks wait to be written
  // One write takes the three waiting blocks, as their net change (block 3
  // spends outputs that block 2 adds); the commits of the two after it have
  // nothing left to do.
  ASSERT_TRUE(index_->Commit(**b1).ok());
  EXPECT_EQ(index_->tip().height, 3u);
  ASSERT_TRUE(index_->Commit(**b2).ok() && index_->Commit(**b3).ok());
  EXPECT_EQ(*index_->Dump(), Fresh(chain));

  // Block 4 fails to be written: block 5, prepared on it, fails as well, and
  // the index goes on from block 3 once the disk is back.
  const Blocks more = {{Coinbase(20, "z", 1)},
                       {BlockTx{T(21), {{0, T(20), 0}}, {Pay({"y"}, 1, 0)}}}};
  auto b4 = index_->Prepare(4, H(4), more[0]);
  auto b5 = index_->Prepare(5, H(5), more[1]);
  ASSERT_TRUE(b4.ok() && b5.ok());
  env.FailFrom(Stored(T(20)));
  EXPECT_FALSE(index_->Commit(**b4).ok());
  env.Heal();
  EXPECT_FALSE(index_->Commit(**b5).ok());
  EXPECT_EQ(index_->next_height(), 4u);
  Apply(*index_, more);
  Blocks all = chain;
  all.insert(all.end(), more.begin(), more.end());
  EXPECT_EQ(*index_->Dump(), Fresh(all));
  index_.reset();  // before the file system it uses
}

// Reads made ahead take what the blocks prepared after them changed, whether
// those are written by then or not; reads older than the blocks kept, or
// than an undo, are made again.
TEST_F(OutputsIndexTest, ReadsMadeAheadTakeWhatLaterBlocksChanged) {
  const Blocks chain = Chain();
  for (size_t threads : {0, 4}) {
    auto index = OpenAt(fmt::format("ahead{}", threads), nullptr, threads);
    // Blocks 2 and 3 are read for before block 1 is prepared; block 1 is
    // written before block 2 is prepared, block 2 is not before block 3.
    auto r2 = index->ReadAhead(chain[1]);
    auto r3 = index->ReadAhead(chain[2]);
    auto b1 = index->Prepare(1, H(1), chain[0]);
    ASSERT_TRUE(b1.ok()) << b1.error();
    ASSERT_TRUE(index->Commit(**b1).ok());
    auto b2 = index->Prepare(2, H(2), chain[1], std::move(r2));
    ASSERT_TRUE(b2.ok()) << b2.error();
    auto b3 = index->Prepare(3, H(3), chain[2], std::move(r3));
    ASSERT_TRUE(b3.ok()) << b3.error();
    ASSERT_TRUE(index->Commit(**b2).ok());
    ASSERT_TRUE(index->Commit(**b3).ok());
    EXPECT_EQ(*index->Dump(), Fresh(chain)) << threads;

    // Block 3 is read for on block 2, which is then replaced by one that
    // pays alice and the miner other amounts.
    ASSERT_TRUE(index->UndoBlock(3).ok());
    auto stale = index->ReadAhead(chain[2]);
    ASSERT_TRUE(index->UndoBlock(2).ok());
    Blocks other = chain;
    other[1][1].outputs = {Pay({"alice"}, 20, 0), Pay({"miner"}, 29.9999, 1)};
    other[1][2].outputs = {Pay({"bob"}, 0.1, 0), Pay({"alice"}, 19.89, 1)};
    ASSERT_TRUE(index->ApplyBlock(2, H(2), other[1]).ok());
    auto b3again = index->Prepare(3, H(3), other[2], std::move(stale));
    ASSERT_TRUE(b3again.ok()) << b3again.error();
    ASSERT_TRUE(index->Commit(**b3again).ok());
    EXPECT_EQ(*index->Dump(), Fresh(other)) << threads;
  }

  // Block 12 spends block 1's coinbase and block 11's, read for before any
  // block is prepared: more blocks than are kept come between.
  Blocks long_chain;
  for (int h = 1; h <= 11; ++h) long_chain.push_back({Coinbase(h, fmt::format("m{}", h), 1)});
  long_chain.push_back({BlockTx{T(100), {{0, T(1), 0}, {1, T(11), 0}}, {Pay({"m1"}, 2, 0)}}});
  auto index = OpenAt("long");
  auto early = index->ReadAhead(long_chain[11]);
  Apply(*index, Blocks(long_chain.begin(), long_chain.end() - 1));
  auto b12 = index->Prepare(12, H(12), long_chain[11], std::move(early));
  ASSERT_TRUE(b12.ok()) << b12.error();
  ASSERT_TRUE(index->Commit(**b12).ok());
  EXPECT_EQ(*index->Dump(), Fresh(long_chain));
}

TEST_F(OutputsIndexTest, AnInterruptedWriteLeavesTheBlocksBeforeIt) {
  const Blocks chain = Chain();
  store::testing::FailingEnv env;
  index_ = OpenAt("idx", &env);
  Apply(*index_, {chain[0], chain[1]});
  const auto before = *index_->Dump();
  env.FailFrom(Stored(T(6)));  // block 3's batch holds T(6)'s outputs
  EXPECT_FALSE(index_->ApplyBlock(3, H(3), chain[2]).ok());
  env.Heal();
  // In this process: the next write reopens the store first.
  EXPECT_FALSE(index_->UndoBlock(3).ok());
  EXPECT_EQ(index_->tip().height, 2u);
  EXPECT_EQ(*index_->Dump(), before);
  Apply(*index_, {chain[2]});
  EXPECT_EQ(*index_->Dump(), Fresh(chain));

  // After a restart: the same.
  index_.reset();
  index_ = OpenAt("idx", &env);
  env.FailFrom(Stored(T(20)));
  EXPECT_FALSE(index_->ApplyBlock(4, H(4), {Coinbase(20, "z", 1)}).ok());
  index_.reset();
  env.Heal();
  index_ = OpenAt("idx", &env);
  EXPECT_EQ(index_->tip().height, 3u);
  EXPECT_EQ(*index_->Dump(), Fresh(chain));
  index_.reset();  // before the file system it uses
}

// A store of another format than this build's (an earlier build's has no
// format record) is discarded when opened, and then builds what a fresh one
// builds; a store of this build's format is kept.
TEST_F(OutputsIndexTest, AStoreOfAnotherFormatIsDiscarded) {
  const Blocks chain = Chain();
  const auto fresh = Fresh(chain);
  struct Case {
    const char* what;
    std::optional<std::string> version;
  };
  for (const Case& c :
       {Case{"earlier", std::nullopt}, Case{"later", EncodeVersion(kFormatVersion + 1)},
        Case{"damaged", std::string("\x80")}}) {
    {
      store::IndexStore old;
      ASSERT_TRUE(old.Open((base_ / c.what).string()).ok());
      store::IndexStore::Batch batch = old.NewBatch();
      batch.Set(kTipKey, Tip{3, H(3)}.Encode());
      batch.Set("o" + T(1) + std::string(4, '\0'), "an output of the old form");
      if (c.version) batch.Set(kVersionKey, *c.version);
      ASSERT_TRUE(batch.Write().ok());
    }
    ::testing::internal::CaptureStdout();
    auto index = OpenAt(c.what);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("discarded, rebuilt from the node"), std::string::npos)
        << c.what << ": " << printed;
    EXPECT_EQ(index->tip().height, 0u) << c.what;
    EXPECT_TRUE(index->Dump()->empty()) << c.what;
    Apply(*index, chain);
    EXPECT_EQ(*index->Dump(), fresh) << c.what;
    index.reset();
    ::testing::internal::CaptureStdout();
    index = OpenAt(c.what);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.what;
    EXPECT_EQ(index->tip().height, 3u) << c.what;
  }
}

}  // namespace
}  // namespace txg::outputs
