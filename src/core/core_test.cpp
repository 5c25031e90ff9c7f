#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/text.h"
#include "core/thread_pool.h"

namespace txg {
namespace {

TEST(QuoteForMessage, EscapesQuotesBackslashesAndControls) {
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
      {"\xc0\x80", "\"\\xc0\\x80\""},           // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xf5\x80\x80\x80", "\"\\xf5\\x80\\x80\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"BTC\xc2\x85x", "\"BTC\\u0085x\""},               // C1 control
      {"B\xc2\xa0", "\"B\\u00a0\""},                     // no-break space
      {"\xe2\x80\x8b\xef\xbb\xbf", "\"\\u200b\\ufeff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // a format character above U+FFFF
      {"\xee\x80\x80", "\"\\ue000\""},          // private use
  };
  for (const auto& c : cases) EXPECT_EQ(text::QuoteForMessage(c.in), c.out) << c.in;
}

// Only an ASCII capital in the first place is lowered.
TEST(TextHelpers, LowerFirstAndErrnoText) {
  const std::pair<std::string, std::string> cases[] = {
      {"Connection refused", "connection refused"},
      {"EOF", "eOF"},
      {"already lower", "already lower"},
      {"", ""},
      {"@A", "@A"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
      {"Z", "z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::LowerFirst(in), out) << in;
  EXPECT_EQ(text::ErrnoText("open", "/no/such.toml", ENOENT),
            "open /no/such.toml: no such file or directory");
  EXPECT_EQ(text::ErrnoText("read", "", EISDIR), "read : is a directory");
}

TEST(TextHelpers, HexDigits) {
  std::string lower, upper;
  for (int b : {0x00, 0x09, 0x0a, 0x7f, 0xa5, 0xff}) {
    text::AppendHexByte(lower, static_cast<unsigned char>(b));
    text::AppendHexByte(upper, static_cast<unsigned char>(b), text::kHexUpper);
  }
  EXPECT_EQ(lower, "00090a7fa5ff");
  EXPECT_EQ(upper, "00090A7FA5FF");
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const std::string_view digits = "0123456789abcdefABCDEF";
    const size_t at = digits.find(ch);
    const int expected = at == std::string_view::npos ? -1
                         : at < 16                    ? static_cast<int>(at)
                                                      : static_cast<int>(at) - 6;
    EXPECT_EQ(text::HexValue(ch), expected) << c;
  }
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
