#include "json/json.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>

#include "core/text.h"

namespace txg::json {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Deeper documents are refused; nothing this service reads nests beyond a few
// levels, and the tree is built and freed recursively.
constexpr int kMaxDepth = 1000;
constexpr size_t kBroken = std::string_view::npos;
constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Scans the JSON number that starts at s[i] and returns the offset just past
// it, or kBroken with *stop at the byte where the grammar broke off.
size_t ScanNumber(std::string_view s, size_t i, size_t* stop) {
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

bool IsNumber(std::string_view s) {
  size_t stop;
  return ScanNumber(s, 0, &stop) == s.size();
}

// Length of the well-formed UTF-8 sequence at p (surrogates, overlong forms
// and code points above U+10FFFF are not), or 0.
size_t Utf8Len(const unsigned char* p, size_t avail) {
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

// A byte as error texts show it: 'x', or '\x01' when it is not printable.
std::string QuoteChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7F) return std::string{'\'', c, '\''};
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
}

Status Eof() { return Status::Error("unexpected end of JSON input"); }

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

struct Extent {
  size_t begin = 0;
  size_t end = 0;
  Status error;
};

// Finds where the first JSON value of the text begins and ends, by the
// structure a parser would see: strings with their escapes, nesting of
// brackets, the number grammar, the literals. Blank text and text cut off
// inside the value are errors; whatever follows the value is not looked at.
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
        if (b != open.back()) open.clear();
        else open.pop_back();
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
      e.error = stop == n ? Eof() : Status::Error("invalid character " + QuoteChar(s[stop]) + " in numeric literal");
    }
    return e;
  }
  for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (c != lit[0]) continue;
    for (size_t k = 1; k < lit.size(); ++k) {
      if (i + k >= n) return e.error = Eof(), e;
      if (s[i + k] != lit[k]) {
        e.error = Status::Error("invalid character " + QuoteChar(s[i + k]) + " in literal " + std::string(lit) +
                                " (expecting " + QuoteChar(lit[k]) + ")");
        return e;
      }
    }
    e.end = i + lit.size();
    return e;
  }
  e.error = Status::Error("invalid character " + QuoteChar(c) + " looking for beginning of value");
  return e;
}

