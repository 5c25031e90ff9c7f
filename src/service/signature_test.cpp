#include "service/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace txg::service {
namespace {

TEST(SignatureTest, IsLowerHexSha1OfPathTimestampKey) {
  // FIPS 180-4 test vectors, split over path, timestamp and key in different ways.
  EXPECT_EQ(Signature("a", "b", "c"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Signature("", "abc", ""), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Signature("", "", ""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(SignatureTest, AcceptsOnlyTheExactLowerCaseDigest) {
  const std::string path = "/v1/txdepot/blockheight";
  const std::string key = "0123456789abcdef";
  const std::string good = Signature(path, "1700000000", key);
  std::string upper = good;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  ASSERT_NE(upper, good);  // the digest has letters

  EXPECT_TRUE(CheckSignature(path, "1700000000", good, key));
  const struct {
    const char* name;
    std::string path, timestamp, signature;
  } refused[] = {
      {"upper-case digits", path, "1700000000", upper},
      {"one digit short", path, "1700000000", good.substr(0, 39)},
      {"one digit more", path, "1700000000", good + "0"},
      {"empty", path, "1700000000", ""},
      {"other timestamp", path, "1700000001", good},
      {"other path", "/v1/txdepot/transid", "1700000000", good},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(CheckSignature(c.path, c.timestamp, c.signature, key)) << c.name;
}

TEST(SignatureTest, CoversOnlyPathTimestampAndKey) {
  const std::string key = "k";
  EXPECT_EQ(Signature("/p", "t", key), Signature("/p", "t", key));
  EXPECT_NE(Signature("/p", "t", key), Signature("/p", "t", "k2"));
  // Path, timestamp and key are joined with nothing between them.
  EXPECT_EQ(Signature("/p", "t1", key), Signature("/pt", "1", key));
}

TEST(SignatureTest, FreshTimestampIsUnixSecondsWithinTheAge) {
  const int64_t now = 1700000000;
  const struct {
    const char* timestamp;
    bool fresh;
  } cases[] = {
      {"1700000000", true},
      {"1699999940", true},
      {"1700000060", true},
      {"1699999939", false},
      {"1700000061", false},
      {"0", false},
      {"", false},
      {"+1700000000", false},
      {"-1", false},
      {" 1700000000", false},
      {"1700000000 ", false},
      {"1.7e9", false},
      {"0001700000000", true},
      {"99999999999999999999", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FreshTimestamp(c.timestamp, now, 60), c.fresh) << c.timestamp;
}

}  // namespace
}  // namespace txg::service
