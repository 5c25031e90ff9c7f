/*
 * Checks the stored format from three sides: records must survive encoding and decoding unchanged,
 * damaged bytes must be refused, and unspent keys must compare bytewise in the order a scan relies
 * on. The damage cases alter real encodings or spell out bytes by hand, and one loop runs them
 * through the decoders. The tests work on strings alone and need no store.
 */
#include "outputs/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace txg::outputs {
namespace {

TEST(Satoshis, RoundsTheNodesAmountsExactly) {
  struct Case {
    double coins;
    int64_t sat;
  };
  // Values whose product with 10^8 is not an integer in doubles.
  for (const Case& c : {Case{0, 0}, Case{1e-8, 1}, Case{0.1, 10000000}, Case{0.29, 29000000},
                        Case{0.57, 57000000}, Case{1.00000001, 100000001}, Case{50, 5000000000},
                        Case{20999999.99999999, 2099999999999999}}) {
    auto sat = ToSatoshis(c.coins);
    ASSERT_TRUE(sat.ok()) << c.coins;
    EXPECT_EQ(*sat, c.sat) << c.coins;
    // Back in coins it is the double the node's text reads as.
    EXPECT_EQ(ToCoins(*sat), c.coins);
  }
  // -1e-8 is a single satoshi below zero and 1e11 is finite but above the limit of 4.6e10, so
  // every part of the range test is met.
  for (double bad : {-1e-8, double(NAN), double(INFINITY), 1e11})
    EXPECT_FALSE(ToSatoshis(bad).ok()) << bad;
}

const std::string kT1 = std::string(63, '0') + "1";
// Begins with a byte that is negative where char is signed and ends in one whose first digit is 0,
// two places where a conversion could slip.
const std::string kT2 = "ff" + std::string(60, 'a') + "09";

TEST(Txids, StoredAsTheirBytes) {
  auto bytes = ParseTxid(kT2);
  ASSERT_TRUE(bytes);
  // Without the cast a signed char would hold -1 here and not equal 0xFF.
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0xffu);
  EXPECT_EQ((*bytes)[31], 0x09);
  EXPECT_EQ(TxidText(std::string_view(bytes->data(), bytes->size())), kT2);
  // Only the node's form: 64 lowercase hex digits.
  for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'),
                                 "FF" + std::string(62, 'a'), std::string(63, 'a') + "g"})
    EXPECT_FALSE(ParseTxid(bad)) << bad;
  EXPECT_FALSE(OutputKey("t1", 0));
  EXPECT_FALSE(UnspentKey("a", 1, "T", 0));
}

TEST(Records, RoundTrip) {
  OutputRecord unspent{"addr", 123, 7, std::nullopt};
  // An output credited to no address can still be spent, so an empty owner must not be confused
  // with a missing spend.
  OutputRecord spent{"", 0, 9, Spend{kT2, 3, 12}};
  // Stretches the fields: the owner's length needs a two-byte varint, vin is the largest 32-bit
  // number, and the spend at the output's own height stores a distance of 0.
  OutputRecord large{std::string(300, 'x'), int64_t{1} << 62, uint64_t{1} << 40,
                     Spend{kT1, UINT32_MAX, uint64_t{1} << 40}};
  for (const OutputRecord& r : {unspent, spent, large}) {
    auto back = OutputRecord::Decode(*r.Encode());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, r);
  }
  EXPECT_FALSE((OutputRecord{"a", 1, 2, Spend{"t", 0, 3}}.Encode().ok()));
  // UINT64_MAX takes all ten varint bytes with a last byte of 1, the largest the reader accepts.
  for (const AddressTotals& totals :
       {AddressTotals{500, 200, 3, 4, 2}, AddressTotals{int64_t{1} << 62, 0, UINT64_MAX, 1, 0}})
    EXPECT_EQ(*AddressTotals::Decode(totals.Encode()), totals);
  Tip tip{42, "ff"};
  auto tip_back = Tip::Decode(tip.Encode());
  ASSERT_TRUE(tip_back.ok());
  EXPECT_EQ(tip_back->height, 42u);
  EXPECT_EQ(tip_back->hash, "ff");
  EXPECT_EQ(*DecodeVersion(EncodeVersion(kFormatVersion)), kFormatVersion);
  EXPECT_EQ(*DecodeSatoshis(EncodeSatoshis(4988990000)), 4988990000);

  // Runs of one txid, and a txid that comes back after another.
  UndoRecord undo{"h", "p", {{kT1, 0}, {kT1, 1}, {kT2, 300}, {kT1, 2}}, {{kT2, 5}}};
  auto undo_back = UndoRecord::Decode(*undo.Encode());
  ASSERT_TRUE(undo_back.ok()) << undo_back.error();
  EXPECT_EQ(undo_back->hash, "h");
  EXPECT_EQ(undo_back->previous_hash, "p");
  // The four created outpoints are stored as three runs, since the last one returns to kT1 after
  // kT2; equality shows that their order is kept.
  EXPECT_EQ(undo_back->created, undo.created);
  EXPECT_EQ(undo_back->spent, undo.spent);
  EXPECT_FALSE((UndoRecord{"h", "p", {{"t1", 0}}, {}}.Encode().ok()));

  // The decoder expects the key without its tag, address and zero byte, so the prefix is cut off.
  // 70000 takes three bytes and 256 two, which exercises the big-endian order.
  auto place =
      DecodeUnspentKeyRest(UnspentKey("a", 70000, kT2, 256)->substr(UnspentPrefix("a").size()));
  ASSERT_TRUE(place.ok());
  EXPECT_EQ(place->height, 70000u);
  EXPECT_EQ(TxidText(place->txid), kT2);
  EXPECT_EQ(place->n, 256u);
}

