// The queries that consult a mempool view: the mempool route and the
// "unconfirmed" forms of the transaction and address routes.
#include <gtest/gtest.h>

#include "query/outputs_queries.h"
#include "query/query.h"
#include "testing/test_mempool.h"

namespace txg::query {
namespace {

using testing::TestChain;

json::Value Request(std::string_view body) {
  return *json::Parse(body);
}
std::string Text(const QueryResult& r) {
  return r.ok() ? *r : r.error();
}

class UnconfirmedTest : public testing::MempoolTest {
 public:
  void SetUp() override {
    MempoolTest::SetUp();
    ASSERT_TRUE(collector().backupblockinfo().ok());  // blocks 1 and 2
    errors_ = DriverErrorTable();
    options_.coin_name = "LTC";
    queries_ = std::make_unique<Queries>(options_, errors_, *node_, *index_);
    queries_->SetMempool(&view());
    ChainOfThree();
    ASSERT_TRUE(view().Poll().ok());
  }
  std::string Tx(const std::string& txid, bool unconfirmed) {
    auto body = fmt::format("{{\"transcationid\":\"{}\"{}}}", txid,
                            unconfirmed ? ",\"unconfirmed\":true" : "");
    return Text(q().WantsMempool(Request(body)) ? q().QueryByTransIdUnconfirmed(Request(body))
                                                : q().QueryByTransId(Request(body)));
  }
  std::string Address(const std::string& body) {
    return Text(q().WantsMempool(Request(body)) ? q().QueryByAddressUnconfirmed(Request(body))
                                                : q().QueryByAddress(Request(body)));
  }
  Queries& q() { return *queries_; }
  // An empty outputs index beside the index, removed with the test's.
  outputs::OutputsIndex& OutputsIndexBeside() {
    outputs_dir_ = dir_.string() + "-outputs";
    std::filesystem::remove_all(outputs_dir_);
    outputs_index_ = std::make_unique<outputs::OutputsIndex>();
    EXPECT_TRUE(outputs_index_->Open(outputs_dir_, {}).ok());
    return *outputs_index_;
  }
  void TearDown() override {
    outputs_index_.reset();
    if (!outputs_dir_.empty()) std::filesystem::remove_all(outputs_dir_);
    MempoolTest::TearDown();
  }

