/*
 * Checks the balance, unspent-output and spend replies against an outputs index built on disk from
 * two small blocks, comparing whole reply texts, so member order and number form count as well as
 * values. The fixture fills a fresh index before each test that uses it, and its requests then
 * only read what those two blocks left. Expected figures follow from the blocks, so changing an
 * amount or a spend there changes several tests. Amount formatting is checked separately, without
 * an index, and the last test also builds a second query object with a null index.
 */
#include "query/outputs_queries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "fmt/format.h"

namespace txg::query {
namespace {

// Pads the number in hex to 64 digits, the length of a txid or block hash: T(101) ends in 65, not
// 101.
std::string T(int n) {
  return fmt::format("{:064x}", n);
}

class OutputsQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("outputs_queries_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory of this name, and its blocks would
    // add to the totals expected below.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(index_.Open(dir_.string(), {}).ok());
    using outputs::BlockTx;
    using outputs::TxOutput;
    // Block 1 pays "a" 50 and 0.1; block 2 spends the 50 (input 1 of T(3))
    // into 0.3 for "a" and the rest to "b".
    ASSERT_TRUE(index_
                    .ApplyBlock(1, T(101),
                                {BlockTx{T(1), {}, {TxOutput{0, {"a"}, false, 50}}},
                                 BlockTx{T(2), {}, {TxOutput{0, {"a"}, false, 0.1}}}})
                    .ok());
    // The outputs sum to 49.99999 against an input of 50, so 1000 satoshis go to neither address.
    ASSERT_TRUE(index_
                    .ApplyBlock(2, T(102),
                                {BlockTx{T(3),
                                         {{1, T(1), 0}},
                                         {TxOutput{0, {"a"}, false, 0.3},
                                          TxOutput{1, {"b"}, false, 49.69999}}}})
                    .ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Dereferences the parse result unchecked, so a body must be valid JSON even where the request
  // is meant to be refused.
  static json::Value Request(const std::string& body) { return *json::Parse(body); }
  // A failed query carries its complete JSON reply as the error text, so successes and failures
  // compare the same way.
  static std::string Text(const driver::QueryResult& r) { return r.ok() ? *r : r.error(); }

  std::filesystem::path dir_;
  outputs::OutputsIndex index_;
  // Keeps a pointer to index_, which must stay declared above it so that it is constructed first
  // and destroyed last.
  OutputsQueries queries_{"LTC", &index_};
};

// The replies write amounts with Writer::Satoshis, which must stay the
// bytes of the coins value the outputs index defines.
TEST(OutputsAmountsTest, SatoshisWrittenAsTheirCoinsValue) {
  // The last value is 2^26 coins and one satoshi: doubles there lie about 1.5e-8 apart, wider than
  // a satoshi, so the coins value is already rounded and both writers must still agree.
  for (int64_t sat : {int64_t{0}, int64_t{1}, int64_t{99}, int64_t{100}, int64_t{4999999999},
                      int64_t{2100000000000000}, int64_t{6710886400000001}}) {
    json::Writer coins, satoshis;
    coins.Double(outputs::ToCoins(sat));
    satoshis.Satoshis(sat);
    EXPECT_EQ(satoshis.str(), coins.str()) << sat;
  }
}

TEST_F(OutputsQueriesTest, Balance) {
  // Received is 50 + 0.1 + 0.3 = 50.4 and sent is 50, leaving 0.4. T(3) both spends from "a" and
  // pays it, yet adds one to txcount, hence 3 and not 4.
  EXPECT_EQ(Text(queries_.QueryBalance(Request(R"({"address":"a"})"))),
            R"({"address":"a","balance":0.4,"balancesat":40000000,"cointype":"LTC","errcode":0,)"
            R"("fundedcount":3,"height":2,"received":50.4,"receivedsat":5040000000,"sent":50,)"
            R"("sentsat":5000000000,"spentcount":1,"txcount":3,"unspentcount":2})");
  // An address the index has never seen is a success with zero totals, not an error.
  EXPECT_EQ(Text(queries_.QueryBalance(Request(R"({"address":"nobody"})"))),
            R"({"address":"nobody","balance":0,"balancesat":0,"cointype":"LTC","errcode":0,)"
            R"("fundedcount":0,"height":2,"received":0,"receivedsat":0,"sent":0,"sentsat":0,)"
            R"("spentcount":0,"txcount":0,"unspentcount":0})");
}

TEST_F(OutputsQueriesTest, UnspentOutputsInPages) {
  const std::string first = Text(queries_.QueryUtxo(Request(R"({"address":"a","limit":1})")));
  // The cursor is height, txid and output number of the last output listed. T(1)'s output is older
  // but spent, so the page starts at T(2).
  const std::string cursor = fmt::format("1:{}:0", T(2));
  EXPECT_EQ(first, R"({"address":"a","cointype":"LTC","errcode":0,"height":2,"next":")" + cursor +
                       R"(","utxos":[{"height":1,"n":0,"sat":10000000,"txid":")" + T(2) +
                       R"(","value":0.1}]})");
  // This page is full too, but nothing follows it, so "next" is empty: a full page alone does not
  // mean there is more.
  EXPECT_EQ(
      Text(queries_.QueryUtxo(Request(R"({"address":"a","limit":1,"after":")" + cursor + "\"}"))),
      R"({"address":"a","cointype":"LTC","errcode":0,"height":2,"next":"","utxos":[)"
      R"({"height":2,"n":0,"sat":30000000,"txid":")" +
          T(3) + R"(","value":0.3}]})");
  EXPECT_EQ(Text(queries_.QueryUtxo(Request(R"({"address":"b"})"))),
            R"({"address":"b","cointype":"LTC","errcode":0,"height":2,"next":"","utxos":[)"
            R"({"height":2,"n":1,"sat":4969999000,"txid":")" +
                T(3) + R"(","value":49.69999}]})");
  EXPECT_EQ(Text(queries_.QueryUtxo(Request(R"({"address":"nobody"})"))),
            R"({"address":"nobody","cointype":"LTC","errcode":0,"height":2,"next":"","utxos":[]})");
}

