#include "query/query.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/test_chain.h"

namespace txg::query {
namespace {

using testing::Addr;
using testing::TestChain;
using testing::TestInput;
using testing::TestOutput;
using testing::TestTx;

json::Value Request(std::string_view body) {
  return *json::Parse(body);
}

// Either the reply body or the error reply text.
std::string Text(const QueryResult& r) {
  return r.ok() ? *r : r.error();
}

struct BudgetCase {
  std::string body;
  size_t budget;
  bool answered;
};

class QueryTest : public testing::MirrorTest {
 public:
  void SetUp() override {
    MirrorTest::SetUp();
    Genesis();
    // Block 2: two payments to "addr1" and one to "addr10", which begins with
    // "addr1"; block 3 stays unmirrored (it is the node's newest).
    pay1_ = TestChain::Txid(2);
    pay2_ = TestChain::Txid(3);
    pay3_ = TestChain::Txid(4);
    chain_.blocks.push_back(
        {TestTx{
             pay1_,
             {TestInput{TestChain::Txid(1), 0}},
             {TestOutput{"0.10000000", Addr({"addr1"})}, TestOutput{"0.20000000", Addr({"addr1"})},
              TestOutput{"49.60000000", Addr({"change"})},
              TestOutput{"0.09990000", Addr({"change2"})}}},
         TestTx{pay2_, {TestInput{pay1_, 2}}, {TestOutput{"49.50000000", Addr({"addr1"})}}},
         TestTx{pay3_, {TestInput{pay1_, 3}}, {TestOutput{"0.05000000", Addr({"addr10"})}}}});
    chain_.blocks.push_back({});
    ASSERT_TRUE(collector().backupblockinfo().ok());
    errors_ = DriverErrorTable();
    queries_ = std::make_unique<Queries>(options_, errors_, *node_, *index_);
  }

  Queries& q() { return *queries_; }

  const Options options_ = [] {
    Options o;
    o.coin_name = "BTC";
    return o;
  }();

  // A query with a budget against the same query without one: the same
  // answer when it answers, and nothing printed when it declines.
  void CheckBudget(const BudgetCase& c, QueryResult (Queries::*unlimited)(const json::Value&),
                   std::optional<QueryResult> (Queries::*within)(const json::Value&, size_t)) {
    const std::string expected = Text((q().*unlimited)(Request(c.body)));
    ::testing::internal::CaptureStdout();
    auto answer = (q().*within)(Request(c.body), c.budget);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(answer.has_value(), c.answered) << c.body << " within " << c.budget;
    if (c.answered) {
      EXPECT_EQ(Text(*answer), expected) << c.body;
    } else {
      EXPECT_EQ(printed, "") << c.body;
    }
  }

  std::string pay1_, pay2_, pay3_;
  ErrorTable errors_;
  std::unique_ptr<Queries> queries_;
};

TEST_F(QueryTest, BlockHeightIsTheNodeCount) {
  EXPECT_EQ(Text(q().QueryBlockHeight(Request("{\"address\":\"x\"}"))),
            "{\"blocknum\":3,\"cointype\":\"BTC\",\"errcode\":0}");
  fake_.Stop();
  EXPECT_EQ(Text(q().QueryBlockHeight(Request("{}"))),
            "{\"errcode\":47,\"msg\":\"query block height  err\"}");
}

// "mirrored":true adds the height record, and prints nothing more than the
// plain reply does; any other kind of value is refused.
TEST_F(QueryTest, BlockHeightWithTheMirroredHeight) {
  const std::string plain = "{\"blocknum\":3,\"cointype\":\"BTC\",\"errcode\":0}";
  const std::string r45 = "{\"errcode\":45,\"msg\":\"parments error\"}";
  struct Case {
    std::string body, reply;
  } cases[] = {
      {"{\"mirrored\":true}",
       "{\"blocknum\":3,\"cointype\":\"BTC\",\"errcode\":0,\"mirroredheight\":2}"},
      {"{\"mirrored\":false}", plain},
      {"{\"mirrored\":null}", plain},
      {"{\"mirrored\":\"true\"}", r45},
      {"{\"mirrored\":1}", r45},
      {"{\"mirrored\":{}}", r45},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Text(q().QueryBlockHeight(Request(c.body))), c.reply) << c.body;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.body;
  }
  ErrorTable none;
  EXPECT_EQ(
      Text(Queries(options_, none, *node_, *index_).QueryBlockHeight(Request("{\"mirrored\":0}"))),
      "{\"errcode\":45,\"msg\":\"mirrored is not true or false\"}");