// The text with what the decoder forgives in strings repaired, as a lenient
// decoder would read it: each byte of an invalid UTF-8 sequence and each \u
// escape of an unpaired surrogate become U+FFFD. False when nothing needed it.
bool Repair(std::string_view s, std::string& out) {
  auto hex4 = [&](size_t i, unsigned* cp) {
    if (i + 4 > s.size()) return false;
    unsigned v = 0;
    for (size_t k = i; k < i + 4; ++k) {
      const char h = s[k];
      v <<= 4;
      if (IsDigit(h)) {
        v |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    *cp = v;
    return true;
  };
  bool changed = false;
  bool in_string = false;
  out.clear();
  out.reserve(s.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      ++i;
    } else if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
    } else if (c == '\\') {
      unsigned cp = 0, low = 0;
      if (i + 1 < s.size() && s[i + 1] == 'u' && hex4(i + 2, &cp) && cp >= 0xD800 && cp <= 0xDFFF) {
        if (cp < 0xDC00 && i + 11 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && hex4(i + 8, &low) &&
            low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
          changed = true;
        }
      } else {
        out.append(s.substr(i, std::min<size_t>(2, s.size() - i)));
        i += 2;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
    } else if (size_t len = Utf8Len(p + i, s.size() - i); len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
      changed = true;
    }
  }
  return changed;
}

std::string CodeMessage(error_code code) {
  switch (code) {
    case simdjson::UTF8_ERROR:
      return "invalid JSON: input is not valid UTF-8";
    case simdjson::UNESCAPED_CHARS:
      return "invalid JSON: control character in string literal";
    case simdjson::STRING_ERROR:
      return "invalid JSON: bad escape in string literal";
    case simdjson::NUMBER_ERROR:
      return "invalid JSON: malformed number literal";
    case simdjson::DEPTH_ERROR:
      return "invalid JSON: exceeded max depth";
    case simdjson::TRAILING_CONTENT:
      return "invalid JSON: text after top-level value";
    case simdjson::INCORRECT_TYPE:
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "invalid JSON: malformed literal";
    case simdjson::TAPE_ERROR:
      return "invalid JSON: misplaced or missing comma, colon, bracket or member name";
    default:
      return std::string("invalid JSON: ") + simdjson::error_message(code);
  }
}

// Where a document is split (ParseSplit): the members named along `path`
// (ASCII case ignored) lead to the array whose elements are kept as text.
struct Splitter {
  std::span<const std::string_view> path;
  const char* base = nullptr;  // the parsed buffer, to turn views into offsets
  std::vector<std::pair<size_t, size_t>> elements;  // offset and length
  bool found = false;
  bool ambiguous = false;  // two members matched one path step
};

// Builds the value into *out, or, when out is null, only checks it exactly as
// building would, allocating nothing.
error_code Build(od::value v, Value* out, int depth, Splitter* split = nullptr, size_t level = 0);

error_code BuildArray(od::array a, Value* out, int depth) {
  Value::Array items;
  for (auto element : a) {
    od::value ev;
    if (auto e = element.get(ev)) return e;
    if (out != nullptr) items.emplace_back();
    if (auto e = Build(ev, out != nullptr ? &items.back() : nullptr, depth + 1)) return e;
  }
  if (out != nullptr) *out = Value::MakeArray(std::move(items));
  return simdjson::SUCCESS;
}

// Keeps the elements of the split array as text, leaving it empty.
error_code SplitArray(od::array a, Value* out, Splitter& split) {
  for (auto element : a) {
    od::value ev;
    if (auto e = element.get(ev)) return e;
    od::json_type type;
    if (auto e = ev.type().get(type)) return e;
    std::string_view text;
    if (type == od::json_type::object) {
      od::object o;
      if (auto e = ev.get_object().get(o)) return e;
      if (auto e = o.raw_json().get(text)) return e;
    } else if (type == od::json_type::array) {
      od::array inner;
      if (auto e = ev.get_array().get(inner)) return e;
      if (auto e = inner.raw_json().get(text)) return e;
    } else {
      text = ev.raw_json_token();
    }
    text = TrimRight(text);  // raw texts run over the blanks that follow
    split.elements.emplace_back(static_cast<size_t>(text.data() - split.base), text.size());
  }
  split.found = true;
  *out = Value::MakeArray({});
  return simdjson::SUCCESS;
}

error_code BuildObject(od::object o, Value* out, int depth, Splitter* split, size_t level) {
  Value::Object members;
  bool matched = false;
  for (auto field : o) {
    od::field f;
    if (auto e = std::move(field).get(f)) return e;
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return e;
    if (out == nullptr) {
      if (auto e = Build(f.value(), nullptr, depth + 1)) return e;
      continue;
    }
    members.emplace_back(std::string(key), Value());
    Splitter* next = nullptr;
    if (split != nullptr && level < split->path.size() && text::EqualFold(key, split->path[level])) {
      if (matched) split->ambiguous = true;
      matched = true;
      next = split;
    }
    if (auto e = Build(f.value(), &members.back().second, depth + 1, next, level + 1)) return e;
  }
  if (out != nullptr) *out = Value::MakeObject(std::move(members));
  return simdjson::SUCCESS;
}

// Scalars share their reading between nested values and a scalar document.
template <class V>
error_code BuildScalar(V& v, od::json_type type, std::string_view token, Value* out) {
  switch (type) {
    case od::json_type::number: {
      token = TrimRight(token);
      if (!IsNumber(token)) return simdjson::NUMBER_ERROR;
      if (out != nullptr) *out = Value::Number(std::string(token));
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      if (out != nullptr) *out = Value::String(std::string(s));
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return e;
      if (out != nullptr) *out = Value::Bool(b);
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return e;
      if (!is_null) return simdjson::N_ATOM_ERROR;
      if (out != nullptr) *out = Value();
      return simdjson::SUCCESS;
    }
    default:
      return simdjson::INCORRECT_TYPE;
  }
}

error_code Build(od::value v, Value* out, int depth, Splitter* split, size_t level) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  if (type == od::json_type::array) {
    od::array a;
    if (auto e = v.get_array().get(a)) return e;
    if (split != nullptr && level == split->path.size()) {
      if (split->found) split->ambiguous = true;
      return SplitArray(a, out, *split);
    }
    return BuildArray(a, out, depth);
  }
  if (type == od::json_type::object) {
    od::object o;
    if (auto e = v.get_object().get(o)) return e;
    return BuildObject(o, out, depth, split, level);
  }
  std::string_view token = type == od::json_type::number ? v.raw_json_token() : std::string_view();
  return BuildScalar(v, type, token, out);
}