TEST_F(OutputsQueriesTest, Outspend) {
  // The 1 in "vin" is the input number given in block 2, while "n" repeats the output asked about.
  EXPECT_EQ(Text(queries_.QueryOutspend(Request(R"({"transcationid":")" + T(1) + R"(","n":0})"))),
            R"({"cointype":"LTC","errcode":0,"height":2,"n":0,"spent":true,"spentby":{"height":2,)"
            R"("txid":")" +
                T(3) + R"(","vin":1}})");
  EXPECT_EQ(Text(queries_.QueryOutspend(Request(R"({"transcationid":")" + T(3) + R"(","n":1})"))),
            R"({"cointype":"LTC","errcode":0,"height":2,"n":1,"spent":false,"spentby":null})");
  // Well-formed requests for outputs that do not exist get code 42, not 45. The last n is 2^32:
  // cut to 32 bits it would become 0, an output T(3) does have, and be answered as found.
  for (const std::string& unknown : {R"({"transcationid":")" + T(3) + R"(","n":2})",
                                     R"({"transcationid":")" + T(9) + R"(","n":0})",
                                     R"({"transcationid":")" + T(3) + R"(","n":4294967296})"}) {
    EXPECT_EQ(Text(queries_.QueryOutspend(Request(unknown))),
              R"({"errcode":42,"msg":"query trans by txid err"})")
        << unknown;
  }
}

TEST_F(OutputsQueriesTest, ParameterErrorsAndACoinWithoutTheIndex) {
  const std::string params = R"({"errcode":45,"msg":"parments error"})";
  // A missing, an empty and a non-string address are all refused alike.
  for (const char* body : {R"({})", R"({"address":""})", R"({"address":7})"}) {
    EXPECT_EQ(Text(queries_.QueryBalance(Request(body))), params) << body;
    EXPECT_EQ(Text(queries_.QueryUtxo(Request(body))), params) << body;
  }
  // Limits just outside the range 1 to 10000, a fraction and a number given as text are refused
  // rather than adjusted, as is an "after" that is not a cursor.
  for (const char* body : {R"({"address":"a","limit":0})", R"({"address":"a","limit":10001})",
                           R"({"address":"a","limit":1.5})", R"({"address":"a","limit":"2"})",
                           R"({"address":"a","after":3})", R"({"address":"a","after":"xyz"})"}) {
    EXPECT_EQ(Text(queries_.QueryUtxo(Request(body))), params) << body;
  }
  // An id of "x" is paired only with a missing or bad n, so those cases fail on n and not on the
  // id.
  for (const char* body :
       {R"({"n":0})", R"({"transcationid":"","n":0})", R"({"transcationid":"x"})",
        R"({"transcationid":"x","n":"0"})", R"({"transcationid":"x","n":-1})"}) {
    EXPECT_EQ(Text(queries_.QueryOutspend(Request(body))), params) << body;
  }
  // The requests below are well formed, so code 50 can only come from the null index.
  OutputsQueries none("BTC", nullptr);
  const std::string not_kept = R"({"errcode":50,"msg":"outputs index is not kept"})";
  EXPECT_EQ(Text(none.QueryBalance(Request(R"({"address":"a"})"))), not_kept);
  EXPECT_EQ(Text(none.QueryUtxo(Request(R"({"address":"a"})"))), not_kept);
  EXPECT_EQ(Text(none.QueryOutspend(Request(R"({"transcationid":"x","n":0})"))), not_kept);
}

}  // namespace
}  // namespace txg::query
