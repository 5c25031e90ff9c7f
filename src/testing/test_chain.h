// A small chain served by a fake node, and a fixture that mirrors it into a
// temporary index, for the collector and query tests. Fixtures under
// testing/ serve the tests of several components and may use any of them;
// no library includes them.
#pragma once

#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "collector/collector.h"
#include "rpc/fake_node.h"
#include "store/keys.h"

namespace txg::testing {

struct TestOutput {
  std::string value;  // as the node writes it, e.g. "0.10000000"
  std::optional<std::vector<std::string>> addresses;
  std::string asm_text = "OP_DUP OP_HASH160 ab OP_EQUALVERIFY OP_CHECKSIG";
  std::string type = "pubkeyhash";  // the script's type as the node names it
};

struct TestInput {
  std::string txid;  // empty for a coinbase input
  uint64_t vout = 0;
};

struct TestTx {
  std::string txid;
  std::vector<TestInput> vin;
  std::vector<TestOutput> vout;
};

// Heights 0..n-1; block h holds its transactions in order. The node's
// block count is n-1.
class TestChain {
 public:
  std::vector<std::vector<TestTx>> blocks;
  // Txids for which the node answers "getrawtransaction" with an error
  // object, and those for which it drops the connection. Changed and read
  // under faults_mutex: a dropped connection sends the client nothing, so
  // nothing else orders the node thread's look-up before the test's next
  // change.
  void Refuse(const std::string& txid) {
    std::lock_guard lock(faults_mutex);
    refused[txid] = true;
  }
  void Drop(const std::string& txid) {
    std::lock_guard lock(faults_mutex);
    dropped[txid] = true;
  }
  void Heal() {
    std::lock_guard lock(faults_mutex);
    refused.clear();
    dropped.clear();
  }
  // Whether "getblock" serves verbosity 2 (transaction objects).
  bool verbose_blocks = true;
  // Replies given once, in order, instead of the chain's, by method.
  std::map<std::string, std::deque<rpc::FakeNode::Reply>> faults;
  std::mutex faults_mutex;

  std::optional<rpc::FakeNode::Reply> Fault(const std::string& method) {
    std::lock_guard lock(faults_mutex);
    auto it = faults.find(method);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    rpc::FakeNode::Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }

