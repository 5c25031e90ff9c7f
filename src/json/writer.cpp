// The compact writer, whose exact output is part of every stored record and
// reply.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/internal.h"
#include "json/json.h"

namespace txg::json {

// Puts a pending comma and a short token out in a single append. comma_ says whether the next item
// needs a comma before it, and depth_ counts the open containers.
void Writer::SeparateAndAppend(const char* text, size_t n) {
  char buf[48];
  // The comma takes one of the 48 bytes, so at most 47 bytes of text fit behind it.
  if (!comma_ || n >= sizeof buf) {
    Separate();
    out_.append(text, n);
    return;
  }
  buf[0] = ',';
  std::memcpy(buf + 1, text, n);
  out_.append(buf, n + 1);
  // At depth zero no comma becomes due, so top-level values are not joined by one.
  comma_ = depth_ != 0;
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

void Writer::Bool(bool b) {
  Separate();
  out_.append(b ? "true" : "false");
}

void Writer::Uint(uint64_t v) {
  char buf[kScalarTextBytes];
  SeparateAndAppend(buf, static_cast<size_t>(PutUint(buf, v) - buf));
}

void Writer::Int(int64_t v) {
  char buf[kScalarTextBytes];
  SeparateAndAppend(buf, static_cast<size_t>(PutInt(buf, v) - buf));
}

void Writer::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    // Only the first failure is kept; null takes the number's place so that the output stays
    // well-formed around it.
    if (status_.ok()) status_ = internal::UnsupportedDouble(v);
    out_.append("null");
    return;
  }
  internal::AppendDouble(out_, v);
}

void Writer::Satoshis(int64_t sat) {
  Separate();
  internal::AppendSatoshis(out_, sat);
}

void Writer::String(std::string_view s) {
  Separate();
  internal::AppendQuoted(out_, s);
}

// The text goes out unchecked, so it must already be one complete JSON value.
void Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  ++depth_;
  comma_ = false;
}

// Names are mostly short literals of plain bytes: quoted and followed by
// the colon in one append.
void Writer::Key(std::string_view name) {
  char buf[40];
  // Two quotes and the colon leave room for names of up to 37 bytes. Longer names, or ones with
  // bytes to escape, go through AppendQuoted.
  if (name.size() + 3 <= sizeof buf && PlainLength(name) == name.size()) {
    buf[0] = '"';
    std::memcpy(buf + 1, name.data(), name.size());
    buf[name.size() + 1] = '"';
    buf[name.size() + 2] = ':';
    SeparateAndAppend(buf, name.size() + 3);
  } else {
    Separate();
    internal::AppendQuoted(out_, name);
    out_.push_back(':');
  }
  comma_ = false;  // the value follows the colon
}

// Sixteen bytes at a time where the processor allows: a txid is 32.
char* PutHex(char* p, std::string_view bytes) {
  // Two digits are written per input byte and no terminator, so p needs room for twice
  // bytes.size(); the return value is the end of the text.
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i low_nibble = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9),
                zero = _mm_set1_epi8('0'), letter_gap = _mm_set1_epi8('a' - '0' - 10);
  auto digits = [&](__m128i nibbles) {  // each byte 0..15 to its digit
    // Letters lie 39 past where '0' plus the nibble lands: 11 gives 48 + 11 + 39 = 98, which is
    // 'b'.
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letter_gap);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero), letters);
  };
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    // The shift works on 16-bit lanes, so bits of the neighbouring byte slide in; the mask removes
    // them.
    const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(x, 4), low_nibble));
    const __m128i low = digits(_mm_and_si128(x, low_nibble));
    // Interleaving puts each high digit before its low one: byte 0xAB becomes "ab".
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi8(high, low));
    p += 32;
  }
#endif
  // Handles the last bytes short of sixteen, or the whole input without SSE2.
  for (const char c : bytes.substr(i)) {
    const auto b = static_cast<unsigned char>(c);
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0xf];
  }
  return p;
}

char* PutUint(char* p, uint64_t v) {
  // The caller must provide kScalarTextBytes bytes at p; the returned end, less p, is the length.
  return std::to_chars(p, p + kScalarTextBytes, v).ptr;
}

char* PutInt(char* p, int64_t v) {
  return std::to_chars(p, p + kScalarTextBytes, v).ptr;
}

void Writer::EndObject() {
  out_.push_back('}');
  if (depth_ > 0) --depth_;
  // The closed container is itself an item of its parent, so a following sibling needs a comma,
  // unless this was the outermost one.
  comma_ = depth_ != 0;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  ++depth_;
  comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  if (depth_ > 0) --depth_;
  comma_ = depth_ != 0;
}

void Writer::StringList(const std::optional<std::vector<std::string>>& list) {
  // An absent list is written as null, while a present but empty one becomes [].
  if (!list) {
    Null();
  } else {
    StringList(*list);
  }
}

void Writer::StringList(const std::vector<std::string>& list) {
  BeginArray();
  for (const std::string& s : list) String(s);
  EndArray();
}

void Writer::Write(const Value& v, bool numbers_as_double) {
  switch (v.type()) {
    case Type::kNull:
      Null();
      return;
    case Type::kBool:
      Bool(v.bool_value());
      return;
    case Type::kNumber:
      if (numbers_as_double) {
        auto d = v.AsDouble();
        if (!d) {
          Null();
          // Null keeps the output well-formed, and an earlier error is not overwritten.
          if (status_.ok())
            status_ = Status::Error("json: cannot unmarshal number " + v.text() +
                                    " into Go value of type float64");
          return;
        }
        Double(*d);
      } else {
        // The number keeps its original spelling, so 1.0 stays 1.0 and long integers lose no
        // digits.
        Raw(v.text());
      }
      return;
    case Type::kString:
      String(v.text());
      return;
    case Type::kArray:
      BeginArray();
      for (const Value& item : v.array()) Write(item, numbers_as_double);
      EndArray();
      return;
    case Type::kObject: {
      // Sorted by name; of a repeated name only the last member counts.
      std::vector<const Value::Member*> members;
      members.reserve(v.object().size());
      for (const Value::Member& m : v.object()) members.push_back(&m);
      // Stability matters: equal names stay in document order, so the last of a run is the last
      // member read.
      std::stable_sort(
          members.begin(), members.end(),
          [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
      BeginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        // Skips a member when the next has the same name: {"b":1,"a":2,"a":3} is written as
        // {"a":3,"b":1}.
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        Key(members[i]->first);
        Write(members[i]->second, numbers_as_double);
      }
      EndObject();
      return;
    }
  }
}

}  // namespace txg::json