  auto batch = index_->NewBatch();
  batch.Set(store::kHeightKey, "\"two\"");
  ASSERT_TRUE(batch.Write().ok());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Text(q().QueryBlockHeight(Request("{\"mirrored\":true}"))),
            driver::ErrorReply(49, options_.mirrored_height_error_msg));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("Unmarshal err"), std::string::npos) << printed;
  EXPECT_NE(printed.find("|ERROR|"), std::string::npos) << printed;
  EXPECT_EQ(Text(q().QueryBlockHeight(Request("{}"))), plain);
  fake_.Stop();
  batch = index_->NewBatch();
  batch.Set(store::kHeightKey, "2");
  ASSERT_TRUE(batch.Write().ok());
  EXPECT_EQ(Text(q().QueryBlockHeight(Request("{\"mirrored\":true}"))),
            "{\"errcode\":47,\"msg\":\"query block height  err\"}");
}

TEST_F(QueryTest, BlockById) {
  // Sums of the stored totals, added as doubles in block order, not rounded.
  double fees = 0, outputs = 0;
  for (double fee : {0.0001, 0.1, 0.0499}) fees += fee;
  for (double out : {49.9999, 49.5, 0.05}) outputs += out;
  std::string expected =
      "{\"allfeevalue\":" + *json::FormatDouble(fees) +
      ",\"alloutputvalue\":" + *json::FormatDouble(outputs) +
      ",\"cointype\":\"BTC\","
      "\"difficulty\":4.656542373906925e-10,\"errcode\":0,\"hash\":\"" +
      TestChain::Hash(2) + "\",\"height\":2,\"merkleroot\":\"" + fmt::format("{:064x}", 6) +
      "\",\"nextblockhash\":\"" + TestChain::Hash(3) + "\",\"nonce\":3,\"previousblockhash\":\"" +
      TestChain::Hash(1) + "\",\"size\":252,\"time\":1600001200,\"txcount\":3,\"txids\":[\"" +
      pay1_ + "\",\"" + pay2_ + "\",\"" + pay3_ + "\"],\"version\":536870912}";
  EXPECT_EQ(Text(q().QueryByBlockId(Request("{\"blockid\":\"2\"}"))), expected);
  EXPECT_EQ(Text(q().QueryByBlockId(Request("{\"blockid\":\"0002\"}"))), expected);
  EXPECT_EQ(Text(q().QueryByBlockId(Request("{\"blockid\":\"" + TestChain::Hash(2) + "\"}"))),
            expected);

  struct Case {
    std::string body, reply;
  } cases[] = {
      {"{\"blockid\":\"3\"}", "{\"errcode\":49,\"msg\":\"parsed blockheight 2\"}"},
      {"{\"blockid\":\"" + TestChain::Hash(3) + "\"}",
       "{\"errcode\":49,\"msg\":\"parsed blockheight 2\"}"},
      {"{\"blockid\":\"0\"}", "{\"errcode\":46,\"msg\":\"query trans by blockid err\"}"},
      {"{\"blockid\":\"" + std::string(64, 'f') + "\"}",
       "{\"errcode\":43,\"msg\":\"inner error\"}"},
      {"{\"blockid\":\"+2\"}", "{\"errcode\":43,\"msg\":\"inner error\"}"},
      {"{\"blockid\":\" 2\"}", "{\"errcode\":43,\"msg\":\"inner error\"}"},
      {"{\"blockid\":\"0x2\"}", "{\"errcode\":43,\"msg\":\"inner error\"}"},
      {"{\"blockid\":\"two\"}", "{\"errcode\":43,\"msg\":\"inner error\"}"},
      {"{\"blockid\":\"18446744073709551616\"}", "{\"errcode\":43,\"msg\":\"inner error\"}"},
      {"{\"blockid\":\"18446744073709551615\"}",
       "{\"errcode\":49,\"msg\":\"parsed blockheight 2\"}"},
      {"{\"blockid\":2}", "{\"errcode\":45,\"msg\":\"parments error\"}"},
      {"{}", "{\"errcode\":45,\"msg\":\"parments error\"}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text(q().QueryByBlockId(Request(c.body))), c.reply) << c.body;
}

// The block query prints the lines of its read of the height record as the
// coin chooses, before its DEBUG line, all in one write, whether it is
// answered on a worker or without one; a read that fails names the label.
TEST_F(QueryTest, BlockQueryLinesOfTheHeightRecord) {
  const std::string debug = "|DEBUG|lite package|query.cpp|";
  for (bool print : {true, false}) {
    Options options = options_;
    options.mirrored_height_debug_log = " CoinDb BlockHeight is ";
    options.print_height_record = print;
    Queries queries(options, errors_, *node_, *index_);
    const std::string height_lines =
        print ? "db.Get BACKUPBLOCKHEIGHT: 2\nrecord backup block count: 2\n" : "";
    for (bool within : {false, true}) {
      ::testing::internal::CaptureStdout();
      auto reply = within ? *queries.QueryByBlockIdWithin(Request("{\"blockid\":\"2\"}"), 1 << 20)
                          : queries.QueryByBlockId(Request("{\"blockid\":\"2\"}"));
      const std::string printed = ::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(reply.ok()) << reply.error();
      ASSERT_TRUE(printed.starts_with(height_lines)) << printed;
      const std::string rest = printed.substr(height_lines.size());
      EXPECT_NE(rest.find(debug), std::string::npos) << rest;
      EXPECT_TRUE(rest.ends_with("| CoinDb BlockHeight is 2\n")) << rest;
      EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
    }
  }

  store::IndexStore closed;
  Options options = options_;
  options.height_read_error_label = "bitcoindb.Get :";
  options.mirrored_height_error_msg = "Get CoinDb BlockHeight error";
  options.mirrored_height_error_log = " GetCoinDbBlockHeight error:";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(
      Text(
          Queries(options, errors_, *node_, closed).QueryByBlockId(Request("{\"blockid\":\"2\"}"))),
      "{\"errcode\":49,\"msg\":\"Get CoinDb BlockHeight error\"}");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed.starts_with("bitcoindb.Get : index store is not open\n")) << printed;
  EXPECT_NE(printed.find("|ERROR|lite package|query.cpp|"), std::string::npos) << printed;
  EXPECT_TRUE(printed.ends_with("| GetCoinDbBlockHeight error:index store is not open\n"))
      << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
}

// The totals kept beside a block give the reply that summing its records
// gives, byte for byte, by height and by hash.
TEST_F(QueryTest, BlockTotalsKeptOrSummedAnswerTheSame) {
  ASSERT_NE(Get(store::BlockTotalsKey(2)), "<absent>");
  const std::string by_hash = "{\"blockid\":\"" + TestChain::Hash(2) + "\"}";
  const std::string kept = Text(q().QueryByBlockId(Request("{\"blockid\":\"2\"}")));
  const std::string kept_by_hash = Text(q().QueryByBlockId(Request(by_hash)));
  auto batch = index_->NewBatch();
  batch.Delete(store::BlockTotalsKey(2));
  ASSERT_TRUE(batch.Write().ok());
  EXPECT_EQ(Text(q().QueryByBlockId(Request("{\"blockid\":\"2\"}"))), kept);
  EXPECT_EQ(Text(q().QueryByBlockId(Request(by_hash))), kept_by_hash);
  EXPECT_NE(kept.find("\"allfeevalue\":0.15000000000000002,\"alloutputvalue\":99.5499,"),
            std::string::npos)
      << kept;
}

// Only each record's two top-level totals count, when they are numbers; a
// record that does not parse (or is missing) fails the block with its txid.
TEST_F(QueryTest, BlockSumsOverOddAndDamagedRecords) {
  auto write = [&](const std::string& txid, const std::string& record) {
    auto batch = index_->NewBatch();
    batch.Set(store::TxKey(txid), record);
    ASSERT_TRUE(batch.Write().ok());
  };
  // As in an index written without the totals kept beside each block.
  {
    auto batch = index_->NewBatch();
    batch.Delete(store::BlockTotalsKey(2));
    ASSERT_TRUE(batch.Write().ok());
  }
  auto sums = [&] {
    auto doc = json::Parse(Text(q().QueryByBlockId(Request("{\"blockid\":\"2\"}"))));
    EXPECT_TRUE(doc.ok());
    if (!doc.ok() || doc->Find("allfeevalue") == nullptr) return std::string("none");
    return doc->Find("alloutputvalue")->text() + " " + doc->Find("allfeevalue")->text();
  };
  write(pay1_, R"({"outputvalue":"1","feevalue":2,"vin":[{"outputvalue":100}]})");
  write(pay2_, R"({"outputvalue":3,"outputvalue":4,"feevalue":null})");
  write(pay3_, R"([{"outputvalue":100}])");
  EXPECT_EQ(sums(), "4 2");

  const std::pair<std::string, std::string> damaged[] = {
      {"{\"outputvalue\":1,", "NewJson err txid : "},
      {"{\"outputvalue\":1} {}", "NewJson err txid : "}};
  for (const auto& [record, line] : damaged) {
    write(pay2_, record);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Text(q().QueryByBlockId(Request("{\"blockid\":\"2\"}"))),
              "{\"errcode\":46,\"msg\":\"query trans by blockid err\"}");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(line + pay2_), std::string::npos)
        << record;
  }
  auto batch = index_->NewBatch();
  batch.Delete(store::TxKey(pay2_));
  ASSERT_TRUE(batch.Write().ok());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sums(), "none");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("NewJson err txid : " + pay2_),
            std::string::npos);
}

