// The grammar walk behind error texts and ParseFirst: where the first value
// of a text ends, or why it cannot, in the words the decoder's errors use.
#include <string>
#include <string_view>

#include "core/text.h"
#include "json/internal.h"

namespace txg::json::internal {
namespace {

Status Eof() {
  return Status::Error("unexpected end of JSON input");
}

// Offset of the closing quote of the string whose opening quote is s[i], or
// kBroken when the text ends first.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return kBroken;
}

}  // namespace

std::string QuoteChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7F) return std::string{'\'', c, '\''};
  std::string out = "'\\x";
  text::AppendHexByte(out, u);
  out += '\'';
  return out;
}

Extent FirstValue(std::string_view s) {
  Extent e;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && IsSpace(s[i])) ++i;
  if (i == n) return e.error = Eof(), e;
  e.begin = i;
  const char c = s[i];
  if (c == '{' || c == '[') {
    std::string open;  // the closing bracket each open container expects
    for (; i < n; ++i) {
      const char b = s[i];
      if (b == '"') {
        i = SkipString(s, i);
        if (i == kBroken) break;
      } else if (b == '{' || b == '[') {
        open.push_back(b == '{' ? '}' : ']');
      } else if (b == '}' || b == ']') {
        // A mismatched bracket ends the scan; the parser reports it.
        if (b != open.back())
          open.clear();
        else
          open.pop_back();
        if (open.empty()) {
          e.end = i + 1;
          return e;
        }
      }
    }
    return e.error = Eof(), e;
  }
  if (c == '"') {
    const size_t q = SkipString(s, i);
    if (q == kBroken) return e.error = Eof(), e;
    e.end = q + 1;
    return e;
  }
  if (c == '-' || IsDigit(c)) {
    size_t stop = 0;
    e.end = ScanNumber(s, i, &stop);
    if (e.end == kBroken) {
      e.error =
          stop == n
              ? Eof()
              : Status::Error("invalid character " + QuoteChar(s[stop]) + " in numeric literal");
    }
    return e;
  }
  for (std::string_view lit :
       {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (c != lit[0]) continue;
    for (size_t k = 1; k < lit.size(); ++k) {
      if (i + k >= n) return e.error = Eof(), e;
      if (s[i + k] != lit[k]) {
        e.error = Status::Error("invalid character " + QuoteChar(s[i + k]) + " in literal " +
                                std::string(lit) + " (expecting " + QuoteChar(lit[k]) + ")");
        return e;
      }
    }
    e.end = i + lit.size();
    return e;
  }
  e.error = Status::Error("invalid character " + QuoteChar(c) + " looking for beginning of value");
  return e;
}

}  // namespace txg::json::internal
