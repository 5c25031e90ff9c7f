// String quoting as the writer does it: HTML-sensitive bytes, controls,
// U+2028 and U+2029 escaped, each byte of broken UTF-8 as U+FFFD.
#include <array>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.h"
#include "json/internal.h"
#include "json/json.h"

namespace txg::json {
namespace internal {
namespace {

// ASCII bytes written as they are: printable, and not a quote, a backslash or
// one of the HTML-sensitive <, >, &.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

}  // namespace

}  // namespace internal

// Sixteen bytes at a time where the processor allows: names and txids are
// long runs of plain bytes, and quoting them is much of writing a reply.
size_t PlainLength(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes from 0x80 up count as below the blank too.
    __m128i hits = _mm_cmplt_epi8(x, space);
    hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, amp));
    if (const int mask = _mm_movemask_epi8(hits); mask != 0)
      return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80 &&
         internal::kPlain[static_cast<unsigned char>(p[i])])
    ++i;
  return i;
}

bool IsVerbatimString(std::string_view text) {
  return text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
         PlainLength(text.substr(1, text.size() - 2)) == text.size() - 2;
}

namespace internal {

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    i += PlainLength(s.substr(i));
    if (i == n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          text::AppendHexByte(out, c);
      }
      start = ++i;
      continue;
    }
    const size_t len = Utf8Len(p + i, n - i);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
               (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      flush();
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      start = i += 3;
    } else {
      i += len;
    }
  }
  flush();
  out.push_back('"');
}

}  // namespace internal

std::string Quote(std::string_view s) {
  std::string out;
  internal::AppendQuoted(out, s);
  return out;
}

}  // namespace txg::json
