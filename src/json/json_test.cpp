/*
 * Checks the JSON library in three groups: what it writes, what it parses, and how parsed values
 * fill typed fields. The groups lean on each other: formatted doubles are read back as numbers,
 * and parsed values are written out again to be compared as text. The reader that splits off an
 * array and the one that picks out top-level numbers are held to Parse, down to the text of its
 * errors. The tests share only constants and a function that returns a fresh record, so they can
 * run alone or in any order.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace txg::json {
namespace {

// Writing

TEST(FormatDoubleTest, ShortestFormInPlainOrExponentNotation) {
  // The rows sit on both sides of the changes of notation: 0.000001 is plain and 1e-7 is not, 1e20
  // is plain and 1e21 is not. A one-digit negative exponent loses its padding zero, so to_chars'
  // "1e-07" becomes "1e-7", while "e-10" keeps both digits. For 1.2345678901234568e20 there are 17
  // digits and 21 places before the point, hence four zeros of padding.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {50, "50"},
      {-0.5, "-0.5"},
      {2.5, "2.5"},
      {0.00012345, "0.00012345"},
      {0.00001, "0.00001"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1e-8, "1e-8"},
      {4.656542373906925e-10, "4.656542373906925e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.12345678, "123456789.12345678"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value.
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    auto r = FormatDouble(c.value);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.text);
    // The written text reads back to the same double.
    auto back = Value::Number(*r).AsDouble();
    ASSERT_TRUE(back.has_value()) << c.text;
    // 0.0 and -0.0 compare equal here, so it is the text comparison above that tells "0" from
    // "-0".
    EXPECT_EQ(*back, c.value) << c.text;
  }
}

TEST(FormatDoubleTest, NotANumberAndInfinityAreEncodingErrors) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(FormatDouble(v).ok()) << v;
    // The bad value comes between a good one and the closing bracket, and the status is read only
    // at the end: an error must outlast the calls that follow it, since callers check once after
    // writing everything.
    Writer w;
    w.BeginArray();
    w.Double(1);
    w.Double(v);
    w.EndArray();
    EXPECT_FALSE(w.status().ok()) << v;
  }
}

// The satoshi writer must give exactly the bytes of the double it replaces.
TEST(WriterTest, SatoshisWritesTheBytesOfTheirDoubleInCoins) {
  auto as_double = [](int64_t sat) {
    Writer w;
    // The division is done in double, the same expression PutSatoshis falls back to for amounts
    // its integer path does not handle.
    w.Double(static_cast<double>(sat) / 1e8);
    return w.Take();
  };
  auto as_satoshis = [](int64_t sat) {
    Writer w;
    w.Satoshis(sat);
    return w.Take();
  };
  std::vector<int64_t> values;
  // This run of small amounts crosses the change of notation at 100 satoshis: 99 is written as
  // 9.9e-7 and 100 as 0.000001.
  for (int64_t sat = 0; sat <= 1000000; ++sat) values.push_back(sat);
  // Powers of ten and their neighbours, the end of the exact range (2^26
  // coins) and the ends of the type, with their negatives.
  for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10) {
    // The loop's bound keeps p *= 10 from overflowing: 10^17 is the last power used, and the 10^18
    // that follows is above INT64_MAX / 10 and ends the loop.
    for (int64_t d : {-1, 0, 1}) values.push_back(p + d);
  }
  // The middle value is 6710886400000000 satoshis, the first amount the integer path declines. One
  // less is still written from integer digits; this one and the next go through the double.
  for (int64_t d : {-1, 0, 1}) values.push_back((int64_t{1} << 26) * 100000000 + d);
  values.push_back(INT64_MAX);
  // Random amounts up to 21 million coins, and a few anywhere.
  std::mt19937_64 rng(42);
  // The upper end, 2.1e15 satoshis, is below the 6.7e15 limit of the integer path, so these
  // amounts test its digits and its dropping of trailing zeros rather than the fallback.
  std::uniform_int_distribution<int64_t> supply(0, int64_t{21000000} * 100000000);
  for (int i = 0; i < 1000000; ++i) values.push_back(supply(rng));
  // The range starts at -INT64_MAX, not INT64_MIN, because every value gathered so far is negated
  // below and -INT64_MIN does not fit in int64_t.
  std::uniform_int_distribution<int64_t> any(-INT64_MAX, INT64_MAX);
  for (int i = 0; i < 10000; ++i) values.push_back(any(rng));
  // The size is taken before the loop because push_back grows the vector; testing values.size()
  // instead would go on negating the new entries without end.
  const size_t count = values.size();
  for (size_t i = 0; i < count; ++i) values.push_back(-values[i]);
  // Added after the negation for the same reason: this value has no positive counterpart.
  values.push_back(INT64_MIN);

  // About four million amounts are compared, so the test stops after ten mismatches instead of
  // flooding the log when something basic breaks.
  int failures = 0;
  for (int64_t sat : values) {
    const std::string expected = as_double(sat);
    if (as_satoshis(sat) == expected) continue;
    ADD_FAILURE() << sat << " satoshis: " << as_satoshis(sat) << " instead of " << expected;
    if (++failures == 10) break;
  }
  // Inside a document it is one value like any other.
  Writer w;
  w.BeginArray();
  // The two amounts take different routes. 150000000 splits into 1 coin and the fraction 50000000,
  // whose trailing zeros are dropped to give 1.5; 1 satoshi is below 100 and is written from its
  // double.
  w.Satoshis(150000000);
  w.Satoshis(1);
  w.EndArray();
  EXPECT_EQ(w.str(), "[1.5,1e-8]");
}

// The pieces of a reply assembled by hand are the writer's own bytes.
TEST(WriterTest, ScalarPiecesAsTheWriterWritesThem) {
  // The Put functions return the position after their last byte and write no terminator, so the
  // string is built from the range between buf and that position. The longest text here is the hex
  // of 37 bytes, 74 characters, which fits the buffer.
  auto put = [](auto write) {
    char buf[128];
    return std::string(buf, write(buf));
  };
  // The amounts reach every branch of the satoshi text: zero, below 100 either side of zero,
  // integer digits with and without a fraction, and past 2^26 coins, where the double is used.
  for (int64_t sat : {int64_t{0}, int64_t{1}, int64_t{-99}, int64_t{123456789},
                      int64_t{-5000000000}, int64_t{6710886400000001}, INT64_MAX, INT64_MIN}) {
    Writer w;
    w.Satoshis(sat);
    EXPECT_EQ(put([&](char* p) { return PutSatoshis(p, sat); }), w.str()) << sat;
    Writer i;
    i.Int(sat);
    EXPECT_EQ(put([&](char* p) { return PutInt(p, sat); }), i.str()) << sat;
  }
  EXPECT_EQ(put([](char* p) { return PutUint(p, UINT64_MAX); }), "18446744073709551615");
  // Hex sixteen bytes at a time and byte by byte: a txid's 32, and tails.
  std::string bytes;
  // 47 is odd, so the 37 products differ modulo 256 and no byte repeats. From b = 3 on (144, or
  // 0x90) some have the top bit set, which catches sign mistakes in the hex digits.
  for (int b = 0; b < 37; ++b) bytes.push_back(static_cast<char>(b * 47 + 3));
  // Size 0 must write nothing and return the pointer it was given; 37 is two blocks of sixteen
  // with five bytes left over.
  for (size_t size : {size_t{0}, size_t{5}, size_t{16}, size_t{32}, size_t{37}}) {
    const std::string_view part(bytes.data(), size);
    std::string expected;
    for (char c : part) {
      // Where char is signed, 0x90 would be negative and so would the index b >> 4. As unsigned it
      // is 144, giving 9 and 0.
      const auto b = static_cast<unsigned char>(c);
      expected += "0123456789abcdef"[b >> 4];
      expected += "0123456789abcdef"[b & 0xf];
    }
    EXPECT_EQ(put([&](char* p) { return PutHex(p, part); }), expected) << size;
  }
}

TEST(QuoteTest, Escapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Valid multi-byte sequences stay as they are.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa7",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa7\""},
      // Every byte of a broken sequence becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(WriterTest, CommasKeysAndLists) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Uint(18446744073709551615ULL);
  // Written as a subtraction because 9223372036854775808 does not fit in long long, and a minus
  // sign is not part of the literal.
  w.Int(-9223372036854775807LL - 1);
  // Empty containers among other elements check that the writer goes back to the enclosing array's
  // comma state: one comma before each container, one after it, none inside.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.Bool(true);
  w.EndArray();
  w.Key("<k>");
  w.String("v");
  w.Key("none");
  // An optional without a value is written as null, while one holding an empty vector, two lines
  // down, is written as []. Readers can tell the two apart, so the difference has to survive.
  w.StringList(std::optional<std::vector<std::string>>());
  w.Key("empty");
  w.StringList(std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  w.Key("list");
  w.StringList(std::vector<std::string>{"x", "y"});
  w.Key("raw");
  // Raw text goes out byte for byte yet counts as one value, so the key after it still gets its
  // comma.
  w.Raw(R"({"z":1})");
  w.Key("d");
  w.Double(1e-7);
  w.EndObject();
  ASSERT_TRUE(w.status().ok());
  EXPECT_EQ(
      w.str(),
      R"({"a":[18446744073709551615,-9223372036854775808,{},[],null,true],"\u003ck\u003e":"v",)"
      R"("none":null,"empty":[],"list":["x","y"],"raw":{"z":1},"d":1e-7})");
}

TEST(WriterTest, WriteValueSortsMembersAtEveryLevel) {
  auto doc =
      Parse(R"({"b":{"z":1,"a":[{"y":"<","x":2.50}]},"B":true,"a":null,"c":[],"b2":"\u00e9"})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  Writer w;
  // With false as the second argument a number keeps its source text, so 2.50 does not become 2.5.
  w.Write(*doc, false);
  ASSERT_TRUE(w.status().ok());
  EXPECT_EQ(w.str(),
            R"({"B":true,"a":null,"b":{"a":[{"x":2.50,"y":"\u003c"}],"z":1},"b2":"é","c":[]})");
}

TEST(WriterTest, WriteValueNumbersAsDoubleAndRepeatedNames) {
  auto doc = Parse(R"({"v":50.00000000,"w":[1E2,0.0000001,-0],"k":1,"k":2})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  Writer kept;
  kept.Write(*doc, false);
  EXPECT_EQ(kept.str(), R"({"k":2,"v":50.00000000,"w":[1E2,0.0000001,-0]})");
  Writer rewritten;
  // With true each number is read as a double and written in its shortest form: 50.00000000
  // becomes 50, 1E2 becomes 100 and 0.0000001 becomes 1e-7. The repeated "k" is written once, with
  // its last value, in both modes.
  rewritten.Write(*doc, true);
  ASSERT_TRUE(rewritten.status().ok());
  EXPECT_EQ(rewritten.str(), R"({"k":2,"v":50,"w":[100,1e-7,-0]})");

  // 1e400 is valid JSON and parses, as only its text is kept. The failure appears when writing
  // needs it as a double, which is why the status must be checked even for a document that parsed.
  auto huge = Parse("[1e400]");
  ASSERT_TRUE(huge.ok());
  Writer w;
  w.Write(*huge, true);
  EXPECT_FALSE(w.status().ok());
}

// Parsing

TEST(ParseTest, BuildsTheTreeAndKeepsNumberText) {
  auto doc = Parse(
      " {\"n\":50.00000000, \"big\":18446744073709551616, \"e\":-1.5E+3,\n"
      "  \"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\", \"t\":true, \"f\":false,"
      "  \"z\":null, \"arr\":[1,[],{}], \"dup\":1, \"dup\":\"last\"} \n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_TRUE(doc->is_object());
  // Both "dup" members count towards the ten: the tree keeps repeated names in document order, and
  // the choice of the last one is left to the lookup.
  EXPECT_EQ(doc->object().size(), 10u);
  EXPECT_EQ(doc->object()[0].first, "n");

  const Value* n = doc->Find("n");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->is_number());
  EXPECT_EQ(n->text(), "50.00000000");
  EXPECT_EQ(n->AsDouble(), 50.0);
  // Integer reads refuse a number written with a decimal point, even when the fraction is all
  // zeros.
  EXPECT_EQ(n->AsUint64(), std::nullopt);
  // This is 2^64, one more than uint64_t can hold. Keeping the text means that parsing itself
  // loses no digits.
  EXPECT_EQ(doc->Find("big")->text(), "18446744073709551616");
  EXPECT_EQ(doc->Find("e")->text(), "-1.5E+3");

  EXPECT_EQ(doc->StringMember("s"), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(doc->Find("t")->type(), Type::kBool);
  EXPECT_TRUE(doc->Find("t")->bool_value());
  EXPECT_FALSE(doc->Find("f")->bool_value());
  EXPECT_TRUE(doc->Find("z")->is_null());
  const Value& arr = *doc->Find("arr");
  ASSERT_EQ(arr.array().size(), 3u);
  EXPECT_TRUE(arr.array()[1].is_array());
  EXPECT_TRUE(arr.array()[2].is_object());
  EXPECT_EQ(doc->StringMember("dup"), "last");

  // Text reads only take JSON strings.
  EXPECT_EQ(doc->StringMember("n"), "");
  EXPECT_EQ(doc->StringMember("missing"), "");
  // Lookups on something that is not an object give the same answers as a missing member, so a
  // caller can chain reads without checking the type first.
  EXPECT_EQ(arr.StringMember("n"), "");
  EXPECT_EQ(arr.Find("n"), nullptr);
}

// A scalar document may have blank space (space, tab, line feed, carriage
// return) on either side, whatever its type and however much there is.
TEST(ParseTest, ScalarDocuments) {
  const struct {
    const char* text;
    Type type;
    // What text() returns: the source text for a number, the decoded characters for a string, and
    // nothing for a boolean or null.
    const char* value;
  } cases[] = {
      {"0", Type::kNumber, "0"},
      {" -12.5e-3 ", Type::kNumber, "-12.5e-3"},
      {"\"x\"", Type::kString, "x"},
      {"\"\"", Type::kString, ""},
      {"true", Type::kBool, ""},
      {"null", Type::kNull, ""},
      {"\n\"a\\u0041\"\t", Type::kString, "aA"},
      {" null", Type::kNull, ""},
      {"null ", Type::kNull, ""},
      {"\nnull\n", Type::kNull, ""},
      {"null\t", Type::kNull, ""},
      {"null\r\n", Type::kNull, ""},
      {"\t null  \n ", Type::kNull, ""},
      {"true ", Type::kBool, ""},
      {"\nfalse\n", Type::kBool, ""},
      {"7 ", Type::kNumber, "7"},
      {"\"s\" ", Type::kString, "s"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(v->text(), c.value) << c.text;
  }
}

TEST(ParseTest, LenientStrings) {
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {"\"a\xff\"", "a\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto v = Parse("{\"k\":" + c.text + "}");
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(v->StringMember("k"), c.value) << c.text;
  }
}

TEST(ParseTest, Errors) {
  // Input that stops too early and input with a wrong character give different messages: "tru" has
  // ended, while "nul " has a blank where an "l" belongs. Form feed and the no-break space are not
  // JSON blank space, so after a value they count as trailing characters.
  const struct {
    std::string text;
    const char* message;  // a part of the error text, or "" for any
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a":"b)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
      {"1 2", "after top-level value"},
      {"[1] ]", "after top-level value"},
      {"\"a\" \"b\"", "after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"nul!", "invalid character '!' in literal null"},
      {"null x", "invalid character 'x' after top-level value"},
      {"null\n\nnull", "invalid character 'n' after top-level value"},
      {"nulll", "invalid character 'l' after top-level value"},
      {"nulll ", "invalid character 'l' after top-level value"},
      {"null5\n", "invalid character '5' after top-level value"},
      {"null\f", "after top-level value"},
      {"null\xc2\xa0", "after top-level value"},
      {"nul ", "invalid character ' ' in literal null"},
      {"01", ""},
      {"[01]", ""},
      {"[1.]", ""},
      {"[1e]", ""},
      {"[-]", ""},
      {"[+1]", ""},
      {"[.5]", ""},
      {"[1 2]", ""},
      {"[1,]", ""},
      {R"({"a"})", ""},
      {R"({"a":1,})", ""},
      {R"({a:1})", ""},
      {"[truex]", ""},
      {"[nul]", ""},
      {"\"a\x01\"", ""},
      {R"("\x")", ""},
      {"[1]\xff", ""},
      {"\xff", ""},
      {std::string(2000, '[') + std::string(2000, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_FALSE(v.error().empty());
    // An empty expected message is found at position 0 of any text, so those rows only require
    // that parsing fails with some error.
    EXPECT_NE(v.error().find(c.message), std::string::npos) << c.text << ": " << v.error();
  }
}

// Up to kMaxDepth levels of values are read and one level more is refused, by
// every way of parsing, whatever the containers and the innermost value.
TEST(ParseTest, NestingDepthLimit) {
  constexpr std::string_view kPath[] = {"k"};
  constexpr std::string_view kNames[] = {"k"};
  for (bool objects : {false, true}) {
    for (std::string inner : {"1", "[]", "{}"}) {
      for (int levels : {kMaxDepth - 1, kMaxDepth, kMaxDepth + 1, kMaxDepth + 100}) {
        // The innermost value is itself a level, so a text of kMaxDepth levels has kMaxDepth - 1
        // containers around it, whether that value is 1, [] or {}.
        std::string text;  // levels - 1 containers around the innermost value
        for (int i = 1; i < levels; ++i) text += objects ? "{\"k\":" : "[";
        text += inner;
        for (int i = 1; i < levels; ++i) text += objects ? "}" : "]";
        std::optional<double> numbers[1];
        // The same text goes through all four readers because a value that is split off, skipped
        // or followed by other text must still count towards the limit. Only ParseFirst accepts
        // something after the value, hence its " tail".
        const std::pair<const char*, std::string> errors[] = {
            {"Parse", Parse(text).status().message()},
            {"ParseFirst", ParseFirst(text + " tail").status().message()},
            {"ParseSplit", ParseSplit(text, kPath).status().message()},
            {"ReadTopLevelNumbers", ReadTopLevelNumbers(text, kNames, numbers).message()},
        };
        for (const auto& [name, error] : errors) {
          // A successful status has an empty message, so one comparison covers both outcomes: no
          // error up to the limit, and exactly this one above it.
          EXPECT_EQ(error, levels > kMaxDepth ? "invalid JSON: exceeded max depth" : "")
              << name << ": " << levels << " levels, " << (objects ? "objects" : "arrays")
              << " around " << inner;
        }
      }
    }
  }
}

// The member names to follow from the top-level object down to the array that is to be split.
constexpr std::string_view kTxPath[] = {"result", "tx"};

TEST(ParseSplitTest, KeepsTheArrayElementsAsText) {
  const std::string text =
      R"({"result":{"hash":"h","tx":[ {"txid":"a","vin":[{"n":1}]} , [1, 2],"s" ,7 ,null],"n":2},"error":null})";
  auto doc = ParseSplit(text, kTxPath);
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_TRUE(doc->split);
  // Blank space around an element is dropped and blank space inside it is kept, as in "[1, 2]".
  const std::vector<std::string_view> expected = {R"({"txid":"a","vin":[{"n":1}]})", "[1, 2]",
                                                  R"("s")", "7", "null"};
  EXPECT_EQ(doc->elements, expected);
  for (std::string_view e : doc->elements) {
    // The elements are views into the caller's text, not copies, so the text has to outlive them.
    EXPECT_TRUE(e.data() >= text.data() && e.data() + e.size() <= text.data() + text.size());
  }
  // Everything else is parsed; the split array is left empty.
  const Value* result = doc->document.Find("result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->StringMember("hash"), "h");
  EXPECT_EQ(result->Find("n")->text(), "2");
  ASSERT_TRUE(result->Find("tx")->is_array());
  EXPECT_TRUE(result->Find("tx")->array().empty());
  EXPECT_TRUE(doc->document.Find("error")->is_null());
}

TEST(ParseSplitTest, NamesMatchIgnoringCaseButOnlyOnce) {
  // One member per step, whatever its case: split.
  auto once = ParseSplit(R"({"Result":{"TX":[{"a":1}]}})", kTxPath);
  ASSERT_TRUE(once.ok());
  EXPECT_TRUE(once->split);
  EXPECT_EQ(once->elements, std::vector<std::string_view>{R"({"a":1})"});

  // Two members for one step: parsed whole, unsplit.
  for (const char* text : {R"({"result":{"tx":[{"a":1}],"Tx":[{"b":2}]}})",
                           R"({"result":{"tx":[{"a":1}]},"RESULT":{"tx":[]}})"}) {
    auto twice = ParseSplit(text, kTxPath);
    ASSERT_TRUE(twice.ok()) << text;
    EXPECT_FALSE(twice->split) << text;
    EXPECT_TRUE(twice->elements.empty());
    // Find compares names exactly, so it takes the lower-case members. In the second text a lookup
    // that ignored case and took the last match would land on "RESULT", whose array is empty.
    EXPECT_EQ(twice->document.Find("result")->Find("tx")->array().size(), 1u) << text;
  }

  // The path leads to no array: the document is whole.
  for (const char* text :
       {R"({"result":{"tx":null}})", R"({"result":[{"tx":[1]}]})", R"({"other":1})", "[1]"}) {
    // The path fails in a different place each time: the last step is null, a middle step is an
    // array, the first name is absent, the top level is no object. None of these is an error.
    auto none = ParseSplit(text, kTxPath);
    ASSERT_TRUE(none.ok()) << text;
    EXPECT_FALSE(none->split) << text;
  }
}

TEST(ParseSplitTest, ErrorsAndLenientStringsAsParse) {
  for (const char* text :
       {"", R"({"result":{"tx":[{"a":1}]})", R"({"result":{"tx":[{"a":1}]}} x")"}) {
    // In the second and third texts the fault comes after the split array has closed, so having
    // found the array must not hide it.
    auto split = ParseSplit(text, kTxPath);
    auto whole = Parse(text);
    ASSERT_FALSE(split.ok()) << text;
    EXPECT_EQ(split.error(), whole.error()) << text;
  }
  // An invalid byte in a string is read as Parse reads it; the elements then
  // point into the repaired text the document holds.
  auto doc = ParseSplit("{\"result\":{\"tx\":[{\"a\":\"x\xff\"}]}}", kTxPath);
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_TRUE(doc->split);
  // The byte \xff becomes the three bytes of U+FFFD, so the views cannot point into the input.
  // storage owns the repaired text, and the elements are valid only as long as it is.
  ASSERT_NE(doc->storage, nullptr);
  ASSERT_EQ(doc->elements.size(), 1u);
  auto element = Parse(doc->elements[0]);
  ASSERT_TRUE(element.ok());
  EXPECT_EQ(element->StringMember("a"), "x\xef\xbf\xbd");
}

// Reading two numbers without building the document must agree with
// Parse(text)->Find(name)->AsDouble() on every document, and fail exactly
// when Parse fails, with its error.
TEST(ReadTopLevelNumbersTest, AgreesWithParseAndFind) {
  // Results are placed in the order of these names, not in the order of the members in the
  // document.
  constexpr std::string_view kNames[] = {"outputvalue", "feevalue"};
  const std::string texts[] = {
      R"({"feevalue":0.0001,"outputvalue":1.18181827,"vin":[{"value":2,"addresses":["x"]}],"size":225})",
      R"( {"outputvalue":1,"outputvalue":"2","feevalue":"3","feevalue":4e-3} )",  // the last one
                                                                                  // counts
      R"({"outputvalue":[1],"feevalue":{"feevalue":1}})",         // not numbers; nested ignored
      R"({"output\u0076alue":5,"OutputValue":6,"feevalue":-0})",  // escaped name; exact case
      R"({"outputvalue":1e400,"feevalue":1e-400})",               // out of range; underflow
      R"({"outputvalue":12345678901234567890123,"feevalue":-1.5E+2})",
      R"({})",
      R"([{"outputvalue":1}])",
      "7",
      "null",
      "null ",
      "\nnull\n",
      "true ",
      "nullx ",
      R"("outputvalue")",
      "{\"outputvalue\":2,\"memo\":\"x\xff\"}",  // an invalid byte in a string is repaired
      // Parse's failures, wherever in the document they are.
      "",
      "{",
      R"({"outputvalue":01})",
      R"({"outputvalue":1.})",
      R"({"outputvalue":1,"x":[1 2]})",
      R"({"outputvalue":1,"x":tru})",
      R"({"outputvalue":1} x)",
      R"({"outputvalue":1,})",
      R"({"a":"\x","outputvalue":1})",
      "{\"a\":\"\x01\",\"outputvalue\":1}",
      R"({"outputvalue":1,"x":)" + std::string(2000, '[') + std::string(2000, ']') + "}",
  };
  for (const std::string& text : texts) {
    // Starting from 99.0 shows a slot that was left alone: a name that is absent or not a number
    // must be cleared to no value.
    std::optional<double> values[2] = {99.0, 99.0};
    Status read = ReadTopLevelNumbers(text, kNames, values);
    auto parsed = Parse(text);
    ASSERT_EQ(read.ok(), parsed.ok()) << text;
    if (!parsed.ok()) {
      EXPECT_EQ(read.message(), parsed.error()) << text;
      continue;
    }
    for (size_t i = 0; i < 2; ++i) {
      const Value* v = parsed->Find(kNames[i]);
      const std::optional<double> expected = v != nullptr ? v->AsDouble() : std::nullopt;
      EXPECT_EQ(values[i].has_value(), expected.has_value()) << text << " " << kNames[i];
      if (values[i] && expected) {
        EXPECT_EQ(*values[i], *expected) << text;
        // -0 equals 0 under ==, so the sign needs its own check; the "feevalue":-0 row depends on
        // it.
        EXPECT_EQ(std::signbit(*values[i]), std::signbit(*expected)) << text;
      }
    }
  }
  std::optional<double> values[2];
  ASSERT_TRUE(ReadTopLevelNumbers(texts[0], kNames, values).ok());
  // Fixed numbers back up the comparison above, which would also pass if both readers were wrong
  // in the same way.
  EXPECT_EQ(values[0], 1.18181827);
  EXPECT_EQ(values[1], 0.0001);
}

TEST(ParseFirstTest, ReadsTheFirstValueOnly) {
  const struct {
    // What follows the first value is not examined, so an unclosed string or invalid bytes there
    // do no harm. "0123" reads as 0, because a leading zero ends the number; Parse refuses such a
    // text. Braces and escaped quotes inside strings must not end the value early.
    std::string text;
    const char* written;  // the value re-encoded
  } cases[] = {
      {R"({"a":1} "unclosed)", R"({"a":1})"},
      {R"({"a":1}garbage)", R"({"a":1})"},
      {" [1,[2]]]]} ", "[1,[2]]"},
      {R"({"a":"}]"}x)", R"({"a":"}]"})"},
      {R"({"a":"\"}"}{)", R"({"a":"\"}"})"},
      {R"("s\"x"tail)", R"("s\"x")"},
      {"12 34", "12"},
      {"-1.5e3x", "-1.5e3"},
      {"0123", "0"},
      {"true false", "true"},
      {"nullx", "null"},
      {"{}\xff\xfe", "{}"},
  };
  for (const auto& c : cases) {
    auto v = ParseFirst(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    Writer w;
    w.Write(*v, false);
    EXPECT_EQ(w.str(), c.written) << c.text;
  }
  // Here the first value itself is missing, cut short or malformed, and ignoring the tail does not
  // help. In {"a":"} the brace belongs to a string that never closes.
  for (std::string bad :
       {"", "  ", R"({"a":1)", R"({"a":"})", R"({"a":[1}]})", "tru", "[1,]x", "-x", "}"}) {
    EXPECT_FALSE(ParseFirst(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseFirst("").error(), "unexpected end of JSON input");
}

TEST(ValueTest, NumberReads) {
  // The integer reads accept only an optional minus and digits, so "1.0" and "1e3" give nothing
  // although they are whole numbers. "-0" is 0 as a signed value but is refused as unsigned. The
  // large rows lie on each limit and one step past it.
  const struct {
    const char* text;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
    std::optional<double> d;
  } cases[] = {
      {"0", 0, 0, 0.0},
      {"50", 50, 50, 50.0},
      {"18446744073709551615", 18446744073709551615ULL, std::nullopt, 18446744073709551615.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"9223372036854775807", 9223372036854775807ULL, 9223372036854775807LL, 9223372036854775807.0},
      {"-9223372036854775808", std::nullopt, -9223372036854775807LL - 1, -9223372036854775808.0},
      {"-9223372036854775809", std::nullopt, std::nullopt, -9223372036854775809.0},
      {"-1", std::nullopt, -1, -1.0},
      {"-0", std::nullopt, 0, -0.0},
      {"1.5", std::nullopt, std::nullopt, 1.5},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1e3", std::nullopt, std::nullopt, 1000.0},
      {"50.00000000", std::nullopt, std::nullopt, 50.0},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
      {"4.9e-324", std::nullopt, std::nullopt, 4.9e-324},
  };
  for (const auto& c : cases) {
    Value v = Value::Number(c.text);
    EXPECT_EQ(v.AsUint64(), c.u) << c.text;
    EXPECT_EQ(v.AsInt64(), c.i) << c.text;
    // A number too large for a double gives no value, one too small gives zero. The decimal order
    // of the text decides: 1e400 has order 401 and is refused, 1e-400 has order -399 and reads as
    // 0.
    EXPECT_EQ(v.AsDouble(), c.d) << c.text;
  }
  // A string of digits is not a number, and a default Value is null: neither converts.
  EXPECT_EQ(Value::String("5").AsUint64(), std::nullopt);
  EXPECT_EQ(Value::String("5").AsDouble(), std::nullopt);
  EXPECT_EQ(Value().AsInt64(), std::nullopt);
}

// Typed decoding

struct Record {
  std::string Hash;
  uint64_t Size = 0;
  int64_t Delta = 0;
  // This member hides the type name Value inside the struct, so Decode has to write json::Value.
  double Value = 0;
  bool Flag = false;
  std::vector<std::string> Tx;
  // The optional separates a list that was never given from one that was given empty; Tx, a plain
  // vector, cannot show that.
  std::optional<std::vector<std::string>> Addresses;

  Status Decode(const json::Value& v) {
    // The table pairs names with pointers to this record's own members, so decoding writes
    // straight into the record. It is built anew on each call and holds for this object only.
    return DecodeObject(v, {{"Hash", &Hash},
                            {"Size", &Size},
                            {"Delta", &Delta},
                            {"Value", &Value},
                            {"Flag", &Flag},
                            {"Tx", &Tx},
                            {"Addresses", &Addresses}});
  }
};

// Every field gets a value other than its default, so a test can tell a field left untouched from
// one reset to zero or emptied.
Record Prefilled() {
  Record r;
  r.Hash = "h0";
  r.Size = 7;
  r.Delta = -7;
  r.Value = 0.5;
  r.Flag = true;
  r.Tx = {"t0"};
  r.Addresses = std::vector<std::string>{"a0"};
  return r;
}

TEST(DecodeTest, FillsFieldsByNameIgnoringCase) {
  auto doc = Parse(R"({"hash":"abc","SIZE":18446744073709551615,"delta":-5,"value":0.00012345,)"
                   R"("flag":false,"tx":["x",null,"y"],"addresses":[],"unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(doc.ok());
  Record r = Prefilled();
  ASSERT_TRUE(r.Decode(*doc).ok());
  EXPECT_EQ(r.Hash, "abc");
  EXPECT_EQ(r.Size, 18446744073709551615ULL);
  EXPECT_EQ(r.Delta, -5);
  EXPECT_EQ(r.Value, 0.00012345);
  EXPECT_FALSE(r.Flag);
  // A null inside a list becomes an empty string and keeps its place. The prefilled "t0" is gone:
  // a list replaces the field's content and does not add to it.
  EXPECT_EQ(r.Tx, (std::vector<std::string>{"x", "", "y"}));
  ASSERT_TRUE(r.Addresses.has_value());
  EXPECT_TRUE(r.Addresses->empty());
}

TEST(DecodeTest, MissingAndNullMembersLeaveFieldsUntouched) {
  // A top-level null decodes successfully and changes nothing, just like an object without
  // members.
  for (const char* text : {"{}", "null",
                           R"({"hash":null,"size":null,"delta":null,"value":null,)"
                           R"("flag":null,"tx":null,"addresses":null})"}) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok());
    Record r = Prefilled();
    ASSERT_TRUE(r.Decode(*doc).ok()) << text;
    EXPECT_EQ(r.Hash, "h0") << text;
    EXPECT_EQ(r.Size, 7u);
    EXPECT_EQ(r.Delta, -7);
    EXPECT_EQ(r.Value, 0.5);
    EXPECT_TRUE(r.Flag);
    EXPECT_EQ(r.Tx, std::vector<std::string>{"t0"});
    EXPECT_EQ(r.Addresses, std::vector<std::string>{"a0"});
  }
  // On a fresh record null must not create an empty list either: the optional stays without a
  // value.
  Record fresh;
  auto doc = Parse(R"({"addresses":null})");
  ASSERT_TRUE(fresh.Decode(*doc).ok());
  EXPECT_FALSE(fresh.Addresses.has_value());
}

TEST(DecodeTest, ExactNameWinsThenFirstFieldInOrder) {
  struct {
    std::string lower, upper, other;
  } r;
  auto decode = [&](const char* text) {
    // The targets are cleared before each document, so one check cannot pass on what an earlier
    // one left behind.
    r = {};
    auto doc = Parse(text);
    EXPECT_TRUE(doc.ok());
    return DecodeObject(*doc, {{"name", &r.lower}, {"NAME", &r.upper}, {"Other", &r.other}});
  };
  // "NAME" comes first in the document and "name" first in the table. Without the preference for
  // exact matches both would go to lower, and upper would stay empty.
  ASSERT_TRUE(decode(R"({"NAME":"u","name":"l"})").ok());
  EXPECT_EQ(r.lower, "l");
  EXPECT_EQ(r.upper, "u");
  // No exact match: the first field that matches ignoring case takes it.
  ASSERT_TRUE(decode(R"({"Name":"x"})").ok());
  EXPECT_EQ(r.lower, "x");
  EXPECT_EQ(r.upper, "");
  // Repeated members: the later one counts.
  ASSERT_TRUE(decode(R"({"other":"1","OTHER":"2"})").ok());
  EXPECT_EQ(r.other, "2");
  // Case folding is ASCII only and needs the same length.
  ASSERT_TRUE(decode(R"({"othe":"1","others":"2","\u00d3ther":"3"})").ok());
  EXPECT_EQ(r.other, "");
}

TEST(DecodeTest, WrongTypesFailTheWholeDecoding) {
  // All of these are valid JSON and fail only on type or range. Whole numbers written as 1e3 or
  // 1.0 are refused for integer fields, and the integer rows go one step past each limit. At the
  // top level a list, a string or a number is refused, though null is accepted.
  const char* cases[] = {
      R"({"hash":5})",
      R"({"hash":true})",
      R"({"hash":["a"]})",
      R"({"size":"5"})",
      R"({"size":-1})",
      R"({"size":1.5})",
      R"({"size":1e3})",
      R"({"size":1.0})",
      R"({"size":18446744073709551616})",
      R"({"size":true})",
      R"({"delta":9223372036854775808})",
      R"({"delta":-9223372036854775809})",
      R"({"delta":2.5})",
      R"({"value":"1.5"})",
      R"({"value":1e400})",
      R"({"flag":1})",
      R"({"flag":"true"})",
      R"({"tx":"a"})",
      R"({"tx":[1]})",
      R"({"tx":[["a"]]})",
      R"({"addresses":{}})",
      R"({"addresses":["a",false]})",
      R"([])",
      R"("record")",
      R"(5)",
  };
  for (const char* text : cases) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    Record r;
    Status s = r.Decode(*doc);
    EXPECT_FALSE(s.ok()) << text;
    EXPECT_NE(s.message().find("json: cannot unmarshal"), std::string::npos) << s.message();
  }
  auto arr = Parse("[1]");
  Record r;
  // The message names the JSON kind that was found, here an array where an object was needed.
  EXPECT_NE(r.Decode(*arr).message().find("array"), std::string::npos);
}

TEST(DecodeTest, NestedRecordsAndLists) {
  struct Item {
    std::string Name;
    uint64_t N = 0;
  };
  struct {
    Item Head;
    std::vector<Item> Items;
    uint64_t Count = 0;
  } r;
  // One decoder for a single Item, used both for Head and for each element of Items.
  auto item = std::function<Status(const Value&, Item&)>([](const Value& v, Item& it) {
    return DecodeObject(v, {{"Name", &it.Name}, {"N", &it.N}});
  });
  auto decode = [&](const char* text) {
    auto doc = Parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    // A Field can hold a plain pointer or a Decoder, which takes over for a nested value. The
    // decoders refer to r and item by reference, which is fine because DecodeObject runs them
    // before this lambda returns.
    std::vector<Field> fields = {
        {"Head", Decoder([&](const Value& v) { return item(v, r.Head); })},
        {"Items", Decoder([&](const Value& v) { return DecodeList<Item>(v, r.Items, item); })},
        {"Count", &r.Count},
    };
    return DecodeObject(*doc, fields);
  };
  ASSERT_TRUE(
      decode(R"({"head":{"name":"h","n":1},"items":[{"name":"a","n":2},{"N":3}],"count":2})").ok());
  EXPECT_EQ(r.Head.Name, "h");
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].Name, "a");
  EXPECT_EQ(r.Items[1].N, 3u);
  EXPECT_EQ(r.Count, 2u);

  // r is not cleared between calls, so what is checked here are the values of the previous
  // document: null leaves nested records and lists alone as well.
  ASSERT_TRUE(decode(R"({"head":null,"items":null})").ok());
  EXPECT_EQ(r.Head.Name, "h");
  EXPECT_EQ(r.Items.size(), 2u);

  // An error deep inside must reach the outer result. The causes are a negative number for an
  // unsigned field, an object for a list, a number for a record and a list for a record.
  EXPECT_FALSE(decode(R"({"items":[{"n":-1}]})").ok());
  EXPECT_FALSE(decode(R"({"items":{}})").ok());
  EXPECT_FALSE(decode(R"({"items":[1]})").ok());
  EXPECT_FALSE(decode(R"({"head":[]})").ok());
}

// Single values decode as typed fields do, failing with the decoder's
// texts; a number's own text is named only when a numeric target refuses it.
TEST(DecodeTest, SingleValues) {
  std::string s = "keep";
  EXPECT_TRUE(DecodeValue(Value(), &s).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(DecodeValue(Value::String("x"), &s).ok());
  EXPECT_EQ(s, "x");
  uint64_t u = 9;
  EXPECT_TRUE(DecodeValue(Value(), &u).ok());
  EXPECT_EQ(u, 9u);
  EXPECT_TRUE(DecodeValue(Value::Number("42"), &u).ok());
  EXPECT_EQ(u, 42u);

  struct Case {
    const char* text;
    // Selects the target: s when true, u when false.
    bool into_string;
    const char* error;
  } cases[] = {
      {"1", true, "json: cannot unmarshal number into Go value of type string"},
      {"{}", true, "json: cannot unmarshal object into Go value of type string"},
      {"[\"a\"]", true, "json: cannot unmarshal array into Go value of type string"},
      {"-42", false, "json: cannot unmarshal number -42 into Go value of type uint64"},
      {"1.5", false, "json: cannot unmarshal number 1.5 into Go value of type uint64"},
      {"\"42\"", false, "json: cannot unmarshal string into Go value of type uint64"},
      {"true", false, "json: cannot unmarshal bool into Go value of type uint64"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    Status st = c.into_string ? DecodeValue(*doc, &s) : DecodeValue(*doc, &u);
    // The whole message is compared, not a part of it, so its wording is fixed here. "-42" is
    // named because an integer refused it; the 1 refused by a string is not.
    EXPECT_EQ(st.message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace txg::json