  Options options_;
  ErrorTable errors_;
  std::unique_ptr<Queries> queries_;
  std::string outputs_dir_;
  std::unique_ptr<outputs::OutputsIndex> outputs_index_;
};

TEST_F(UnconfirmedTest, TransactionRepliesFromTheIndexFirstThenTheView) {
  const std::string bob = TestChain::Txid(10);
  // Without the member, or with anything but true, today's reply.
  for (const char* member : {"", ",\"unconfirmed\":false", ",\"unconfirmed\":1"}) {
    auto body = fmt::format("{{\"transcationid\":\"{}\"{}}}", bob, member);
    EXPECT_FALSE(q().WantsMempool(Request(body))) << member;
  }
  EXPECT_EQ(Tx(bob, false), "{\"errcode\":42,\"msg\":\"query trans by txid err\"}");
  const std::string mempool_reply = Tx(bob, true);
  EXPECT_EQ(mempool_reply,
            fmt::format("{{\"cointype\":\"LTC\",\"errcode\":0,\"trans\":{{\"blockheight\":0,"
                        "\"confirmations\":0,\"feevalue\":0.1,\"inputvalue\":50,\"outputvalue\":"
                        "49.9,\"size\":101,\"time\":0,\"txid\":\"{}\",\"vin\":[{{\"addresses\":["
                        "\"alice\"],\"asm\":\"sig0\",\"value\":50}}],\"vout\":[{{\"addresses\":["
                        "\"bob\"],\"asm\":\"OP_DUP OP_HASH160 ab OP_EQUALVERIFY OP_CHECKSIG\","
                        "\"n\":0,\"value\":49.9}}]}},\"unconfirmed\":true}}",
                        bob));
  // A mirrored transaction: the same reply either way.
  EXPECT_EQ(Tx(TestChain::Txid(2), true), Tx(TestChain::Txid(2), false));
  // Block 3 (the node's best) is held: its coinbase names its block.
  const std::string held = Tx(TestChain::Txid(3), true);
  EXPECT_NE(held.find("\"trans\":{\"blockhash\":\"" + TestChain::Hash(3) + "\",\"blockheight\":3,"),
            std::string::npos)
      << held;
  EXPECT_EQ(held.find("unconfirmed"), std::string::npos) << held;
  // Unknown to both: today's error.
  EXPECT_EQ(Tx(TestChain::Txid(77), true), Tx(TestChain::Txid(77), false));

  // Mined into block 4, then mirrored when block 5 comes: the index answers
  // with the record the view gave, but for its block and confirmations.
  Mine();
  ASSERT_TRUE(view().Poll().ok());
  const std::string in_block = Tx(bob, true);
  EXPECT_NE(in_block.find("\"blockhash\":\"" + TestChain::Hash(4) + "\",\"blockheight\":4,"),
            std::string::npos)
      << in_block;
  Mine();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  EXPECT_EQ(Tx(bob, true), Tx(bob, false));
  EXPECT_NE(Tx(bob, false).find("\"blockheight\":4,"), std::string::npos);
}

TEST_F(UnconfirmedTest, AddressReplyGainsItsUnconfirmedTxids) {
  const std::string plain = Address("{\"address\":\"alice\"}");
  EXPECT_EQ(plain, fmt::format("{{\"cointype\":\"LTC\",\"errcode\":0,\"txcount\":1,\"txids\":["
                               "\"{}\"]}}",
                               TestChain::Txid(2)));
  EXPECT_EQ(
      Address("{\"address\":\"alice\",\"unconfirmed\":true}"),
      plain.substr(0, plain.size() - 1) + ",\"unconfirmed\":[\"" + TestChain::Txid(10) + "\"]}");
  EXPECT_EQ(Address("{\"address\":\"carol\",\"unconfirmed\":true}"),
            fmt::format("{{\"cointype\":\"LTC\",\"errcode\":0,\"txcount\":0,\"txids\":[],"
                        "\"unconfirmed\":[\"{}\",\"{}\"]}}",
                        TestChain::Txid(11), TestChain::Txid(12)));
  // Paged: "next" and the page as before, the whole unconfirmed list after.
  const std::string page = Address("{\"address\":\"alice\",\"limit\":1,\"unconfirmed\":true}");
  EXPECT_EQ(page, Address("{\"address\":\"alice\",\"limit\":1}").substr(0, plain.size() - 1) +
                      ",\"unconfirmed\":[\"" + TestChain::Txid(10) + "\"]}");
  // Errors stay today's.
  EXPECT_EQ(Address("{\"unconfirmed\":true}"), Address("{}"));
}

TEST_F(UnconfirmedTest, MempoolRoutePagesInArrivalOrder) {
  const std::string a = TestChain::Txid(10), b = TestChain::Txid(11), c = TestChain::Txid(12);
  EXPECT_EQ(Text(q().QueryMempool(Request("{}"))),
            fmt::format("{{\"cointype\":\"LTC\",\"count\":3,\"errcode\":0,\"txids\":[\"{}\",\"{}"
                        "\",\"{}\"]}}",
                        a, b, c));
  EXPECT_EQ(Text(q().QueryMempool(Request("{\"limit\":2}"))),
            fmt::format("{{\"cointype\":\"LTC\",\"count\":2,\"errcode\":0,\"next\":\"{}\","
                        "\"txids\":[\"{}\",\"{}\"]}}",
                        b, a, b));
  EXPECT_EQ(
      Text(q().QueryMempool(Request(fmt::format("{{\"after\":\"{}\"}}", b)))),
      fmt::format("{{\"cointype\":\"LTC\",\"count\":1,\"errcode\":0,\"txids\":[\"{}\"]}}", c));
  for (const char* bad : {"{\"limit\":0}", "{\"after\":7}", "{\"after\":\"nope\"}"})
    EXPECT_EQ(Text(q().QueryMempool(Request(bad))), "{\"errcode\":45,\"msg\":\"parments error\"}")
        << bad;
  // The answer without a worker declines pages longer than its budget.
  EXPECT_FALSE(q().QueryMempoolWithin(Request("{}"), 2).has_value());
  EXPECT_FALSE(q().QueryMempoolWithin(Request("{\"limit\":3}"), 2).has_value());
  EXPECT_EQ(Text(*q().QueryMempoolWithin(Request("{\"limit\":2}"), 2)),
            Text(q().QueryMempool(Request("{\"limit\":2}"))));

  // A coin without a view.
  Queries bare(options_, errors_, *node_, *index_);
  EXPECT_EQ(Text(bare.QueryMempool(Request("{}"))), "{\"errcode\":43,\"msg\":\"inner error\"}");
  EXPECT_FALSE(bare.WantsMempool(Request("{\"unconfirmed\":true}")));
}

// Balance and unspent outputs with the view: what it pays and spends, beside
// the outputs index's figures, which stay as they are.
TEST_F(UnconfirmedTest, BalanceAndUnspentOutputsWithTheView) {
  outputs::OutputsIndex& index = OutputsIndexBeside();
  using outputs::BlockTx;
  using outputs::TxOutput;
  // The outputs index at height 2, as the chain has it: block 2 pays alice.
  ASSERT_TRUE(
      index
          .ApplyBlock(1, TestChain::Hash(1),
                      {BlockTx{TestChain::Txid(1), {}, {TxOutput{0, {"miner"}, false, 50}}}})
          .ok());
  ASSERT_TRUE(
      index
          .ApplyBlock(2, TestChain::Hash(2),
                      {BlockTx{TestChain::Txid(2), {}, {TxOutput{0, {"alice"}, false, 50}}}})
          .ok());
  OutputsQueries outputs("LTC", &index);
  auto text = [&](bool with_view, const std::string& body) {
    outputs.SetMempool(with_view ? &view() : nullptr);
    return Text(body.find("limit") != std::string::npos || body.find("utxo") == 0
                    ? outputs.QueryUtxo(Request(body.substr(body.find('{'))))
                    : outputs.QueryBalance(Request(body.substr(body.find('{')))));
  };
  // Without the member, or without a view, the reply of the outputs index.
  const std::string balance = text(false, R"({"address":"alice"})");
  EXPECT_EQ(text(true, R"({"address":"alice"})"), balance);
  EXPECT_EQ(text(false, R"({"address":"alice","unconfirmed":true})"), balance);
  const std::string spent = text(true, R"({"address":"alice","unconfirmed":true})");
  EXPECT_EQ(spent,
            balance.substr(0, balance.find(",\"unspentcount\"")) +
                R"(,"unconfirmedbalance":-50,"unconfirmedsat":-5000000000,"unspentcount":1})");
  EXPECT_NE(text(true, R"({"address":"dave","unconfirmed":true})")
                .find(R"("unconfirmedbalance":49.7,"unconfirmedsat":4970000000,)"),
            std::string::npos);

  EXPECT_EQ(text(true, R"(utxo{"address":"alice","unconfirmed":true})"),
            fmt::format(R"({{"address":"alice","cointype":"LTC","errcode":0,"height":2,"next":"",)"
                        R"("unconfirmed":[],"utxos":[{{"height":2,"n":0,"sat":5000000000,"txid":)"
                        R"("{}","unconfirmedspent":true,"value":50}}]}})",
                        TestChain::Txid(2)));
  EXPECT_EQ(text(true, R"(utxo{"address":"dave","unconfirmed":true})"),
            fmt::format(R"({{"address":"dave","cointype":"LTC","errcode":0,"height":2,"next":"",)"
                        R"("unconfirmed":[{{"n":0,"sat":4970000000,"txid":"{}","value":49.7}}],)"
                        R"("utxos":[]}})",
                        TestChain::Txid(12)));
  EXPECT_EQ(text(true, R"(utxo{"address":"alice"})"), text(false, R"(utxo{"address":"alice"})"));
  // Block 3, above the outputs index, is held: its coinbase pays "m".
  EXPECT_NE(text(true, R"(utxo{"address":"m","unconfirmed":true})")
                .find(R"("unconfirmed":[{"n":0,"sat":5000000000,"txid":")" + TestChain::Txid(3)),
            std::string::npos);
}

// A bare multisig output that the node lists with one address is credited to
// no address by the outputs index; the view counts it so too, whether it is
// a view output or one of the index, spent in the mempool.
TEST_F(UnconfirmedTest, BareMultisigOutputsCountForNoAddress) {
  const std::string mined = TestChain::Txid(20), paid = TestChain::Txid(22);
  auto multisig = [](const char* value) {
    testing::TestOutput out{value, testing::Addr({"erin"})};
    out.asm_text = "1 02ab 1 OP_CHECKMULTISIG";
    out.type = "multisig";
    return out;
  };
  {
    std::lock_guard lock(mutex_);
    mempool_.push_back(testing::TestTx{mined, {testing::TestInput{}}, {multisig("1.00000000")}});
  }
  Mine();  // block 4: the chain of three and `mined`
  Mine();
  ASSERT_TRUE(collector().backupblockinfo().ok());
  ASSERT_EQ(Mirrored(), 4u);
  {
    std::lock_guard lock(mutex_);
    mempool_.push_back(
        testing::TestTx{TestChain::Txid(21),
                        {testing::TestInput{mined, 0}},
                        {testing::TestOutput{"0.90000000", testing::Addr({"frank"})}}});
    mempool_.push_back(testing::TestTx{paid, {testing::TestInput{}}, {multisig("2.00000000")}});
    mempool_.push_back(
        testing::TestTx{TestChain::Txid(23),
                        {testing::TestInput{paid, 0}},
                        {testing::TestOutput{"1.90000000", testing::Addr({"frank"})}}});
  }
  ASSERT_TRUE(view().Poll().ok());

  outputs::OutputsIndex& index = OutputsIndexBeside();
  using outputs::BlockTx;
  using outputs::TxOutput;
  for (uint64_t h = 1; h <= 4; ++h) {
    std::vector<BlockTx> txs{BlockTx{TestChain::Txid(static_cast<int>(h)), {}, {}}};
    if (h == 4) txs.push_back(BlockTx{mined, {}, {TxOutput{0, {"erin"}, true, 1}}});
    ASSERT_TRUE(index.ApplyBlock(h, TestChain::Hash(h), txs).ok()) << h;
  }

  mempool::AddressChange change = view().ChangeOf("erin", 4);
  EXPECT_EQ(change.received_sat, 0);
  EXPECT_TRUE(change.unspent.empty());
  // The index's records do not say what the mined output's script is: it
  // is left to the outputs index.
  EXPECT_EQ(change.spent_sat, 100000000);
  ASSERT_EQ(change.spent_indexed.size(), 1u);
  EXPECT_EQ(change.spent_indexed[0].txid, mined);

  OutputsQueries outputs("LTC", &index);
  outputs.SetMempool(&view());
  auto unconfirmed = [&](const char* address) {
    std::string reply = Text(outputs.QueryBalance(
        Request(fmt::format(R"({{"address":"{}","unconfirmed":true}})", address))));
    size_t at = reply.find("\"unconfirmedsat\":");
    return at == std::string::npos ? reply : reply.substr(at, reply.find(',', at) - at);
  };
  EXPECT_EQ(unconfirmed("erin"), "\"unconfirmedsat\":0");
  EXPECT_EQ(unconfirmed("frank"), "\"unconfirmedsat\":280000000");
}

}  // namespace
}  // namespace txg::query
