/*
 * Pins the stored form of block and transaction records byte for byte and holds the ways of
 * reading a block record against each other. Decode is the yardstick: DecodeForReply has to accept
 * and refuse the same texts and write the same bytes, while TakeApart, which takes only the
 * writer's own form, has to write what the decoded record writes. The transaction test encodes a
 * record and reads an output back from the stored text. The checks on written records compare
 * whole strings, so a change in member order or number form shows as a failure.
 */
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
  // nextblockhash was not set and still appears, as an empty string: an unset member is written,
  // not left out.
  EXPECT_EQ(
      stored,
      R"({"difficulty":4.656542373906925e-10,"hash":"h","height":7,"merkleroot":"m","nextblockhash":"",)"
      R"("nonce":2,"previousblockhash":"p","size":250,"time":1600000000,"txcount":1,"txids":["t"],)"
      R"("version":536870912})");

  auto read = BlockRecord::Decode(stored);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->hash, "h");
  // The stored text says 7, yet the decoded record says 0. A reader has to set the height itself
  // before writing the record again; only then do the bytes match.
  EXPECT_EQ(read->height, 0u) << "the height is the key's, not read back";
  read->height = 7;
  EXPECT_EQ(read->Encode().value(), stored);

  // A reply's own members fall into name order among the record's.
  const ExtraMember extra[] = {{"allfee", [](json::Writer& w) { w.Uint(1); }},
                               {"errcode", [](json::Writer& w) { w.Uint(0); }},
                               {"zz", [](json::Writer& w) { w.Null(); }}};
  json::Writer w;
  // The three names try the places of the merge: allfee goes before difficulty, errcode between
  // difficulty and hash, zz after version. The record is empty, so its numbers come out as 0, its
  // strings as "" and its unset txids as null.
  BlockRecord{}.Write(w, extra);
  EXPECT_EQ(
      w.str(),
      R"({"allfee":1,"difficulty":0,"errcode":0,"hash":"","height":0,"merkleroot":"","nextblockhash":"",)"
      R"("nonce":0,"previousblockhash":"","size":0,"time":0,"txcount":0,"txids":null,"version":0,"zz":null})");
}