TEST_F(QueryTest, TransactionById) {
  auto reply = Text(q().QueryByTransId(Request("{\"transcationid\":\"" + pay2_ + "\"}")));
  EXPECT_EQ(reply,
            "{\"cointype\":\"BTC\",\"errcode\":0,\"trans\":" + Get(store::TxKey(pay2_)) + "}");

  std::string upper = pay2_;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string body, reply;
  } cases[] = {
      {"{\"transcationid\":\"" + upper + "\"}",
       "{\"errcode\":42,\"msg\":\"query trans by txid err\"}"},
      {"{\"transcationid\":\"" + TestChain::Txid(99) + "\"}",
       "{\"errcode\":42,\"msg\":\"query trans by txid err\"}"},
      {"{\"txid\":\"" + pay2_ + "\"}", "{\"errcode\":45,\"msg\":\"parments error\"}"},
      {"{\"transcationid\":5}", "{\"errcode\":45,\"msg\":\"parments error\"}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text(q().QueryByTransId(Request(c.body))), c.reply) << c.body;
}

TEST_F(QueryTest, TransactionsOfAnAddressAndNothingElse) {
  std::string first = std::min(pay1_, pay2_), second = std::max(pay1_, pay2_);
  EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"addr1\"}"))),
            "{\"cointype\":\"BTC\",\"errcode\":0,\"txcount\":2,\"txids\":[\"" + first + "\",\"" +
                second + "\"]}");
  EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"addr10\"}"))),
            "{\"cointype\":\"BTC\",\"errcode\":0,\"txcount\":1,\"txids\":[\"" + pay3_ + "\"]}");
  // Neither a bare prefix of addresses nor of block keys lists anything.
  for (std::string prefix : {"addr", "1", "nope", "backupblockcount"}) {
    EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"" + prefix + "\"}"))),
              "{\"cointype\":\"BTC\",\"errcode\":0,\"txcount\":0,\"txids\":[]}")
        << prefix;
  }
  for (std::string body : {"{}", "{\"address\":\"\"}", "{\"address\":7}"}) {
    EXPECT_EQ(Text(q().QueryByAddress(Request(body))),
              "{\"errcode\":45,\"msg\":\"parments error\"}")
        << body;
  }
}

