#include <gtest/gtest.h>

#include <atomic>

#include "core/result.h"
#include "core/text.h"
#include "core/thread_pool.h"

namespace txg {
namespace {

TEST(GoQuote, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"BTX", "\"BTX\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01\x7f", "\"\\n\\t\\x01\\x7f\""},
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},  // printable UTF-8 kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xff", "\"\\xff\""},  // bytes of no valid sequence, one by one
      {"\xe4\xb8", "\"\\xe4\\xb8\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},          // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xf5\x80\x80\x80", "\"\\xf5\\x80\\x80\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"BTC\xc2\x85x", "\"BTC\\u0085x\""},        // C1 control
      {"B\xc2\xa0", "\"B\\u00a0\""},              // no-break space
      {"\xe2\x80\x8b\xef\xbb\xbf", "\"\\u200b\\ufeff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // a format character above U+FFFF
      {"\xee\x80\x80", "\"\\ue000\""},           // private use
  };
  for (const auto& c : cases) EXPECT_EQ(text::GoQuote(c.in), c.out) << c.in;
}

TEST(Result, TellsNotFoundFromFailure) {
  Result<int> missing = Status::NotFound();
  Result<int> failed = Status::Error("disk on fire");
  Result<int> value = 7;
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(failed.IsNotFound());
  EXPECT_EQ(failed.error(), "disk on fire");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
}

TEST(ThreadPool, RunAllWaitsForEveryTask) {
  CompletionCounter done;
  std::atomic<int> sum{0};
  ThreadPool pool(4);
  for (int round = 0; round < 2; ++round) {
    RunAll(pool, 100, done, [&](size_t i) { sum += static_cast<int>(i) + 1; });
    EXPECT_EQ(done.Get(), 100u);
  }
  EXPECT_EQ(sum.load(), 2 * 5050);
}

}  // namespace
}  // namespace txg
