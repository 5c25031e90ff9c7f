#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/printable.h"

namespace txg::text {
namespace {

// The code point of the UTF-8 sequence at s[i] and its length; length 0 for
// a byte that starts no valid sequence (overlong forms, surrogates and
// values above U+10FFFF included).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t cp, min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, n};
}

bool IsPrint(char32_t cp) {
  const CodePointRange* end = kPrintable + kPrintableCount;
  const CodePointRange* r = std::upper_bound(
      kPrintable, end, cp, [](char32_t c, const CodePointRange& range) { return c < range.first; });
  return r != kPrintable && cp <= (r - 1)->last;
}

void AppendHex(std::string& out, std::string_view prefix, char32_t v, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexLower[(v >> shift) & 0xf];
}

}  // namespace

std::string QuoteForMessage(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (n == 0) {  // a byte of no valid sequence stands for itself
      AppendHex(out, "\\x", static_cast<uint8_t>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrint(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x20 || cp == 0x7f) {
          AppendHex(out, "\\x", cp, 2);
        } else if (cp < 0x10000) {
          AppendHex(out, "\\u", cp, 4);
        } else {
          AppendHex(out, "\\U", cp, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ErrnoText(std::string_view op, std::string_view path, int err) {
  const std::string reason = LowerFirst(std::strerror(err));
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += reason;
  return out;
}

}  // namespace txg::text
