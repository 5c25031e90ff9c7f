// A chain and a mempool served by a fake node, and a fixture that mirrors
// the chain and follows the mempool, for the view and query tests.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mempool/view.h"
#include "store/records.h"
#include "testing/test_chain.h"

namespace txg::testing {

using Reply = rpc::FakeNode::Reply;

class MempoolTest : public MirrorTest {
 public:
  void SetUp() override {
    MirrorTest::SetUp();
    Genesis();
    // Block 2 pays "alice" (mirrored once the node's best block is 3).
    chain_.blocks.push_back(
        {TestTx{TestChain::Txid(2), {TestInput{}}, {TestOutput{"50.00000000", Addr({"alice"})}}}});
    chain_.blocks.push_back(
        {TestTx{TestChain::Txid(3), {TestInput{}}, {TestOutput{"50.00000000", Addr({"m"})}}}});
    fake_.On("getrawmempool", [this](const json::Value&) {
      std::lock_guard lock(mutex_);
      if (mempool_fault_) return Reply::Error(-28, "Loading block index...");
      std::string list;
      // The node lists children before their parents here, so that the view
      // has to order them itself.
      for (auto it = mempool_.rbegin(); it != mempool_.rend(); ++it)
        list += (list.empty() ? "\"" : ",\"") + it->txid + "\"";
      return Reply::Result("[" + list + "]");
    });
    fake_.On("getrawtransaction", [this](const json::Value& params) {
      const std::string txid = params.array().at(0).text();
      std::lock_guard lock(mutex_);
      if (unfetchable_.count(txid) != 0)
        return Reply::Error(-5, "No such mempool or blockchain transaction.");
      for (const TestTx& t : mempool_) {
        if (t.txid == txid) return Reply::Result(chain_.TxJson(t, 0, /*in_block=*/true));
      }
      uint64_t h = 0;
      if (const TestTx* t = chain_.FindTx(txid, &h)) return Reply::Result(chain_.TxJson(*t, h));
      return Reply::Error(-5, "No such mempool or blockchain transaction.");
    });
    view_client_ = std::make_unique<rpc::Client>(client_->settings());
    view_node_ = std::make_unique<node::NodeApi>(*view_client_, node::RecordShape{},
                                                 [](std::string_view) {});
  }
  void TearDown() override {
    view_.reset();
    MirrorTest::TearDown();
  }

  mempool::View& view(size_t max_bytes = size_t{300} << 20) {
    if (!view_) {
      mempool::Options options;
      options.max_bytes = max_bytes;
      view_ = std::make_unique<mempool::View>(*view_node_, *view_client_, *index_, options);
    }
    return *view_;
  }
  // Alice pays bob, bob pays carol, carol pays dave: each spends the one
  // before, none is mined.
  void ChainOfThree() {
    std::lock_guard lock(mutex_);
    mempool_.push_back(TestTx{TestChain::Txid(10),
                              {TestInput{TestChain::Txid(2), 0}},
                              {TestOutput{"49.90000000", Addr({"bob"})}}});
    mempool_.push_back(TestTx{TestChain::Txid(11),
                              {TestInput{TestChain::Txid(10), 0}},
                              {TestOutput{"49.80000000", Addr({"carol"})}}});
    mempool_.push_back(TestTx{TestChain::Txid(12),
                              {TestInput{TestChain::Txid(11), 0}},
                              {TestOutput{"49.70000000", Addr({"dave"})}}});
  }
  // Mines the mempool into a new best block.
  void Mine() {
    std::lock_guard lock(mutex_);
    std::vector<TestTx> block{TestTx{TestChain::Txid(100 + static_cast<int>(chain_.blocks.size())),
                                     {TestInput{}},
                                     {TestOutput{"50.00000000", Addr({"m"})}}}};
    for (TestTx& t : mempool_) block.push_back(std::move(t));
    mempool_.clear();
    chain_.blocks.push_back(std::move(block));
  }
  uint64_t Mirrored() { return *store::ReadHeightRecord(*index_)->height; }
  // The txids of the "getrawtransaction" calls since the last call of this.
  std::multiset<std::string> Fetched() {
    std::multiset<std::string> txids;
    const auto requests = fake_.requests();
    for (size_t i = seen_requests_; i < requests.size(); ++i) {
      if (requests[i].rpc_method == "getrawtransaction")
        txids.insert(requests[i].params.array().at(0).text());
    }
    seen_requests_ = requests.size();
    return txids;
  }

  std::mutex mutex_;
  std::vector<TestTx> mempool_;  // in arrival order
  bool mempool_fault_ = false;
  std::set<std::string> unfetchable_;  // listed, but "getrawtransaction" answers an error
  std::unique_ptr<rpc::Client> view_client_;
  std::unique_ptr<node::NodeApi> view_node_;
  std::unique_ptr<mempool::View> view_;
  size_t seen_requests_ = 0;
};

}  // namespace txg::testing