TEST(BlockRecordTest, DecodingFailsWithTheFieldsName) {
  // The second case decodes for two reasons: HASH matches hash without regard to case, and a
  // height of the wrong type does no harm because that member is not read. The errors name the
  // field as Hash or Txids, not as the stored member is spelled.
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
    // A successful decode counts as the empty text, so this one comparison checks both whether
    // decoding failed and with which words.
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
  // Adding an element may move the ones before it, so the coinbase reference must not be used from
  // here on.
  InputEntry& spending = t.vin.emplace_back();
  spending.asm_text = "sig";
  spending.value = 0.5;
  // The braces fill OutputEntry in declaration order: addresses, asm_text, n, value. The value
  // 1e-8 also shows that a small amount is stored with an exponent.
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
  // The record has a single output, numbered 0, so asking for 1 is NotFound. A text that does not
  // parse has to give a different kind of error, or a damaged record would pass for one that lacks
  // the output.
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
  // The first two lists are in the writer's form. Later ones are null, absent, spaced with blanks,
  // escaped, holding a null, or given twice under names that differ in case. The last three have a
  // number among the txids, a number as hash and an object left unclosed, to compare how both
  // decoders fail.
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
    // This has to stop the test on a mismatch, because the lines below take the value or the error
    // of both results on the strength of decoded alone.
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

// A record taken apart writes the same bytes as the record decoded (its
// height set by the reader) when its stored bytes are as the writer writes
// them; any other stored form is refused, to be decoded.
TEST(BlockRecordTest, TakenApartWritesWhatDecodingWrites) {
  const std::string written =
      R"({"difficulty":4.656542373906925e-10,"hash":"h","height":7,"merkleroot":"m",)"
      R"("nextblockhash":"","nonce":0,"previousblockhash":"p","size":285,"time":1700000000,)"
      R"("txcount":2,"txids":["a","b"],"version":536870912})";
  // What the writer stores is taken apart.
  BlockRecord record;
  // The members left unset are stored as zeros and empty strings, so this also shows that
  // TakeApart accepts a record that is only partly filled.
  record.difficulty = 4.656542373906925e-10;
  record.hash = "h";
  record.height = 7;
  record.txids = std::vector<std::string>{"a", "b"};
  auto encoded = record.Encode();
  ASSERT_TRUE(encoded.ok());
  EXPECT_TRUE(BlockRecord::TakeApart(*encoded).has_value()) << *encoded;
  // Replaces the first occurrence of `from` in the written record, so each case differs from it in
  // one place. `from` has to occur there: otherwise find gives npos and replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = written;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The pairs mark the edge of the accepted form. 18446744073709551615 is the largest uint64_t and
  // is taken, one more is refused; 1e+21 is the writer's form, 1e21 is the same number written
  // otherwise.
  const struct {
    std::string stored;
    bool taken_apart;
  } cases[] = {
      {written, true},
      {with(R"(["a","b"])", "[]"), true},
      {with(R"(["a","b"])", "null"), true},
      {with(R"(["a","b"])", R"([""])"), true},
      {with("4.656542373906925e-10", "0"), true},
      {with("4.656542373906925e-10", "-0"), true},
      {with("4.656542373906925e-10", "1e+21"), true},
      {with("\"height\":7", "\"height\":18446744073709551615"), true},
      {with("\"nonce\":0", "\"nonce\":18446744073709551615"), true},
      // Numbers, strings and lists in another form than the writer's.
      {with("4.656542373906925e-10", "4.6565423739069250e-10"), false},
      {with("4.656542373906925e-10", "1e21"), false},
      {with("4.656542373906925e-10", "1.0"), false},
      {with("\"nonce\":0", "\"nonce\":00"), false},
      {with("\"nonce\":0", "\"nonce\":-1"), false},
      {with("\"nonce\":0", "\"nonce\":18446744073709551616"), false},
      {with("\"size\":285", "\"size\":2.5"), false},
      {with("\"hash\":\"h\"", R"("hash":"\u0068")"), false},
      {with("\"hash\":\"h\"", R"("hash":"<h>")"), false},
      {with("\"hash\":\"h\"", R"("hash":"h\"x")"), false},
      {with(R"(["a","b"])", R"(["a",  "b"])"), false},
      {with(R"(["a","b"])", R"(["a",null])"), false},
      {with(R"(["a","b"])", R"(["a",1])"), false},
      {with(R"(["a","b"])", R"(["a\/","b"])"), false},
      {with(R"(["a","b"])", R"(["a","b")"), false},
      // Members of the wrong type, renamed, missing, repeated or out of order.
      {with("\"hash\":\"h\"", "\"hash\":2"), false},
      {with("\"hash\":\"h\"", "\"Hash\":\"h\""), false},
      {with("\"hash\":\"h\",", ""), false},
      {with("\"merkleroot\":\"m\"", "\"merkleroot\":\"m\",\"merkleroot\":\"x\""), false},
      {with("\"hash\":\"h\",\"height\":7", "\"height\":7,\"hash\":\"h\""), false},
      {with("\"version\":536870912", "\"version\":536870912,\"z\":1"), false},
      // Blanks, trailing bytes, other documents.
      {written + " ", false},
      {written + "x", false},
      {" " + written, false},
      {with("{", "{ "), false},
      {"null", false},
      {"{}", false},
      {"", false},
  };
  // Sorted by name, as Write requires. The first two come before difficulty, and errcode falls
  // between difficulty and hash.
  const ExtraMember extra[] = {
      {"allfeevalue", [](json::Writer& w) { w.Double(0.5); }},
      {"cointype", [](json::Writer& w) { w.String("LTC"); }},
      {"errcode", [](json::Writer& w) { w.Uint(0); }},
  };
  for (const auto& c : cases) {
    auto parts = BlockRecord::TakeApart(c.stored);
    ASSERT_EQ(parts.has_value(), c.taken_apart) << c.stored;
    if (!parts) continue;
    auto decoded = BlockRecord::DecodeForReply(c.stored);
    ASSERT_TRUE(decoded.ok()) << c.stored;
    EXPECT_EQ(parts->hash, decoded->hash) << c.stored;
    // 7 is the height in most of the stored texts, while 0 and 123456 are in none, so the output
    // has to follow the argument and not the stored member.
    for (uint64_t height : {uint64_t{7}, uint64_t{0}, uint64_t{123456}}) {
      decoded->height = height;
      json::Writer a, b;
      decoded->Write(a, extra);
      parts->Write(b, height, extra);
      EXPECT_EQ(b.str(), a.str()) << c.stored;
    }
  }
}

}  // namespace
}  // namespace txg::store
