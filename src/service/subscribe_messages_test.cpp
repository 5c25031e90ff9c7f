/*
 * Feeds signed envelopes to both parsers and checks the fields read or the code of the refusal.
 * Rules are built with a fixed `now`, so the results do not depend on the clock. Each refused case
 * breaks one thing in an otherwise acceptable message where it can, which ties the expected code
 * to the step that refuses.
 */
#include "service/subscribe_messages.h"

#include <gtest/gtest.h>

#include "service/test_support.h"

namespace txg::service {
namespace {

constexpr const char* kKey = "k3y";

// A different `key` gives a signature the rule does not accept; a different `ts` is signed
// correctly and changes only the age.
std::string Envelope(const std::string& rest, const std::string& ts = "1700000000",
                     const std::string& key = kKey) {
  return testing::SignedEnvelope(std::string(kSubscribePath), rest, key, ts);
}

TEST(SubscribeMessages, Subscription) {
  // A max_age of 0 turns the age check off.
  const SignatureRule rule{kKey, 0, 1700000000};
  auto ok = ParseSubscription(
      Envelope(R"(,"cointype":"ltc","blocks":true,"addresses":["a","b","a"],"unconfirmed":false)"),
      rule, 2);
  ASSERT_FALSE(ok.refusal) << ok.refusal.why;
  EXPECT_EQ(ok.message.cointype, "ltc");
  EXPECT_TRUE(ok.message.blocks);
  EXPECT_FALSE(ok.message.unconfirmed);
  EXPECT_EQ(ok.message.addresses, (std::vector<std::string>{"a", "b"}));  // repeats once

  struct Case {
    std::string text;
    int code;
  };
  const Case refused[] = {
      {"not json", 4},
      {"[1]", 4},
      {Envelope(R"(,"cointype":"ltc")", "1700000000", "other key"), 3},
      {R"({"timestamp":"1700000000","signature":"","cointype":"ltc"})", 3},
      // The signature is checked before the form of the rest.
      {R"({"timestamp":"1","signature":"x","blocks":"yes"})", 3},
      {Envelope(R"(,"blocks":true)"), 4},  // no cointype
      {Envelope(R"(,"cointype":"ltc","blocks":"yes")"), 4},
      {Envelope(R"(,"cointype":"ltc","unconfirmed":1)"), 4},
      {Envelope(R"(,"cointype":"ltc","addresses":"a")"), 4},
      {Envelope(R"(,"cointype":"ltc","addresses":["a",2])"), 4},
      {Envelope(R"(,"cointype":"ltc","addresses":[""])"), 4},
      {Envelope(R"(,"cointype":"ltc","addresses":["a","b","c"])"), 6},
  };
  for (const Case& c : refused) {
    // With a limit of 2, three distinct addresses are refused with 6, while a, b, a above passes
    // as two.
    auto parsed = ParseSubscription(c.text, rule, 2);
    EXPECT_EQ(parsed.refusal.code, c.code) << c.text;
  }
}

TEST(SubscribeMessages, StaleTimestampIsRefusedWhenAgeIsChecked) {
  const std::string text = Envelope(R"(,"cointype":"ltc")", "1700000000");
  // 100 seconds old against an allowed 60: refused. The next line is 30 seconds old and passes
  // with the same text.
  EXPECT_EQ(ParseSubscription(text, {kKey, 60, 1700000100}, 10).refusal.code, 3);
  EXPECT_FALSE(ParseSubscription(text, {kKey, 60, 1700000030}, 10).refusal);
}

TEST(SubscribeMessages, AddressChange) {
  const SignatureRule rule{kKey, 0, 0};
  auto ok = ParseAddressChange(Envelope(R"(,"cointype":"ltc","add":["c"],"remove":["a"])"), rule);
  ASSERT_FALSE(ok.refusal) << ok.refusal.why;
  EXPECT_EQ(ok.message.add, std::vector<std::string>{"c"});
  EXPECT_EQ(ok.message.remove, std::vector<std::string>{"a"});
  // The number 1 in the list is a fault of form, so the code is 4.
  EXPECT_EQ(ParseAddressChange(Envelope(R"(,"cointype":"ltc","add":[1])"), rule).refusal.code, 4);
  EXPECT_EQ(ParseAddressChange(Envelope(R"(,"add":["c"])"), rule).refusal.code, 4);
  // The fields are right but the key is not, so the signature decides: 3.
  EXPECT_EQ(ParseAddressChange(Envelope(R"(,"cointype":"ltc","add":["c"])", "1", "bad"), rule)
                .refusal.code,
            3);
}

}  // namespace
}  // namespace txg::service