// Stored values are copied into replies only when the writer would write them
// unchanged; any byte it escapes, wherever it stands in the value, sends the
// value through decoding and re-encoding instead.
TEST_F(QueryTest, AddressListKeepsOnlyPlainValuesAsStored) {
  std::vector<std::pair<std::string, std::string>> cases;  // stored value, listed text
  for (size_t at = 0; at < 70; ++at) {
    std::string plain(70, 'a');
    std::string raw = plain;
    raw[at] = '<';
    std::string listed = plain.substr(0, at) + "\\u003c" + plain.substr(at + 1);
    cases.push_back({"\"" + raw + "\"", "\"" + listed + "\""});
  }
  cases.push_back({"\"\\u0041b\"", "\"Ab\""});
  cases.push_back({"\"tab\\there\"", "\"tab\\there\""});
  cases.push_back({"\"" + std::string(40, 'f') + "\"", "\"" + std::string(40, 'f') + "\""});
  cases.push_back({"\"\"", "\"\""});
  cases.push_back({"null", "\"\""});
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string address = "plain" + std::to_string(i);
    auto batch = index_->NewBatch();
    batch.Set(store::AddressKey(address, TestChain::Txid(1)), cases[i].first);
    ASSERT_TRUE(batch.Write().ok());
    EXPECT_EQ(
        Text(q().QueryByAddress(Request("{\"address\":\"" + address + "\"}"))),
        "{\"cointype\":\"BTC\",\"errcode\":0,\"txcount\":1,\"txids\":[" + cases[i].second + "]}")
        << cases[i].first;
  }
}

