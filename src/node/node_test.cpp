/*
 * Checks the record decoders and the node calls at two levels. The Records tests feed literal JSON
 * to the decoders and encoder with no node involved. The NodeApiTest tests run a real client
 * against a fake node whose handlers are set per method, then compare the returned value or error,
 * the failure counters and, in places, the exact request bodies that the fake recorded.
 */
#include "node/node.h"

#include <gtest/gtest.h>

#include <map>

#include "rpc/fake_node.h"

namespace txg::node {
namespace {

using Reply = rpc::FakeNode::Reply;

// One block reply for both record shapes: it carries the optional size members, spells one name in
// capitals and has no "nextblockhash", so one text covers optional, case-insensitive and absent
// members.
constexpr std::string_view kLiteBlock =
    "{\"result\":{\"hash\":\"00ab\",\"confirmations\":3,\"strippedsize\":215,\"size\":251,"
    "\"weight\":896,"
    "\"height\":7,\"version\":536870912,\"VERSIONHEX\":\"20000000\",\"merkleroot\":\"m\",\"tx\":["
    "\"t1\",\"t2\"],"
    "\"time\":1600000000,\"mediantime\":1599999000,\"nonce\":1,\"bits\":\"207fffff\","
    "\"difficulty\":4.656542373906925e-10,\"chainwork\":\"c\",\"previousblockhash\":\"p\"},"
    "\"error\":null,\"id\":null}";

// The first shape flag decides whether the stripped size and weight are read. The text holds 215
// and 896 either way, so the zeros expected without the flag show that the members are ignored,
// not that they are absent.
TEST(Records, BlockDecodesForEveryRecordShape) {
  for (bool stripped : {false, true}) {
    auto block = DecodeBlock(kLiteBlock, RecordShape{stripped, false});
    ASSERT_TRUE(block.ok()) << block.error();
    EXPECT_EQ(block->Result.VersionHex, "20000000");  // member name in any case
    EXPECT_EQ(block->Result.Height, 7u);
    EXPECT_EQ(block->Result.Strippedsize, stripped ? 215u : 0u);
    EXPECT_EQ(block->Result.Weight, stripped ? 896u : 0u);
    EXPECT_EQ(block->Result.Tx, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(block->Result.Nextblockhash, "");
  }
}

// One member of the wrong type fails the whole reply instead of leaving a default. Confirmations
// may be negative but not fractional, a height must be a whole number and not text, and an id may
// be text or null but not a number. A bare null or a null result still decodes, which is why
// callers that need a value have to check it themselves.
TEST(Records, WrongTypesFailTheWholeDecoding) {
  struct Case {
    std::string reply;
    bool ok;
  } cases[] = {
      // A block the node has but no longer on its chain.
      {"{\"result\":{\"confirmations\":-1},\"error\":null,\"id\":null}", true},
      {"{\"result\":{\"confirmations\":1.5},\"error\":null,\"id\":null}", false},
      {"{\"result\":{\"height\":\"7\"},\"error\":null,\"id\":null}", false},
      {"{\"result\":{\"height\":7.5},\"error\":null,\"id\":null}", false},
      {"{\"result\":{},\"error\":null,\"id\":1}", false},
      {"{\"result\":{},\"error\":null,\"id\":\"curltest\"}", true},
      {"[1]", false},
      {"null", true},
      {"{\"result\":null}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBlock(c.reply, {}).ok(), c.ok) << c.reply;
}

// Both address forms end up in one optional list: a single "address" becomes a list of one. A null
// list and a missing one both leave the optional without a value, which differs from an empty
// list.
TEST(Records, OutputAddressesFromEitherShape) {
  auto tx = DecodeRawTransaction(std::string_view(
      "{\"result\":{\"vout\":["
      "{\"value\":1,\"n\":0,\"scriptPubKey\":{\"addresses\":[\"a\",\"b\"],\"reqSigs\":1}},"
      "{\"value\":2,\"n\":1,\"scriptPubKey\":{\"address\":\"c\"}},"
      "{\"value\":3,\"n\":2,\"scriptPubKey\":{\"addresses\":null}},"
      "{\"value\":4,\"n\":3,\"scriptPubKey\":{\"asm\":\"OP_RETURN\"}}]},\"error\":null,\"id\":"
      "null}"));
  ASSERT_TRUE(tx.ok()) << tx.error();
  const auto& out = tx->Result.Vout;
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].ScriptPubKey.Addresses, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out[1].ScriptPubKey.Addresses, (std::vector<std::string>{"c"}));
  EXPECT_FALSE(out[2].ScriptPubKey.Addresses.has_value());
  EXPECT_FALSE(out[3].ScriptPubKey.Addresses.has_value());
}

// The key is set in the record both times, so only the second shape flag decides whether it is
// written. The exact text also pins member order and number form: 50 is written without a fraction
// and 0.0001 without an exponent.
TEST(Records, WalletRecordEndsWithTheMasterKeyOnlyWhereItExists) {
  WalletInfoRecord w;
  w.Walletversion = 169900;
  w.Balance = 50;
  w.Paytxfee = 0.0001;
  w.Hdmasterkeyid = "k";
  EXPECT_EQ(
      *EncodeWalletInfo(w, {}),
      "{\"Walletversion\":169900,\"Balance\":50,\"Unconfirmed_balance\":0,\"Immature_balance\":0,"
      "\"Txcount\":0,\"Keypoololdest\":0,\"Keypoolsize\":0,\"Unlocked_until\":0,\"Paytxfee\":0."
      "0001}");
  EXPECT_TRUE(EncodeWalletInfo(w, {false, true})
                  ->ends_with("\"Paytxfee\":0.0001,\"Hdmasterkeyid\":\"k\"}"));
}

// Member order matters: the api holds a reference to the client, and the client is set up with the
// fake node's address. Members are destroyed in reverse, so each goes before the one it depends
// on. Every test gets a new fixture, so its counters start at 0.
class NodeApiTest : public ::testing::Test {
 protected:
  NodeApiTest() {
    rpc::Settings s;
    s.host = fake_.host();
    s.port = fake_.port();
    client_ = std::make_unique<rpc::Client>(s);
    api_ = std::make_unique<NodeApi>(*client_, RecordShape{});
  }
  rpc::FakeNode fake_;
  std::unique_ptr<rpc::Client> client_;
  std::unique_ptr<NodeApi> api_;
};

TEST_F(NodeApiTest, NodeErrorsComeBackWordForWord) {
  fake_.On("getblockhash",
           [](const json::Value&) { return Reply::Error(-8, "Block height out of range"); });
  fake_.On("getwalletinfo", [](const json::Value&) {
    return Reply::Error(-18, "Requested wallet does not exist or is not loaded");
  });
  fake_.On("getblockcount", [](const json::Value&) { return Reply::Result("null"); });

  auto hash = api_->WalletGetBlockHash(99);
  EXPECT_EQ(hash.error(), "Block height out of range");

  std::optional<int64_t> code;
  auto wallet = api_->WalletInfo(&code);
  EXPECT_EQ(wallet.error(), "Requested wallet does not exist or is not loaded");
  // The code arrives only through the out parameter; the error text holds the message alone.
  EXPECT_EQ(code, -18);

  auto count = api_->WalleGetBlockCount();  // null result: zero, no error
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0u);

  auto height = api_->WalletGetBlockHeight("");
  // "getblock" stays at 0 below because the empty hash is refused before a call is made, and
  // "getblockcount" stays at 0 because its null result is a success.
  EXPECT_EQ(height.error(), "input para err");

  // The node's error objects count as failed calls of their method; every
  // method is there from the start.
  EXPECT_EQ(api_->Failures(), (std::map<std::string, uint64_t>{{"getblock", 0},
                                                               {"getblockcount", 0},
                                                               {"getblockhash", 1},
                                                               {"getrawmempool", 0},
                                                               {"getrawtransaction", 0},
                                                               {"getwalletinfo", 1}}));

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);  // the empty hash sent nothing
  // Arguments are sent as an array, while a call without any sends "params":null and not an empty
  // list.
  EXPECT_EQ(requests[0].body, "{\"method\":\"getblockhash\",\"params\":[99]}");
  EXPECT_EQ(requests[1].body, "{\"method\":\"getwalletinfo\",\"params\":null}");
}

// A block hash is 64 hexadecimal digits, in either case; any other result
// is a failed call of "getblockhash".
TEST_F(NodeApiTest, BlockHashRepliesAreBlockHashes) {
  // The cases sit around the limit of 64: the full length in both letter cases, then 63 and 65
  // digits, and 64 characters whose last one is not a hexadecimal digit.
  const std::string good(64, 'a');
  struct Case {
    std::string result;  // JSON
    bool ok;
  } cases[] = {
      {"\"" + good + "\"", true},
      {"\"" + std::string(32, 'F') + std::string(32, '0') + "\"", true},
      {"\"x\"", false},
      {"\"\"", false},
      {"null", false},
      {"\"" + good.substr(1) + "\"", false},
      {"\"" + good + "0\"", false},
      {"\"" + good.substr(1) + "g\"", false},
  };
  uint64_t failures = 0;
  for (const Case& c : cases) {
    fake_.On("getblockhash", [&](const json::Value&) { return Reply::Result(c.result); });
    auto hash = api_->WalletGetBlockHash(7);
    EXPECT_EQ(hash.ok(), c.ok) << c.result;
    if (c.ok) {
      // Quoting the hash again must give the JSON that was sent, so a change of letter case would
      // show.
      EXPECT_EQ(json::Quote(*hash), c.result);
    } else {
      ++failures;
      EXPECT_NE(hash.error().find("getblockhash 7 answered "), std::string::npos) << hash.error();
    }
    // Comparing the exact count after every case catches a failure counted twice as well as one
    // missed. The six bad results bring it to 6.
    EXPECT_EQ(api_->Failures()["getblockhash"], failures) << c.result;
  }
}

TEST_F(NodeApiTest, RawTransactionIsKeptUndecoded) {
  fake_.On("getrawtransaction",
           [](const json::Value&) { return Reply::Error(-5, "No such transaction"); });
  // The error object counts as a successful call here; callers must look for it in the text
  // themselves.
  auto raw = api_->GetRawTransaction("ab");
  ASSERT_TRUE(raw.ok());
  EXPECT_NE(raw->find("No such transaction"), std::string::npos);
  EXPECT_EQ(fake_.requests().at(0).body,
            "{\"method\":\"getrawtransaction\",\"params\":[\"ab\",1]}");
}

// The mempool's txids in the node's order; an error object, a reply that is
// not a list of texts or no reply is a failed call of its method.
TEST_F(NodeApiTest, RawMempoolListsTxidsAndCountsFailures) {
  struct Case {
    Reply reply;
    std::optional<std::vector<std::string>> txids;  // none: the call fails
    std::string error;
  };
  // An empty error text beside a missing list means that the call must fail but its wording is not
  // compared, as for the decoding failures.
  const Case cases[] = {
      {Reply::Result(R"(["b","a"])"), std::vector<std::string>{"b", "a"}, ""},
      {Reply::Result("[]"), std::vector<std::string>{}, ""},
      {Reply::Error(-28, "Loading block index..."), std::nullopt, "Loading block index..."},
      {Reply::Result(R"(["a",1])"), std::nullopt, ""},
      {Reply::Result(R"({"a":{}})"), std::nullopt, ""},
  };
  uint64_t failures = 0;
  for (const Case& c : cases) {
    fake_.On("getrawmempool", [&](const json::Value&) { return c.reply; });
    auto txids = api_->GetRawMempool();
    // Stops the test on a mismatch, so the list below is read only when the call succeeded.
    ASSERT_EQ(txids.ok(), c.txids.has_value()) << c.reply.body;
    if (c.txids) {
      EXPECT_EQ(*txids, *c.txids);
    } else {
      ++failures;
      if (!c.error.empty()) {
        EXPECT_EQ(txids.error(), c.error);
      }
    }
    EXPECT_EQ(api_->Failures()["getrawmempool"], failures) << c.reply.body;
  }
  EXPECT_EQ(fake_.requests().at(0).body, "{\"method\":\"getrawmempool\",\"params\":null}");
  // With the node gone, the failure comes from Call and not from Checked. The loop left the count
  // at 3, so this one must make it 4.
  fake_.Stop();
  EXPECT_FALSE(api_->GetRawMempool().ok());
  EXPECT_EQ(api_->Failures()["getrawmempool"], failures + 1);
}

}  // namespace
}  // namespace txg::node