TEST(Records, DamagedValuesFail) {
  // Its first seven bytes are the owner with its length, the amount and the height with its spent
  // bit, so the cut at ten below leaves three bytes of the txid.
  const std::string output = *OutputRecord{"addr", 1, 2, Spend{kT1, 0, 3}}.Encode();
  const std::string undo = *UndoRecord{"h", "p", {{kT1, 0}}, {}}.Encode();
  // Begins with 01 09, the height as a count and one byte; the last two cases replace the count or
  // both bytes.
  const std::string rest = UnspentKey("a", 9, kT1, 1)->substr(UnspentPrefix("a").size());
  struct Case {
    const char* what;
    std::function<bool(std::string_view)> decodes;
    std::string value;
  };
  auto output_ok = [](std::string_view v) { return OutputRecord::Decode(v).ok(); };
  auto totals_ok = [](std::string_view v) { return AddressTotals::Decode(v).ok(); };
  auto undo_ok = [](std::string_view v) { return UndoRecord::Decode(v).ok(); };
  auto sat_ok = [](std::string_view v) { return DecodeSatoshis(v).ok(); };
  auto key_ok = [](std::string_view v) { return DecodeUnspentKeyRest(v).ok(); };
  // Strings with a zero byte inside get an explicit length or are joined from pieces, because a
  // bare literal would end at the zero. The negative amount is nine FF bytes and 01, which reads
  // as -1; 81 00 is the number 1 padded with a needless byte.
  const std::vector<Case> cases = {
      {"output cut short", output_ok, output.substr(0, output.size() - 1)},
      {"output with a byte more", output_ok, output + "x"},
      {"output's spend cut in its txid", output_ok, output.substr(0, 10)},
      {"owner length past the end", output_ok,
       "\x7f"
       "ab"},
      {"a negative amount", output_ok, '\0' + std::string(9, '\xff') + "\x01" + '\0'},
      {"totals cut short", totals_ok, "\x01\x02\x03\x04"},
      {"a varint that never ends", totals_ok, "\x01\x02\x03\x04\x85"},
      {"a varint of more than 64 bits", sat_ok, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"},
      {"a varint with a needless byte", sat_ok, std::string("\x81\0", 2)},
      {"an empty unspent entry", sat_ok, ""},
      {"undo cut short", undo_ok, undo.substr(0, undo.size() - 1)},
      {"undo with a count past the end", undo_ok, "\x01h\x01p\x7f"},
      {"undo with an empty run", undo_ok, "\x01h\x01p\x01" + std::string(32, 'x') + '\0' + '\0'},
      {"unspent key cut short", key_ok, rest.substr(0, rest.size() - 1)},
      {"unspent key with a long number", key_ok, std::string("\x09", 1) + rest.substr(1)},
      {"unspent key with a leading zero", key_ok, std::string("\x02\x00\x09", 3) + rest.substr(2)},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.decodes(c.value)) << c.what;
}

TEST(Keys, UnspentEntriesSortByHeightThenTxidThenN) {
  const std::string t1(64, '1'), t2(64, '2');
  auto key = [](std::string_view a, uint64_t h, const std::string& t, uint32_t n) {
    return *UnspentKey(a, h, t, n);
  };
  // In these comparisons the fields after the deciding one are larger on the left or equal, so a
  // key that weighed them first would fail.
  EXPECT_LT(key("a", 2, t2, 9), key("a", 10, t1, 0));
  // The byte counts differ here, 01 FF against 02 01 00. As varints the heights would be FF 01 and
  // 80 02 and sort the wrong way round.
  EXPECT_LT(key("a", 255, t2, 9), key("a", 256, t1, 0));
  EXPECT_LT(key("a", 0, t2, 9), key("a", 1, t1, 0));
  EXPECT_LT(key("a", UINT32_MAX, t2, 9), key("a", uint64_t{1} << 40, t1, 0));
  EXPECT_LT(key("a", 10, t1, 9), key("a", 10, t2, 0));
  EXPECT_LT(key("a", 10, t1, 2), key("a", 10, t1, 256));
  EXPECT_LT(key("a", 10, t1, 255), key("a", 10, t1, 256));
  // A height's start lies above the entries of lower heights and below its own, so it can begin or
  // end a scan.
  EXPECT_LT(key("a", 10, t1, 9), UnspentHeightStart("a", 11));
  EXPECT_LT(UnspentHeightStart("a", 10), key("a", 10, t1, 0));
  // One address's entries never mix with those of a longer address.
  EXPECT_NE(key("ab", 1, t1, 0).rfind(UnspentPrefix("a"), 0), 0u);
}

}  // namespace
}  // namespace txg::outputs
