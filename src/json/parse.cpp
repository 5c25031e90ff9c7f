// Parsing with simdjson's on-demand reader: the tree builder, the splitter
// that keeps one array's elements as text, and the skim of top-level numbers.
// Error texts come from the grammar walk (scan.cpp), not from simdjson.
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "core/text.h"
#include "json/internal.h"
#include "json/json.h"

namespace txg::json {

using namespace internal;

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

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
  const char* base = nullptr;                       // the parsed buffer, to turn views into offsets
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
    if (split != nullptr && level < split->path.size() &&
        text::EqualFold(key, split->path[level])) {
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
error_code ParseWhole(std::string_view text, Value* out, Splitter* split = nullptr,
                      TopNumbers* top = nullptr) {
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
  if (type == od::json_type::null) {
    // simdjson's own check of a root null looks one byte too far: it refuses
    // "null " and takes "nullx " for null. The token decides instead.
    if (TrimRight(token) != "null") return simdjson::N_ATOM_ERROR;
    if (out != nullptr) *out = Value();
    return simdjson::SUCCESS;
  }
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
    if (!IsSpace(text[i]))
      return Status::Error("invalid character " + QuoteChar(text[i]) + " after top-level value");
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

}  // namespace

Result<Value> Parse(std::string_view text) {
  return ParseValue(text);
}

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
  for (auto [offset, length] : split.elements)
    out.elements.push_back(source.substr(offset, length));
  return out;
}

Result<Value> ParseFirst(std::string_view text) {
  Extent e = FirstValue(text);
  if (!e.error.ok()) return e.error;
  return ParseValue(text.substr(e.begin, e.end - e.begin));
}

}  // namespace txg::json
