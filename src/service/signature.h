// Request signatures: lower-case hex SHA-1 over path, timestamp and key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace txg::service {

// The expected signature of a request on `path` (percent-decoded, without the
// query string) carrying `timestamp`.
std::string Signature(std::string_view path, std::string_view timestamp, std::string_view key);

// True when `signature` is exactly the expected one (same length, same bytes;
// upper-case digits are refused). Compares in constant time.
bool CheckSignature(std::string_view path, std::string_view timestamp, std::string_view signature,
                    std::string_view key);

// True when `timestamp` is Unix seconds (decimal digits alone) within
// `max_age` seconds of `now`, either way. The signature covers the
// timestamp, so a fresh one cannot be put on an old request.
bool FreshTimestamp(std::string_view timestamp, int64_t now, int64_t max_age);

}  // namespace txg::service
