/*
 * Splits a raw request target into a decoded path and an untouched query, reduces a path to
 * canonical form, and encodes text for a redirect URL or for HTML. ParseTarget cuts the query off
 * first and hands only the path to PercentDecode. CleanPath expects text that is already decoded,
 * and RedirectLocation encodes such a path again. The functions share no state, and their results
 * own their text.
 */
#include "service/urlpath.h"

#include <vector>

#include "core/text.h"

namespace txg::service {
namespace {

using text::HexValue;

// Bytes left as they are in a URL path; everything else becomes %XX.
bool PathByteIsPlain(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "?", "#" and "%" fall to the default: left bare, they would start a query or fragment, or be
  // read as an escape.
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The second digit sits at i + 2, so it must be a valid index: "/bad%4" has size 6 and its "%"
    // at 4, and 6 >= 6 fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips both digits, so decoded output is never decoded again: "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

std::optional<RequestTarget> ParseTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest == "*") return RequestTarget{"*", ""};
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path (maybe empty).
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (char c : rest.substr(0, colon)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return std::nullopt;
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  RequestTarget out;
  // Splitting comes before decoding, so an escaped "?" stays in the path: "/a%3Fb?c" gives path
  // "/a?b" and query "c".
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = PercentDecode(rest);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // These views point into `path`, which must outlive the joining below.
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // Looks at the last input byte only, so "/a/b/../" gives "/a/" but "/a/b/.." gives "/a".
  if (path.back() == '/') out.push_back('/');
  return out;
}

std::string RedirectLocation(std::string_view path, std::string_view query) {
  std::string out;
  out.reserve(path.size() + query.size() + 1);
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (PathByteIsPlain(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      text::AppendHexByte(out, c, text::kHexUpper);
    }
  }
  if (!query.empty()) {
    out.push_back('?');
    for (char ch : query) {
      auto c = static_cast<unsigned char>(ch);
      // The query is still raw, so "%" must pass unchanged: escaping it would turn "%20" into
      // "%2520". The unsigned cast matters, as a signed char is never >= 0x80.
      if (c >= 0x80) {
        out.push_back('%');
        text::AppendHexByte(out, c, text::kHexUpper);
      } else {
        out.push_back(ch);
      }
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // One pass over the input, so the "&" of an entity just written is not escaped again.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace txg::service
