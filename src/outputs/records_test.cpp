#include "outputs/records.h"

#include <gtest/gtest.h>

#include <cmath>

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
  for (double bad : {-1e-8, double(NAN), double(INFINITY), 1e11})
    EXPECT_FALSE(ToSatoshis(bad).ok()) << bad;
}

TEST(Records, RoundTrip) {
  OutputRecord unspent{"addr", 123, 7, std::nullopt};
  OutputRecord spent{"", 0, 9, Spend{std::string(64, 'a'), 3, 12}};
  for (const OutputRecord& r : {unspent, spent}) {
    auto back = OutputRecord::Decode(r.Encode());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
  }
  AddressTotals totals{500, 200, 3, 4, 2};
  EXPECT_EQ(*AddressTotals::Decode(totals.Encode()), totals);
  Tip tip{42, "ff"};
  auto tip_back = Tip::Decode(tip.Encode());
  ASSERT_TRUE(tip_back.ok());
  EXPECT_EQ(tip_back->height, 42u);
  EXPECT_EQ(tip_back->hash, "ff");

  UndoRecord undo{"h", "p", {{"t1", 0}, {"t1", 1}}, {{"t0", 5}}, {{"a", {1, 2, 3, 4, 5}}}};
  auto undo_back = UndoRecord::Decode(undo.Encode());
  ASSERT_TRUE(undo_back.ok());
  EXPECT_EQ(undo_back->hash, "h");
  EXPECT_EQ(undo_back->previous_hash, "p");
  EXPECT_EQ(undo_back->created, undo.created);
  EXPECT_EQ(undo_back->spent, undo.spent);
  EXPECT_EQ(undo_back->deltas, undo.deltas);
}

TEST(Records, DamagedValuesFail) {
  const std::string output = OutputRecord{"addr", 1, 2, Spend{"t", 0, 3}}.Encode();
  EXPECT_FALSE(OutputRecord::Decode(output.substr(0, output.size() - 1)).ok());
  EXPECT_FALSE(OutputRecord::Decode(output + "x").ok());
  EXPECT_FALSE(AddressTotals::Decode("short").ok());
  EXPECT_FALSE(UndoRecord::Decode(std::string(4, '\xff')).ok());  // a length past the end
  EXPECT_FALSE(DecodeSatoshis("1234567").ok());
}

TEST(Keys, UnspentEntriesSortByHeightThenTxidThenN) {
  const std::string t1(64, '1'), t2(64, '2');
  EXPECT_LT(UnspentKey("a", 2, t2, 9), UnspentKey("a", 10, t1, 0));
  EXPECT_LT(UnspentKey("a", 10, t1, 9), UnspentKey("a", 10, t2, 0));
  EXPECT_LT(UnspentKey("a", 10, t1, 2), UnspentKey("a", 10, t1, 256));
  // One address's entries never mix with those of a longer address.
  EXPECT_NE(UnspentKey("ab", 1, t1, 0).rfind(UnspentPrefix("a"), 0), 0u);
}

}  // namespace
}  // namespace txg::outputs
