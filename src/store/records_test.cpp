#include "store/records.h"

#include <gtest/gtest.h>

namespace txg::store {
namespace {

TEST(BlockRecordTest, WritesMembersInNameOrderAndReadsThemBack) {
  BlockRecord b;
  b.difficulty = 4.656542373906925e-10;
  b.hash = "h";
  b.height = 7;
  b.merkleroot = "m";
  b.nonce = 2;
  b.previousblockhash = "p";
  b.size = 250;
  b.time = 1600000000;
  b.txcount = 1;
  b.txids = std::vector<std::string>{"t"};
  b.version = 536870912;
  const std::string stored = b.Encode().value();
  EXPECT_EQ(
      stored,
      R"({"difficulty":4.656542373906925e-10,"hash":"h","height":7,"merkleroot":"m","nextblockhash":"",)"
      R"("nonce":2,"previousblockhash":"p","size":250,"time":1600000000,"txcount":1,"txids":["t"],)"
      R"("version":536870912})");

  auto read = BlockRecord::Decode(stored);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->hash, "h");
  EXPECT_EQ(read->height, 0u) << "the height is the key's, not read back";
  read->height = 7;
  EXPECT_EQ(read->Encode().value(), stored);

  // A reply's own members fall into name order among the record's.
  const ExtraMember extra[] = {{"allfee", [](json::Writer& w) { w.Uint(1); }},
                               {"errcode", [](json::Writer& w) { w.Uint(0); }},
                               {"zz", [](json::Writer& w) { w.Null(); }}};
  json::Writer w;
  BlockRecord{}.Write(w, extra);
  EXPECT_EQ(
      w.str(),
      R"({"allfee":1,"difficulty":0,"errcode":0,"hash":"","height":0,"merkleroot":"","nextblockhash":"",)"
      R"("nonce":0,"previousblockhash":"","size":0,"time":0,"txcount":0,"txids":null,"version":0,"zz":null})");
}

TEST(BlockRecordTest, DecodingFailsWithTheFieldsName) {
  struct Case {
    std::string stored;
    std::string error;  // empty: decodes
  } cases[] = {
      {"null", ""},
      {R"({"HASH":"x","height":"not read"})", ""},
      {R"({"hash":1})", "json: cannot unmarshal number into Go struct field Hash of type string"},
      {R"({"txids":[1]})",
       "json: cannot unmarshal number into Go struct field Txids of type string"},
      {"[]", "json: cannot unmarshal array into Go value of type record"},
  };
  for (const Case& c : cases) {
    auto read = BlockRecord::Decode(c.stored);
    EXPECT_EQ(read.ok() ? "" : read.error(), c.error) << c.stored;
  }
}

TEST(TransactionRecordTest, CoinbaseAndSpendingInputs) {
  TransactionRecord t;
  t.blockheight = 3;
  t.txid = "ab";
  InputEntry& coinbase = t.vin.emplace_back();
  coinbase.is_coinbase = true;
  coinbase.coinbase = "03";
  InputEntry& spending = t.vin.emplace_back();
  spending.asm_text = "sig";
  spending.value = 0.5;
  t.vout.push_back({std::vector<std::string>{"a"}, "OP_DUP", 0, 1e-8});
  const std::string stored = t.Encode().value();
  EXPECT_EQ(
      stored,
      R"({"blockheight":3,"confirmations":0,"feevalue":0,"inputvalue":0,"outputvalue":0,"size":0,"time":0,)"
      R"("txid":"ab","vin":[{"coinbase":"03"},{"addresses":null,"asm":"sig","value":0.5}],)"
      R"("vout":[{"addresses":["a"],"asm":"OP_DUP","n":0,"value":1e-8}]})");

  auto out = ReadSpentOutput(stored, 0);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->addresses, std::vector<std::string>{"a"});
  EXPECT_EQ(out->value, 1e-8);
  EXPECT_TRUE(ReadSpentOutput(stored, 1).IsNotFound());
  EXPECT_FALSE(ReadSpentOutput("{", 0).IsNotFound());
}

}  // namespace
}  // namespace txg::store

namespace txg::store {
namespace {

// Keeping the txids as stored writes the same reply as decoding them, and
// fails where decoding fails.
TEST(BlockRecordTest, TxidsKeptAsStoredWriteTheSameBytes) {
  const std::string stored[] = {
      R"({"hash":"h","txids":["a","b"],"version":1})",
      R"({"hash":"h","txids":[],"version":1})",
      R"({"hash":"h","txids":null})",
      R"({"hash":"h"})",
      R"({"hash":"h","txids":[ "a" , "b" ]})",
      R"({"hash":"h","txids":["a\u0041","<b>"]})",
      R"({"hash":"h","txids":["a",null]})",
      R"({"hash":"h","TXIDS":["a"],"txids":["b"]})",
      R"({"hash":"h","txids":["a",1]})",
      R"({"hash":2,"txids":["a"]})",
      R"({"hash":"h","txids":["a"])",
  };
  for (const std::string& s : stored) {
    auto decoded = BlockRecord::Decode(s);
    auto kept = BlockRecord::DecodeForReply(s);
    ASSERT_EQ(kept.ok(), decoded.ok()) << s;
    if (!decoded.ok()) {
      EXPECT_EQ(kept.error(), decoded.error()) << s;
      continue;
    }
    json::Writer a, b;
    decoded->Write(a);
    kept->Write(b);
    EXPECT_EQ(b.str(), a.str()) << s;
  }
}

}  // namespace
}  // namespace txg::store