  static std::string Hash(uint64_t height) { return fmt::format("{:064x}", height + 0xb10c); }
  // Blocks from `branch_from` up belong to branch number `branch`: another
  // hash at the same height, as after a reorganisation.
  uint64_t branch = 0;
  uint64_t branch_from = UINT64_MAX;
  std::string BlockHash(uint64_t height) const {
    return height >= branch_from ? fmt::format("{:064x}", height + 0xb10c + (branch << 40))
                                 : Hash(height);
  }
  // Hash replies given once, in order, instead of the chain's, by height.
  std::map<uint64_t, std::deque<rpc::FakeNode::Reply>> hash_faults;
  std::optional<rpc::FakeNode::Reply> HashFault(uint64_t height) {
    std::lock_guard lock(faults_mutex);
    auto it = hash_faults.find(height);
    if (it == hash_faults.end() || it->second.empty()) return std::nullopt;
    rpc::FakeNode::Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  // Blocks of replaced branches, by hash: the node still has them, outside
  // its best chain (confirmations -1).
  std::map<std::string, uint64_t> stale;
  // Replaces the blocks from `height` up with `replacement`, on a new branch.
  void Reorganise(uint64_t height, std::vector<std::vector<TestTx>> replacement) {
    for (uint64_t h = height; h < blocks.size(); ++h) stale[BlockHash(h)] = h;
    blocks.resize(height);
    for (auto& b : replacement) blocks.push_back(std::move(b));
    ++branch;
    branch_from = height;
  }
  static std::string Txid(int n) { return fmt::format("{:064x}", n * 7919 + 17); }

  std::string BlockJson(uint64_t h, bool with_objects = false) const {
    std::string tx;
    for (const auto& t : blocks[h]) {
      tx += (tx.empty() ? "" : ",") +
            (with_objects ? TxJson(t, h, /*in_block=*/true) : "\"" + t.txid + "\"");
    }
    std::string next =
        h + 1 < blocks.size() ? fmt::format(",\"nextblockhash\":\"{}\"", BlockHash(h + 1)) : "";
    std::string prev = h > 0 ? fmt::format(",\"previousblockhash\":\"{}\"", BlockHash(h - 1)) : "";
    return fmt::format(
        "{{\"hash\":\"{}\",\"confirmations\":{},\"strippedsize\":200,\"size\":{},\"weight\":800,"
        "\"height\":{},"
        "\"version\":536870912,\"versionHex\":\"20000000\",\"merkleroot\":\"{:064x}\",\"tx\":[{}],"
        "\"time\":{},\"mediantime\":{},\"nonce\":{},\"bits\":\"207fffff\",\"difficulty\":4."
        "656542373906925e-10,"
        "\"chainwork\":\"{:064x}\"{}{}}}",
        BlockHash(h), blocks.size() - h, 250 + h, h, h * 3, tx, 1600000000 + h * 600,
        1600000000 + h * 600 - 300, h + 1, h * 2 + 2, prev, next);
  }

  const TestTx* FindTx(const std::string& txid, uint64_t* height) const {
    for (uint64_t h = 0; h < blocks.size(); ++h) {
      for (const auto& t : blocks[h]) {
        if (t.txid == txid) {
          *height = h;
          return &t;
        }
      }
    }
    return nullptr;
  }

  // A transaction as "getrawtransaction" gives it, or inside a verbose block
  // (without the block's hash, confirmations and time).
  std::string TxJson(const TestTx& t, uint64_t h, bool in_block = false) const {
    std::string vin;
    for (const auto& in : t.vin) {
      if (!vin.empty()) vin += ",";
      if (in.txid.empty()) {
        vin += "{\"coinbase\":\"03a0bb0d\",\"sequence\":4294967295}";
      } else {
        vin += fmt::format(
            "{{\"txid\":\"{}\",\"vout\":{},\"scriptSig\":{{\"asm\":\"sig{}\",\"hex\":\"00\"}},"
            "\"sequence\":4294967294}}",
            in.txid, in.vout, in.vout);
      }
    }
    std::string vout;
    for (size_t n = 0; n < t.vout.size(); ++n) {
      const auto& o = t.vout[n];
      std::string addresses;
      if (o.addresses) {
        addresses = ",\"addresses\":[";
        for (size_t i = 0; i < o.addresses->size(); ++i)
          addresses += (i ? ",\"" : "\"") + (*o.addresses)[i] + "\"";
        addresses += "]";
      }
      vout += fmt::format(
          "{}{{\"value\":{},\"n\":{},\"scriptPubKey\":{{\"asm\":\"{}\",\"hex\":\"76a9\","
          "\"type\":\"{}\"{}}}}}",
          n ? "," : "", o.value, n, o.asm_text, o.type, addresses);
    }
    std::string placed =
        in_block ? ""
                 : fmt::format(
                       ",\"blockhash\":\"{}\",\"confirmations\":{},\"time\":{},"
                       "\"blocktime\":{}",
                       BlockHash(h), blocks.size() - h, 1600000000 + h * 600, 1600000000 + h * 600);
    return fmt::format(
        "{{\"txid\":\"{}\",\"hash\":\"{}\",\"version\":2,\"size\":{},\"vsize\":{},\"locktime\":0,"
        "\"vin\":[{}],\"vout\":[{}],\"hex\":\"0200\"{}}}",
        t.txid, t.txid, 100 + t.vout.size(), 90 + t.vout.size(), vin, vout, placed);
  }

  // Serves getblockcount, getblockhash, getblock and getrawtransaction.
  void Serve(rpc::FakeNode& node) {
    using Reply = rpc::FakeNode::Reply;
    // The count is the tip's height, which a pass does not mirror yet.
    node.On("getblockcount", [this](const json::Value&) {
      return Reply::Result(std::to_string(blocks.size() - 1));
    });
    node.On("getblockhash", [this](const json::Value& params) {
      uint64_t h = params.array().at(0).AsUint64().value_or(0);
      if (auto fault = HashFault(h)) return *fault;
      if (h >= blocks.size()) return Reply::Error(-8, "Block height out of range");
      return Reply::Result("\"" + BlockHash(h) + "\"");
    });
    node.On("getblock", [this](const json::Value& params) {
      const std::string hash = params.array().at(0).text();
      const bool verbose = params.array().size() > 1 && params.array()[1].AsUint64() == 2u;
      if (auto fault = Fault("getblock")) return *fault;
      if (verbose && !verbose_blocks)
        return Reply::Error(-1, "JSON value is not a boolean as expected");
      for (uint64_t h = 0; h < blocks.size(); ++h) {
        if (BlockHash(h) == hash) return Reply::Result(BlockJson(h, verbose));
      }
      if (auto it = stale.find(hash); it != stale.end()) {
        return Reply::Result(fmt::format(
            "{{\"hash\":\"{}\",\"confirmations\":-1,\"height\":{},\"tx\":[]}}", hash, it->second));
      }
      return Reply::Error(-5, "Block not found");
    });
    node.On("getrawtransaction", [this](const json::Value& params) {
      const std::string txid = params.array().at(0).text();
      uint64_t h = 0;
      const TestTx* t = FindTx(txid, &h);
      if (auto fault = Fault("getrawtransaction")) return *fault;
      bool drop = false, refuse = false;
      {
        std::lock_guard lock(faults_mutex);
        drop = dropped.count(txid) != 0;
        refuse = refused.count(txid) != 0;
      }
      if (drop) return Reply::HangUp();
      if (t == nullptr || refuse) {
        return Reply::Error(
            -5,
            "No such mempool or blockchain transaction. Use gettransaction for wallet "
            "transactions.");
      }
      return Reply::Result(TxJson(*t, h));
    });
  }

 private:
  std::map<std::string, bool> refused;  // guarded by faults_mutex
  std::map<std::string, bool> dropped;  // guarded by faults_mutex
};

inline std::vector<std::string> Addr(std::initializer_list<std::string> a) {
  return a;
}

// Appends blocks 2..5, a chain of payments each spending the one before,
// to a0, a1 and a2 in turn, each with an output without addresses; then an
// empty block 6. Block 1's coinbase pays "miner".
inline void AddPaymentChain(TestChain& chain) {
  std::string prev = TestChain::Txid(1);
  for (int b = 0; b < 4; ++b) {
    std::vector<TestTx> block;
    for (int i = 0; i < 6; ++i) {
      std::string txid = TestChain::Txid(100 + b * 10 + i);
      block.push_back(TestTx{txid,
                             {TestInput{prev, 0}},
                             {TestOutput{fmt::format("{}.25000000", 40 - b * 6 - i),
                                         Addr({fmt::format("a{}", i % 3)})},
                              TestOutput{"0.00000000", std::nullopt, "OP_RETURN 00"}}});
      prev = txid;
    }
    chain.blocks.push_back(block);
  }
  chain.blocks.push_back({});
}

inline collector::SyncConsoleTexts TestConsole() {
  collector::SyncConsoleTexts t;
  t.db_get_label = "bitcoindb.Get :";
  t.vout_not_found_line = "GetTransactionVoutFromBitcoindb fail txid : vin.Txid :";
  return t;
}

class MirrorTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mirror_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    OpenIndex();
    chain_.Serve(fake_);
    rpc::Settings settings;
    settings.host = fake_.host();
    settings.port = fake_.port();
    client_ = std::make_unique<rpc::Client>(settings);
    node_ = std::make_unique<node::NodeApi>(*client_, node::RecordShape{});
  }
  void OpenIndex() {
    index_ = std::make_unique<store::IndexStore>();
    ASSERT_TRUE(index_->Open(dir_.string()).ok());
  }
  // Drops the collector and the index, and opens an empty index in its place.
  void DestroyAndReopen() {
    collector_.reset();
    index_.reset();
    std::filesystem::remove_all(dir_);
    OpenIndex();
  }
  void TearDown() override {
    collector_.reset();
    std::filesystem::remove_all(dir_);
  }

