// Numbers: reading a JSON number text as a double, and writing a double in
// the shortest form that reads back to it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "json/internal.h"
#include "json/json.h"

namespace txg::json {
namespace internal {
namespace {

// Decimal order of magnitude of a valid JSON number text: k such that the
// value lies in [10^(k-1), 10^k); tells an underflow from an overflow.
long Magnitude(std::string_view t) {
  size_t i = t[0] == '-' ? 1 : 0;
  long order = 0;
  bool seen = false;  // a non-zero digit
  for (; i < t.size() && IsDigit(t[i]); ++i) {
    if (seen || t[i] != '0') seen = true, ++order;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && IsDigit(t[i]); ++i) {
      if (seen) continue;
      if (t[i] != '0') {
        seen = true;
      } else {
        --order;
      }
    }
  }
  if (!seen) return 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool negative = t[i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    long exp = 0;
    for (; i < t.size(); ++i) exp = std::min<long>(exp * 10 + (t[i] - '0'), 1L << 40);
    order += negative ? -exp : exp;
  }
  return order;
}

}  // namespace

std::optional<double> NumberTextAsDouble(std::string_view text) {
  if (!IsNumber(text)) return std::nullopt;
  double d = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, d);
  if (r.ec == std::errc::result_out_of_range && Magnitude(text) <= 0) {
    // Too small for a double: it reads as zero, as strtod would round it.
    return text[0] == '-' ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return d;
}

void AppendDouble(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  // Lay the shortest digits out positionally ("d.ddde±xx" -> plain).
  std::string_view sci(buf, n);
  size_t pos = 0;
  if (sci[0] == '-') out.push_back('-'), pos = 1;
  const size_t epos = sci.find('e');
  char digits[24];
  size_t nd = 0;
  for (size_t i = pos; i < epos; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  int exp = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + n, exp);
  const long point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
}

// Below 2^26 coins (6.7e15 satoshis) a double's spacing is under 10^-8, so
// no other decimal of at most 8 places reads back to the same double as the
// exact sat / 10^8 does: its digits, trailing zeros dropped, are the shortest
// form. From 100 satoshis (10^-6 coins) up that form is the plain notation.
size_t SatoshisText(int64_t sat, char* buf) {
  constexpr uint64_t kCoin = 100000000;
  constexpr uint64_t kExactBelow = (uint64_t{1} << 26) * kCoin;
  const uint64_t a = sat < 0 ? 0 - static_cast<uint64_t>(sat) : static_cast<uint64_t>(sat);
  if (a == 0) {
    buf[0] = '0';
    return 1;
  }
  if (a < 100 || a >= kExactBelow) return 0;
  char* p = buf;
  if (sat < 0) *p++ = '-';
  p = std::to_chars(p, buf + kSatoshisTextBytes, a / kCoin).ptr;
  if (uint64_t fraction = a % kCoin; fraction != 0) {
    *p++ = '.';
    for (int i = 7; i >= 0; --i, fraction /= 10) p[i] = static_cast<char>('0' + fraction % 10);
    p += 8;
    while (p[-1] == '0') --p;  // a fraction's last digit is not 0
  }
  return static_cast<size_t>(p - buf);
}

void AppendSatoshis(std::string& out, int64_t sat) {
  char buf[kScalarTextBytes];
  out.append(buf, PutSatoshis(buf, sat));
}

Status UnsupportedDouble(double v) {
  return Status::Error(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                                   : v > 0       ? "+Inf"
                                                                                 : "-Inf"));
}

}  // namespace internal

char* PutSatoshis(char* p, int64_t sat) {
  static_assert(internal::kSatoshisTextBytes <= kScalarTextBytes);
  if (const size_t n = internal::SatoshisText(sat, p); n != 0) return p + n;
  std::string coins;
  internal::AppendDouble(coins, static_cast<double>(sat) / 1e8);
  return p + coins.copy(p, coins.size());  // at most 24 bytes: the amount is finite
}

Result<std::string> FormatDouble(double v) {
  if (!std::isfinite(v)) return internal::UnsupportedDouble(v);
  std::string out;
  internal::AppendDouble(out, v);
  return out;
}

}  // namespace txg::json