// A list longer than the buffer each thread keeps is handed over whole; the
// reply is the same, and the next, short one still is.
TEST_F(QueryTest, AddressListsAroundTheKeptBufferSize) {
  auto batch = index_->NewBatch();
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) {
    std::string txid = fmt::format("{:064x}", 1000000 + i);
    batch.Set(store::AddressKey("many", txid), store::TxKey(txid));
    many += (i ? ",\"" : "\"") + txid + "\"";
  }
  many += "]";
  ASSERT_TRUE(batch.Write().ok());
  const std::string few = Text(q().QueryByAddress(Request("{\"address\":\"addr10\"}")));
  EXPECT_EQ(few,
            "{\"cointype\":\"BTC\",\"errcode\":0,\"txcount\":1,\"txids\":[\"" + pay3_ + "\"]}");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"many\"}"))),
              "{\"cointype\":\"BTC\",\"errcode\":0,\"txcount\":20000,\"txids\":" + many + "}");
    EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"addr10\"}"))), few);
  }
}

// A failed scan leaves nothing behind for the next reply of the thread, and
// an empty txid met before the failure is not reported: the list never was.
TEST_F(QueryTest, AddressReplyAfterAFailedScan) {
  auto batch = index_->NewBatch();
  batch.Set(store::AddressKey("broken", TestChain::Txid(1)), "\"\"");
  batch.Set(store::AddressKey("broken", TestChain::Txid(2)), "{\"not\":\"a string\"}");
  ASSERT_TRUE(batch.Write().ok());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"broken\"}"))),
            "{\"errcode\":44,\"msg\":\"query trans by address err\"}");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("tx is null"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Get txid by address err address : broken"), std::string::npos) << printed;
  batch = index_->NewBatch();
  batch.Set(store::AddressKey("hollow", TestChain::Txid(1)), "\"\"");
  ASSERT_TRUE(batch.Write().ok());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"hollow\"}"))),
            "{\"cointype\":\"BTC\",\"errcode\":0,\"txcount\":1,\"txids\":[\"\"]}");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "tx is null err :\n");
  EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"addr10\"}"))),
            "{\"cointype\":\"BTC\",\"errcode\":0,\"txcount\":1,\"txids\":[\"" + pay3_ + "\"]}");
}

// The txids of an address "paged" with keys Txid(1..n), in key order.
std::vector<std::string> PagedTxids(store::IndexStore& index, int n) {
  std::vector<std::string> txids;
  auto batch = index.NewBatch();
  for (int i = 1; i <= n; ++i) {
    txids.push_back(TestChain::Txid(i));
    batch.Set(store::AddressKey("paged", txids.back()), store::TxKey(txids.back()));
  }
  EXPECT_TRUE(batch.Write().ok());
  std::sort(txids.begin(), txids.end());
  return txids;
}

std::string PageReply(const std::vector<std::string>& txids, size_t from, size_t to, bool more) {
  std::string list;
  for (size_t i = from; i < to; ++i) list += (i == from ? "\"" : ",\"") + txids[i] + "\"";
  return "{\"cointype\":\"BTC\",\"errcode\":0" +
         (more ? ",\"next\":\"" + txids[to - 1] + "\"" : std::string()) +
         ",\"txcount\":" + std::to_string(to - from) + ",\"txids\":[" + list + "]}";
}

