// Request targets as the HTTP layer sees them: split, percent-decoded, and
// brought to canonical form for the permanent redirect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace txg::service {

struct RequestTarget {
  std::string path;   // percent-decoded
  std::string query;  // raw, without the "?"
};

// Splits the request target at the first "?" and decodes the path. Accepts
// origin form ("/a/b?x"), absolute form ("http://host/a") and "*". nullopt
// for anything else, or an invalid escape: the request is a 400.
std::optional<RequestTarget> ParseTarget(std::string_view target);

// Decodes %XX escapes ("+" stays "+"); nullopt on a "%" not followed by two
// hex digits.
std::optional<std::string> PercentDecode(std::string_view s);

// The canonical form of a path: rooted, no empty, "." or ".." segments,
// keeping a trailing slash. Equal to its input when that is canonical.
std::string CleanPath(std::string_view path);

// The Location of a redirect to `path`: the path escaped for a URL, then
// "?query" when the query is not empty.
std::string RedirectLocation(std::string_view path, std::string_view query);

// Escapes &, <, >, " and ' for HTML text.
std::string HtmlEscape(std::string_view s);

}  // namespace txg::service
