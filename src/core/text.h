// Small text helpers shared by every component.
#pragma once

#include <string>
#include <string_view>

namespace txg::text {

// The text between double quotes with escapes for quotes, backslashes,
// control and non-printable characters, and bytes of no valid UTF-8
// sequence: "a\"b", "\x01", "\n", "\u00a0", "\xff".
std::string GoQuote(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// A fixed mask shown in place of every secret, whatever its value.
inline constexpr std::string_view kSecretMask = "******";

}  // namespace txg::text