// Following "next" page by page lists every txid once, in order, whatever the
// page size; the last page has no "next", even when it is full.
TEST_F(QueryTest, AddressPagesFollowEachOther) {
  const std::vector<std::string> txids = PagedTxids(*index_, 7);
  for (size_t limit = 1; limit <= 8; ++limit) {
    std::string body = "{\"address\":\"paged\",\"limit\":" + std::to_string(limit) + "}";
    for (size_t from = 0;; from += limit) {
      const size_t to = std::min(from + limit, txids.size());
      const bool more = to < txids.size();
      ASSERT_EQ(Text(q().QueryByAddress(Request(body))), PageReply(txids, from, to, more)) << body;
      if (!more) break;
      body = "{\"address\":\"paged\",\"limit\":" + std::to_string(limit) + ",\"after\":\"" +
             txids[to - 1] + "\"}";
    }
  }
}

TEST_F(QueryTest, AddressPageEdges) {
  const std::vector<std::string> txids = PagedTxids(*index_, 7);
  std::string between = txids[2] + "0";  // sorts between txids[2] and txids[3]
  struct Case {
    std::string members, reply;
  } cases[] = {
      {"\"after\":\"" + txids[6] + "\"", PageReply(txids, 0, 0, false)},
      {"\"after\":\"" + txids[6] + "\",\"limit\":3", PageReply(txids, 0, 0, false)},
      {"\"after\":\"" + between + "\",\"limit\":2", PageReply(txids, 3, 5, true)},
      {"\"after\":\"" + txids[2].substr(0, 63) + "\",\"limit\":1", PageReply(txids, 2, 3, true)},
      {"\"after\":\"\",\"limit\":7", PageReply(txids, 0, 7, false)},
      {"\"after\":\"g\"", PageReply(txids, 0, 0, false)},
      {"\"after\":\"" + txids[0] + "\"", PageReply(txids, 1, 7, false)},
      {"\"limit\":10000", PageReply(txids, 0, 7, false)},
      // A null member counts as absent: without both, the reply is unpaged.
      {"\"limit\":null,\"after\":null", PageReply(txids, 0, 7, false)},
      {"\"limit\":null,\"after\":\"" + txids[5] + "\"", PageReply(txids, 6, 7, false)},
  };
  for (const auto& c : cases) {
    const std::string body = "{\"address\":\"paged\"," + c.members + "}";
    EXPECT_EQ(Text(q().QueryByAddress(Request(body))), c.reply) << body;
  }
  // An unknown address pages as an empty list.
  EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"nope\",\"limit\":5}"))),
            "{\"cointype\":\"BTC\",\"errcode\":0,\"txcount\":0,\"txids\":[]}");
}

TEST_F(QueryTest, AddressPageWithoutLimitHoldsTheDefault) {
  const std::vector<std::string> txids = PagedTxids(*index_, kDefaultPageLimit + 2);
  EXPECT_EQ(
      Text(q().QueryByAddress(Request("{\"address\":\"paged\",\"after\":\"" + txids[0] + "\"}"))),
      PageReply(txids, 1, kDefaultPageLimit + 1, true));
}

TEST_F(QueryTest, AddressPageRefusesBadValues) {
  const std::string limit_text = "limit is not a whole number from 1 to 10000";
  struct Case {
    std::string members, fallback;
  } cases[] = {
      {"\"limit\":0", limit_text},
      {"\"limit\":10001", limit_text},
      {"\"limit\":-1", limit_text},
      {"\"limit\":1.5", limit_text},
      {"\"limit\":1e2", limit_text},
      {"\"limit\":2.0", limit_text},
      {"\"limit\":\"5\"", limit_text},
      {"\"limit\":true", limit_text},
      {"\"limit\":[5]", limit_text},
      {"\"limit\":18446744073709551617", limit_text},
      {"\"after\":5", "after is not a text"},
      {"\"after\":[]", "after is not a text"},
      {"\"after\":false,\"limit\":5", "after is not a text"},
  };
  ErrorTable none;
  Queries bare(options_, none, *node_, *index_);
  for (const auto& c : cases) {
    const json::Value request = Request("{\"address\":\"addr1\"," + c.members + "}");
    EXPECT_EQ(Text(q().QueryByAddress(request)), "{\"errcode\":45,\"msg\":\"parments error\"}")
        << c.members;
    EXPECT_EQ(Text(bare.QueryByAddress(request)), "{\"errcode\":45,\"msg\":\"" + c.fallback + "\"}")
        << c.members;
  }
}

