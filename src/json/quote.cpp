// String quoting as the writer does it: HTML-sensitive bytes, controls,
// U+2028 and U+2029 escaped, each byte of broken UTF-8 as U+FFFD.
#include <array>
#include <string>
#include <string_view>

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

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (kPlain[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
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
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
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
