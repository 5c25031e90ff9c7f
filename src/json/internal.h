// What the JSON component's files share; not part of its interface (json.h).
// The small grammar helpers are inline because the parser and the writer
// call them for every number and every string byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace txg::json::internal {

inline constexpr size_t kBroken = std::string_view::npos;

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

inline std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Scans the JSON number that starts at s[i] and returns the offset just past
// it, or kBroken with *stop at the byte where the grammar broke off.
inline size_t ScanNumber(std::string_view s, size_t i, size_t* stop) {
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n || !IsDigit(s[i])) return *stop = i, kBroken;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return *stop = i, kBroken;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return *stop = i, kBroken;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i;
}

inline bool IsNumber(std::string_view s) {
  size_t stop;
  return ScanNumber(s, 0, &stop) == s.size();
}

// Length of the well-formed UTF-8 sequence at p (surrogates, overlong forms
// and code points above U+10FFFF are not), or 0.
inline size_t Utf8Len(const unsigned char* p, size_t avail) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  auto cont = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (c < 0xE0) return avail >= 2 && cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// scan.cpp: the grammar walk that error texts and ParseFirst rest on.

// A byte as error texts show it: 'x', or '\x01' when it is not printable.
std::string QuoteChar(char c);

struct Extent {
  size_t begin = 0;
  size_t end = 0;
  Status error;
};

// Finds where the first JSON value of the text begins and ends, by the
// structure a parser would see: strings with their escapes, nesting of
// brackets, the number grammar, the literals. Blank text and text cut off
// inside the value are errors; whatever follows the value is not looked at.
Extent FirstValue(std::string_view s);

// repair.cpp: the text with what the decoder forgives in strings repaired,
// as a lenient decoder would read it: each byte of an invalid UTF-8 sequence
// and each \u escape of an unpaired surrogate become U+FFFD. False when
// nothing needed it.
bool Repair(std::string_view s, std::string& out);

// number.cpp: reading number texts and writing doubles.

// The double a valid JSON number text stands for; nullopt when the text is
// no JSON number or overflows (an underflow reads as a signed zero).
std::optional<double> NumberTextAsDouble(std::string_view text);

// Writes a finite double in the shortest round-trip digits: plain notation for
// 0 and for magnitudes in [1e-6, 1e21), otherwise exponent form with at least
// one exponent digit (1e-7, 1e+21).
void AppendDouble(std::string& out, double v);

// Writes the bytes AppendDouble writes for static_cast<double>(sat) / 1e8,
// without the double wherever the amount allows.
void AppendSatoshis(std::string& out, int64_t sat);
// Those bytes in `buf` (kSatoshisTextBytes long) and their count, when they
// are written without the double; 0 when they are not.
inline constexpr size_t kSatoshisTextBytes = 32;
size_t SatoshisText(int64_t sat, char* buf);

// The encoding error of NaN and the infinities.
Status UnsupportedDouble(double v);

// quote.cpp: appends the JSON text of a string, quotes included.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace txg::json::internal