// A page is read from its start key: an entry before it that would fail the
// whole scan is never read, one within it fails the page, and one just past
// it is only seen to exist.
TEST_F(QueryTest, AddressPageSeeksToItsStart) {
  const std::vector<std::string> txids = PagedTxids(*index_, 5);
  auto batch = index_->NewBatch();
  batch.Set(store::AddressKey("paged", txids[1]), "{\"not\":\"a string\"}");
  ASSERT_TRUE(batch.Write().ok());
  EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"paged\"}"))),
            "{\"errcode\":44,\"msg\":\"query trans by address err\"}");
  EXPECT_EQ(
      Text(q().QueryByAddress(Request("{\"address\":\"paged\",\"after\":\"" + txids[1] + "\"}"))),
      PageReply(txids, 2, 5, false));
  EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"paged\",\"limit\":1}"))),
            PageReply(txids, 0, 1, true));
  EXPECT_EQ(Text(q().QueryByAddress(Request("{\"address\":\"paged\",\"limit\":2}"))),
            "{\"errcode\":44,\"msg\":\"query trans by address err\"}");
}

// A transaction lookup within its byte budget answers as without one; a
// larger stored record is declined before anything is printed or parsed.
TEST_F(QueryTest, TransactionQueryWithinABudget) {
  auto batch = index_->NewBatch();
  batch.Set(store::TxKey("damaged"), "{\"txid\":");
  ASSERT_TRUE(batch.Write().ok());
  const size_t stored = Get(store::TxKey(pay2_)).size(),
               damaged = Get(store::TxKey("damaged")).size();
  const BudgetCase cases[] = {
      {"{\"transcationid\":\"" + pay2_ + "\"}", stored, true},
      {"{\"transcationid\":\"" + pay2_ + "\"}", stored - 1, false},
      {"{\"transcationid\":\"damaged\"}", damaged, true},
      {"{\"transcationid\":\"damaged\"}", damaged - 1, false},
      {"{\"transcationid\":\"" + TestChain::Txid(99) + "\"}", 0, true},  // absent: an empty record
      {"{}", 0, true},
  };
  for (const auto& c : cases)
    CheckBudget(c, &Queries::QueryByTransId, &Queries::QueryByTransIdWithin);
}

// Within its budget the address query answers as without one; past it, it
// declines before printing or answering anything, even when a later entry
// would fail the scan.
TEST_F(QueryTest, AddressQueryWithinABudget) {
  auto batch = index_->NewBatch();
  batch.Set(store::AddressKey("broken", TestChain::Txid(1)), store::TxKey(TestChain::Txid(1)));
  batch.Set(store::AddressKey("broken", TestChain::Txid(2)), "{\"not\":\"a string\"}");
  batch.Set(store::AddressKey("hollow", TestChain::Txid(1)),
            "\"\"");  // printed about once the list is whole
  batch.Set(store::AddressKey("hollow", TestChain::Txid(2)), store::TxKey(TestChain::Txid(2)));
  ASSERT_TRUE(batch.Write().ok());
  const BudgetCase cases[] = {
      {"{\"address\":\"hollow\"}", 1, false},
      {"{\"address\":\"hollow\"}", 2, true},
      {"{\"address\":\"addr1\"}", 2, true},
      {"{\"address\":\"addr1\"}", 1, false},
      {"{\"address\":\"addr1\"}", 0, false},
      {"{\"address\":\"nope\"}", 0, true},
      {"{\"address\":7}", 0, true},
      {"{\"address\":\"broken\"}", 2, true},
      {"{\"address\":\"broken\"}", 1, false},
      // A page fits when its limit does; the entry looked at past it is not
      // counted.
      {"{\"address\":\"addr1\",\"limit\":1}", 1, true},
      {"{\"address\":\"addr1\",\"limit\":2}", 1, false},
      {"{\"address\":\"addr1\",\"after\":\"0\"}", kDefaultPageLimit, true},
      {"{\"address\":\"addr1\",\"after\":\"0\"}", kDefaultPageLimit - 1, false},
      {"{\"address\":\"addr1\",\"limit\":0}", 0, true},
  };
  for (const auto& c : cases)
    CheckBudget(c, &Queries::QueryByAddress, &Queries::QueryByAddressWithin);
}

