/*
 * Checks two lookups: driver names to registered objects, and request paths to rows of Template
 * member pointers. The registry test empties the registry before and after itself, because the
 * registrations outlive a single call and would otherwise reach other tests. The route test needs
 * no registered driver, since it compares pointers and never calls through them.
 */
#include "driver/driver.h"

#include <gtest/gtest.h>

namespace txg::driver {
namespace {

// Exists only to give the registry distinct objects to hold; the tests compare its address and
// call none of its methods.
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
  // Comparing addresses proves that the first registration survived the second, and that New hands
  // out the shared object, not a fresh one.
  EXPECT_EQ(*found, btc.get());
  EXPECT_EQ(*New("BTC"), *found);

  // The lookup is case-sensitive, and the error quotes the name with escapes: the five characters
  // B"T\X appear as B\"T\\X.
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

// One row per path, in path order, each found by its exact path only; the
// block height (which asks the node) alone has no answer without a worker.
TEST(Routes, OneRowPerExactPath) {
  const auto routes = Routes();
  ASSERT_EQ(routes.size(), 10u);
  for (size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) {
      // Strictly less, so a duplicate path fails as well as a misplaced one.
      EXPECT_LT(routes[i - 1].path, routes[i].path);
    }
    // Compares addresses, so both functions must expose the same table, not copies.
    EXPECT_EQ(FindRoute(routes[i].path), &routes[i]);
    EXPECT_EQ(routes[i].quick == nullptr, routes[i].path == "/v1/txdepot/blockheight")
        << routes[i].path;
  }
  const Route* transid = FindRoute("/v1/txdepot/transid");
  ASSERT_NE(transid, nullptr);
  EXPECT_EQ(transid->work, &Template::QueryByTransId);
  EXPECT_EQ(transid->quick, &Template::QueryByTransIdWithin);
  EXPECT_EQ(FindRoute("/v1/txdepot/blockheight")->work, &Template::QueryBlockHeight);
  EXPECT_EQ(FindRoute("/v1/txdepot/balance")->work, &Template::QueryBalance);
  EXPECT_EQ(FindRoute("/v1/txdepot/utxo")->quick, &Template::QueryUtxoWithin);
  EXPECT_EQ(FindRoute("/v1/txdepot/outspend")->work, &Template::QueryOutspend);
  // No trailing slash, change of case or empty path is normalised into a match.
  for (std::string_view other : {"/v1/txdepot/transid/", "/V1/txdepot/transid", "", "/"})
    EXPECT_EQ(FindRoute(other), nullptr) << other;
}

}  // namespace
}  // namespace txg::driver
