// Small text helpers shared by every component.
#pragma once

#include <string>
#include <string_view>

namespace txg::text {

// A value quoted for an error message, so that every byte of it shows: the
// text between double quotes with escapes for quotes, backslashes, control
// and non-printable characters, and bytes of no valid UTF-8 sequence:
// "a\"b", "\x01", "\n", "\u00a0", "\xff".
std::string QuoteForMessage(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// The text with its first byte lowered when that is an ASCII capital letter
// ("Connection refused" -> "connection refused").
std::string LowerFirst(std::string s);

// "<op> <path>: <reason>", the reason being the text of the errno value with
// its first letter lowered: "open /etc/x.toml: no such file or directory".
std::string ErrnoText(std::string_view op, std::string_view path, int err);

// Hexadecimal digits by value.
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends the two hexadecimal digits of a byte, from `digits` (kHexLower or
// kHexUpper).
inline void AppendHexByte(std::string& out, unsigned char b, const char* digits = kHexLower) {
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0x0f]);
}

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A fixed mask shown in place of every secret, whatever its value.
inline constexpr std::string_view kSecretMask = "******";

}  // namespace txg::text