// A block by height with its totals kept is answered within its budget as
// without one; a hash (the node), a block without totals (its every
// transaction) or a record past the budget go to a worker.
TEST_F(QueryTest, BlockByHeightWithinABudget) {
  const size_t stored = Get(store::BlockKey(2)).size();
  const BudgetCase cases[] = {
      {"{\"blockid\":\"2\"}", stored, true},
      {"{\"blockid\":\"2\"}", stored - 1, false},
      {"{\"blockid\":\"" + TestChain::Hash(2) + "\"}", stored, false},
      {"{\"blockid\":\"\"}", stored, false},
      {"{\"blockid\":\"x\"}", stored, false},
  };
  for (const auto& c : cases)
    CheckBudget(c, &Queries::QueryByBlockId, &Queries::QueryByBlockIdWithin);
  auto batch = index_->NewBatch();
  batch.Delete(store::BlockTotalsKey(2));
  ASSERT_TRUE(batch.Write().ok());
  CheckBudget({"{\"blockid\":\"2\"}", stored, false}, &Queries::QueryByBlockId,
              &Queries::QueryByBlockIdWithin);
}

// A stored null reads the same with blank space around it, in a transaction
// record, a block record and an address value alike.
TEST_F(QueryTest, StoredNullWithBlankSpaceReadsAsNull) {
  auto answers = [&](const std::string& stored) {
    auto batch = index_->NewBatch();
    batch.Set(store::TxKey(pay2_), stored);
    batch.Set(store::BlockKey(2), stored);
    batch.Set(store::AddressKey("blank", TestChain::Txid(1)), stored);
    EXPECT_TRUE(batch.Write().ok());
    return Text(q().QueryByTransId(Request("{\"transcationid\":\"" + pay2_ + "\"}"))) + "\n" +
           Text(q().QueryByBlockId(Request("{\"blockid\":\"2\"}"))) + "\n" +
           Text(q().QueryByAddress(Request("{\"address\":\"blank\"}")));
  };
  const std::string expected = answers("null");
  EXPECT_EQ(expected.substr(0, expected.find('\n')),
            "{\"cointype\":\"BTC\",\"errcode\":0,\"trans\":null}");
  EXPECT_EQ(expected.find("\"msg\""), std::string::npos) << expected;
  for (const char* stored : {" null", "null ", "\nnull\n", "\t null \r\n"})
    EXPECT_EQ(answers(stored), expected) << stored;
}

}  // namespace
}  // namespace txg::query

namespace txg::query {
namespace {

// Concurrent block counts share one node call at a time; other node calls
// of the queries keep to their bound however many requests wait.
TEST(NodeCallsTest, CountsAreSharedAndCallsBounded) {
  rpc::FakeNode fake;
  std::atomic<int> in_flight{0}, most{0}, counts{0};
  auto busy = [&] {
    int now = ++in_flight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --in_flight;
  };
  fake.On("getblockcount", [&](const json::Value&) {
    ++counts;
    busy();
    return rpc::FakeNode::Reply::Result("7");
  });
  fake.On("getblock", [&](const json::Value&) {
    busy();
    return rpc::FakeNode::Reply::Result("{\"hash\":\"h\",\"height\":3}");
  });
  rpc::Settings settings;
  settings.host = fake.host();
  settings.port = fake.port();
  rpc::Options rpc_options;
  rpc_options.pool_size = 64;
  rpc::Client client(settings, rpc_options);
  node::NodeApi node(client, node::RecordShape{});
  NodeCalls calls(node, 3);

  std::vector<std::thread> askers;
  for (int i = 0; i < 40; ++i)
    askers.emplace_back([&] { EXPECT_EQ(calls.BlockCount().value(), 7u); });
  for (auto& t : askers) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_LE(counts.load(), 10) << "40 askers, calls of 20 ms each";

  most = 0;
  askers.clear();
  for (int i = 0; i < 12; ++i)
    askers.emplace_back([&] { EXPECT_EQ(calls.BlockHeight("h").value(), 3u); });
  for (auto& t : askers) t.join();
  EXPECT_EQ(most.load(), 3);
}

}  // namespace
}  // namespace txg::query