// One simdjson parser and its padded input buffer per thread, reused across
// documents so that steady parsing allocates only the tree.
struct Scratch {
  od::parser parser;
  std::unique_ptr<char[]> buf;
  size_t capacity = 0;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// What a skim of a document reads: the top-level members named so, each as
// a number (the last member of a name counts; nullopt when it is no number).
struct TopNumbers {
  std::span<const std::string_view> names;
  std::span<std::optional<double>> values;
};

std::optional<double> NumberTextAsDouble(std::string_view text);

// Checks the members of a top-level object as Build would, reading the named
// ones into `top` on the way.
error_code SkimTopObject(od::object o, TopNumbers& top) {
  for (auto field : o) {
    od::field f;
    if (auto e = std::move(field).get(f)) return e;
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return e;
    od::value v = f.value();
    bool read = false;
    for (size_t i = 0; i < top.names.size(); ++i) {
      if (key != top.names[i]) continue;
      od::json_type type;
      if (auto e = v.type().get(type)) return e;
      if (type != od::json_type::number) {
        top.values[i].reset();
        continue;
      }
      const std::string_view token = TrimRight(v.raw_json_token());
      if (!IsNumber(token)) return simdjson::NUMBER_ERROR;
      top.values[i] = NumberTextAsDouble(token);
      read = true;  // a number needs no further check
    }
    if (!read) {
      if (auto e = Build(v, nullptr, 2)) return e;
    }
  }
  return simdjson::SUCCESS;
}

// Parses a text that must hold exactly one JSON value into *out; with a null
// out it only checks it, reading the numbers `top` asks for (if any).
error_code ParseWhole(std::string_view text, Value* out, Splitter* split = nullptr, TopNumbers* top = nullptr) {
  Scratch& st = ThreadScratch();
  const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (st.capacity < need) {
    st.capacity = std::max<size_t>({need, st.capacity * 2, 4096});
    st.buf = std::make_unique<char[]>(st.capacity);
  }
  if (!text.empty()) std::memcpy(st.buf.get(), text.data(), text.size());
  std::memset(st.buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);

  od::document doc;
  if (auto e = st.parser.iterate(st.buf.get(), text.size(), st.capacity).get(doc)) return e;
  od::json_type type;
  if (auto e = doc.type().get(type)) return e;
  if (type == od::json_type::array || type == od::json_type::object) {
    od::value root;
    if (auto e = doc.get_value().get(root)) return e;
    if (split != nullptr) split->base = st.buf.get();
    if (top != nullptr && type == od::json_type::object) {
      od::object o;
      if (auto e = root.get_object().get(o)) return e;
      if (auto e = SkimTopObject(o, *top)) return e;
    } else if (auto e = Build(root, out, 1, split)) {
      return e;
    }
    // Past the root value the document must be at its end.
    return doc.current_location().error() == simdjson::OUT_OF_BOUNDS ? simdjson::SUCCESS
                                                                       : simdjson::TRAILING_CONTENT;
  }
  std::string_view token;
  if (auto e = doc.raw_json_token().get(token)) return e;
  // A scalar's token runs over the blanks up to the next token: only the end
  // of the text may follow it.
  if (token.data() + token.size() != st.buf.get() + text.size()) return simdjson::TRAILING_CONTENT;
  return BuildScalar(doc, type, token, out);
}

// Runs `once` (a ParseWhole) on the text, and again on the text repaired
// when its strings needed it (see Repair); a failure as Parse reports it.
template <class Once>
Status ParseLeniently(std::string_view text, Once once) {
  error_code code = once(text);
  if (code == simdjson::STRING_ERROR || code == simdjson::UTF8_ERROR) {
    std::string repaired;
    if (Repair(text, repaired)) code = once(repaired);
  }
  if (code == simdjson::SUCCESS) return Status::Ok();
  Extent e = FirstValue(text);
  if (!e.error.ok()) return e.error;
  for (size_t i = e.end; i < text.size(); ++i) {
    if (!IsSpace(text[i])) return Status::Error("invalid character " + QuoteChar(text[i]) + " after top-level value");
  }
  return Status::Error(CodeMessage(code));
}

// Parses a text holding one value; strings are read leniently.
Result<Value> ParseValue(std::string_view text) {
  Value out;
  Status s = ParseLeniently(text, [&](std::string_view t) { return ParseWhole(t, &out); });
  if (!s.ok()) return s;
  return out;
}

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

// Writes a finite double in the shortest round-trip digits: plain notation for
// 0 and for magnitudes in [1e-6, 1e21), otherwise exponent form with at least
// one exponent digit (1e-7, 1e+21).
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

Status UnsupportedDouble(double v) {
  return Status::Error(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
}

// ASCII bytes written as they are: printable, and not a quote, a backslash or
// one of the HTML-sensitive <, >, &.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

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
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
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

// Decoding.

const char* TargetName(const Target& t) {
  static constexpr const char* kNames[] = {"string", "uint64", "int64", "float64", "bool", "[]string", "[]string", "value"};
  return kNames[t.index()];
}

Status Mismatch(const Value& v, std::string_view target, std::string_view field) {
  std::string m = "json: cannot unmarshal ";
  m += TypeName(v.type());
  // A number is named with its text only when it fails a numeric target.
  if (v.is_number() && (target == "uint64" || target == "int64" || target == "float64")) m += " " + v.text();
  if (field.empty()) {
    m += " into Go value of type ";
  } else {
    m += " into Go struct field ";
    m += field;
    m += " of type ";
  }
  m += target;
  return Status::Error(std::move(m));
}

Status FillStrings(const Value& v, std::vector<std::string>& out, const Target& t, std::string_view field) {
  if (!v.is_array()) return Mismatch(v, TargetName(t), field);
  out.clear();
  out.reserve(v.array().size());
  for (const Value& item : v.array()) {
    if (item.is_string()) {
      out.push_back(item.text());
    } else if (item.is_null()) {
      out.emplace_back();
    } else {
      return Mismatch(item, "string", field);
    }
  }
  return Status::Ok();
}

Status Assign(const Value& v, const Target& t, std::string_view field) {
  if (v.is_null()) return Status::Ok();
  if (auto* p = std::get_if<std::string*>(&t)) {
    if (!v.is_string()) return Mismatch(v, TargetName(t), field);
    **p = v.text();
  } else if (auto* p = std::get_if<uint64_t*>(&t)) {
    auto n = v.AsUint64();
    if (!n) return Mismatch(v, TargetName(t), field);
    **p = *n;
  } else if (auto* p = std::get_if<int64_t*>(&t)) {
    auto n = v.AsInt64();
    if (!n) return Mismatch(v, TargetName(t), field);
    **p = *n;
  } else if (auto* p = std::get_if<double*>(&t)) {
    auto n = v.AsDouble();
    if (!n) return Mismatch(v, TargetName(t), field);
    **p = *n;
  } else if (auto* p = std::get_if<bool*>(&t)) {
    if (v.type() != Type::kBool) return Mismatch(v, TargetName(t), field);
    **p = v.bool_value();
  } else if (auto* p = std::get_if<std::vector<std::string>*>(&t)) {
    return FillStrings(v, **p, t, field);
  } else if (auto* p = std::get_if<std::optional<std::vector<std::string>>*>(&t)) {
    if (!v.is_array()) return Mismatch(v, TargetName(t), field);
    return FillStrings(v, (*p)->emplace(), t, field);
  } else if (auto* p = std::get_if<Decoder>(&t)) {
    return (*p)(v);
  }
  return Status::Ok();
}

Status DecodeFields(const Value& v, const Field* fields, size_t count) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) {
    return Status::Error("json: cannot unmarshal " + std::string(TypeName(v.type())) + " into Go value of type record");
  }
  const Field* end = fields + count;
  for (const auto& [name, value] : v.object()) {
    const Field* match = std::find_if(fields, end, [&](const Field& f) { return f.name == name; });
    if (match == end) match = std::find_if(fields, end, [&](const Field& f) { return text::EqualFold(f.name, name); });
    if (match == end || value.is_null()) continue;
    Status s = Assign(value, match->target, match->name);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "value";
}

// Value.

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.type_ = Type::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array items) {
  Value v;
  v.type_ = Type::kArray;
  v.array_ = std::move(items);
  return v;
}