  collector::Collector& collector(size_t parse_threads = 4,
                                  collector::FetchMode mode = collector::FetchMode::kTransaction,
                                  size_t blocks_ahead = 1) {
    if (!collector_) {
      collector::Options options;
      options.console = TestConsole();
      options.parse_threads = parse_threads;
      options.fetch_mode = mode;
      options.blocks_ahead = blocks_ahead;
      options.events = events_;
      collector_ = std::make_unique<collector::Collector>(*node_, *index_, options);
    }
    return *collector_;
  }

  std::string Get(std::string_view key) {
    auto v = index_->Get(key);
    return v.ok() ? *v : (v.IsNotFound() ? "<absent>" : "<error " + v.error() + ">");
  }

  // Every key and value of the index.
  std::map<std::string, std::string> Dump() {
    std::map<std::string, std::string> all;
    (void)index_->ScanPrefix("", [&](std::string_view k, std::string_view v) {
      all.emplace(std::string(k), std::string(v));
      return Status::Ok();
    });
    return all;
  }

  // Block 0 (never mirrored) and block 1 with a coinbase paying `miner`.
  void Genesis() {
    chain_.blocks.push_back(
        {TestTx{TestChain::Txid(0), {TestInput{}}, {TestOutput{"50.00000000", Addr({"g"})}}}});
    chain_.blocks.push_back(
        {TestTx{TestChain::Txid(1),
                {TestInput{}},
                {TestOutput{"50.00000000", Addr({"miner"})},
                 TestOutput{"0.00000000", std::nullopt, "OP_RETURN aa21a9ed"}}}});
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::IndexStore> index_;
  TestChain chain_;
  rpc::FakeNode fake_;
  std::unique_ptr<rpc::Client> client_;
  std::unique_ptr<node::NodeApi> node_;
  std::unique_ptr<collector::Collector> collector_;
  driver::ChainEventSink* events_ = nullptr;  // given to the next collector made
};

}  // namespace txg::testing
