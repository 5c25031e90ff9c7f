#include "driver/driver.h"

#include <gtest/gtest.h>

namespace txg::driver {
namespace {

class NullDriver : public Template {
 public:
  bool InitDriver() override { return true; }
  bool Started() const override { return true; }
  QueryResult QueryBlockHeight(const json::Value&) override { return std::string(); }
  QueryResult QueryBlockInfo(const json::Value&) override { return std::string(); }
  QueryResult QueryByAddress(const json::Value&) override { return std::string(); }
  QueryResult QueryByBlockId(const json::Value&) override { return std::string(); }
  QueryResult QueryByTransId(const json::Value&) override { return std::string(); }
  QueryResult QueryTransInfo(const json::Value&) override { return std::string(); }
};

TEST(Registry, LookupIsExactAndReturnsTheRegisteredObject) {
  ClearRegistryForTest();
  auto btc = std::make_shared<NullDriver>();
  Register("BTC", btc);
  Register("BTC", std::make_shared<NullDriver>());  // ignored: the first stays

  auto found = New("BTC");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, btc.get());
  EXPECT_EQ(*New("BTC"), *found);

  struct Case {
    std::string name, error;
  } cases[] = {
      {"btc", "unknown driver \"btc\""},
      {"", "unknown driver \"\""},
      {"B\"T\\X", "unknown driver \"B\\\"T\\\\X\""},
  };
  for (const auto& c : cases) {
    auto r = New(c.name);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  ClearRegistryForTest();
}

TEST(Routes, ExactPaths) {
  const auto& routes = Handler();
  EXPECT_EQ(routes.size(), 9u);
  EXPECT_EQ(routes.at("/v1/txdepot/balance"), &Template::QueryBalance);
  EXPECT_EQ(routes.at("/v1/txdepot/utxo"), &Template::QueryUtxo);
  EXPECT_EQ(routes.at("/v1/txdepot/outspend"), &Template::QueryOutspend);
  EXPECT_EQ(routes.at("/v1/txdepot/transid"), &Template::QueryByTransId);
  EXPECT_EQ(routes.at("/v1/txdepot/blockheight"), &Template::QueryBlockHeight);
  EXPECT_EQ(routes.count("/v1/txdepot/transid/"), 0u);
  EXPECT_EQ(routes.count("/V1/txdepot/transid"), 0u);
}

}  // namespace
}  // namespace txg::driver