Value Value::MakeObject(Object members) {
  Value v;
  v.type_ = Type::kObject;
  v.object_ = std::move(members);
  return v;
}

const Value* Value::Find(std::string_view name) const {
  if (type_ != Type::kObject) return nullptr;
  for (auto it = object_.rbegin(); it != object_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

std::string Value::StringMember(std::string_view name) const {
  const Value* v = Find(name);
  return v != nullptr && v->is_string() ? v->text_ : std::string();
}

std::optional<uint64_t> Value::AsUint64() const {
  if (type_ != Type::kNumber || text_.empty() || !IsDigit(text_[0])) return std::nullopt;
  uint64_t n = 0;
  const char* end = text_.data() + text_.size();
  auto r = std::from_chars(text_.data(), end, n);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return n;
}

std::optional<int64_t> Value::AsInt64() const {
  if (type_ != Type::kNumber || text_.empty() || !(IsDigit(text_[0]) || text_[0] == '-')) return std::nullopt;
  int64_t n = 0;
  const char* end = text_.data() + text_.size();
  auto r = std::from_chars(text_.data(), end, n);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return n;
}

namespace {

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

}  // namespace

std::optional<double> Value::AsDouble() const {
  if (type_ != Type::kNumber) return std::nullopt;
  return NumberTextAsDouble(text_);
}

// Parsing.

Result<Value> Parse(std::string_view text) { return ParseValue(text); }

Status ReadTopLevelNumbers(std::string_view text, std::span<const std::string_view> names,
                           std::span<std::optional<double>> values) {
  TopNumbers top{names, values.first(names.size())};
  return ParseLeniently(text, [&](std::string_view t) {
    for (auto& v : top.values) v.reset();
    return ParseWhole(t, nullptr, nullptr, &top);
  });
}

Result<SplitDocument> ParseSplit(std::string_view text, std::span<const std::string_view> path) {
  SplitDocument out;
  Splitter split;
  split.path = path;
  std::string_view source = text;
  error_code code = ParseWhole(text, &out.document, &split);
  if (code == simdjson::STRING_ERROR || code == simdjson::UTF8_ERROR) {
    auto repaired = std::make_shared<std::string>();
    if (Repair(text, *repaired)) {
      split = Splitter{};
      split.path = path;
      code = ParseWhole(*repaired, &out.document, &split);
      source = *repaired;
      out.storage = std::move(repaired);
    }
  }
  if (code != simdjson::SUCCESS || split.ambiguous) {
    // The whole parse gives the error text, or the document unsplit.
    auto whole = ParseValue(text);
    if (!whole.ok()) return whole.status();
    return SplitDocument{std::move(whole).value(), false, {}, nullptr};
  }
  out.split = split.found;
  out.elements.reserve(split.elements.size());
  for (auto [offset, length] : split.elements) out.elements.push_back(source.substr(offset, length));
  return out;
}

Result<Value> ParseFirst(std::string_view text) {
  Extent e = FirstValue(text);
  if (!e.error.ok()) return e.error;
  return ParseValue(text.substr(e.begin, e.end - e.begin));
}

// Writer.

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_.push_back(',');
  }
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

void Writer::Bool(bool b) {
  Separate();
  out_.append(b ? "true" : "false");
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    if (status_.ok()) status_ = UnsupportedDouble(v);
    out_.append("null");
    return;
  }
  AppendDouble(out_, v);
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}

void Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::Key(std::string_view name) {
  Separate();
  AppendQuoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::StringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    Null();
  } else {
    StringList(*list);
  }
}

void Writer::StringList(const std::vector<std::string>& list) {
  BeginArray();
  for (const std::string& s : list) String(s);
  EndArray();
}

void Writer::Write(const Value& v, bool numbers_as_double) {
  switch (v.type()) {
    case Type::kNull:
      Null();
      return;
    case Type::kBool:
      Bool(v.bool_value());
      return;
    case Type::kNumber:
      if (numbers_as_double) {
        auto d = v.AsDouble();
        if (!d) {
          Null();
          if (status_.ok()) status_ = Status::Error("json: cannot unmarshal number " + v.text() + " into Go value of type float64");
          return;
        }
        Double(*d);
      } else {
        Raw(v.text());
      }
      return;
    case Type::kString:
      String(v.text());
      return;
    case Type::kArray:
      BeginArray();
      for (const Value& item : v.array()) Write(item, numbers_as_double);
      EndArray();
      return;
    case Type::kObject: {
      // Sorted by name; of a repeated name only the last member counts.
      std::vector<const Value::Member*> members;
      members.reserve(v.object().size());
      for (const Value::Member& m : v.object()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
      BeginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        Key(members[i]->first);
        Write(members[i]->second, numbers_as_double);
      }
      EndObject();
      return;
    }
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

Result<std::string> FormatDouble(double v) {
  if (!std::isfinite(v)) return UnsupportedDouble(v);
  std::string out;
  AppendDouble(out, v);
  return out;
}

// Typed decoding.

Status DecodeObject(const Value& v, std::initializer_list<Field> fields) {
  return DecodeFields(v, fields.begin(), fields.size());
}

Status DecodeObject(const Value& v, const std::vector<Field>& fields) {
  return DecodeFields(v, fields.data(), fields.size());
}

Status DecodeValue(const Value& v, const Target& target) { return Assign(v, target, {}); }

}  // namespace txg::json
