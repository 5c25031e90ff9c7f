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
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},  // valid UTF-8 kept
      {"\xff", "\"\\xff\""},                  // invalid byte escaped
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
