// The JSON component: a dynamic document, a parser (simdjson underneath),
// typed decoding into records, and the writer whose exact output format is
// part of the stored index and of every reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"

namespace txg::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// The JSON name of a type ("null", "bool", "number", "string", "array",
// "object"), as decoding errors spell it.
std::string_view TypeName(Type t);

// A parsed JSON value. Numbers keep their decimal text exactly as written
// until they are read as a number; objects keep their members in document
// order (lookups take the last member of a name, as a map decode would).
class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  static Value Bool(bool b);
  static Value Number(std::string text);  // text must be a valid JSON number
  static Value String(std::string s);
  static Value MakeArray(Array items);
  static Value MakeObject(Object members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  bool bool_value() const { return bool_; }
  // The string of a kString, the number text of a kNumber; empty otherwise.
  const std::string& text() const { return text_; }
  const Array& array() const { return array_; }
  const Object& object() const { return object_; }

  // Member of an object by exact name (the last one if repeated); nullptr
  // when this is not an object or has no such member.
  const Value* Find(std::string_view name) const;
  // The member's text when it is a JSON string; "" in every other case.
  std::string StringMember(std::string_view name) const;

  // Number reads; nullopt when this is not a number or does not fit.
  // AsUint64 refuses signs, fractions and exponents; AsDouble accepts any
  // JSON number within the double range.
  std::optional<uint64_t> AsUint64() const;
  std::optional<int64_t> AsInt64() const;
  std::optional<double> AsDouble() const;

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  Array array_;
  Object object_;
};

// Levels of nesting every parse accepts, the document's own value being the
// first: a value inside kMaxDepth arrays or objects is refused. Nothing this
// service reads nests beyond a few levels, and the tree is built and freed
// recursively.
inline constexpr int kMaxDepth = 1000;

// Parses a whole document: text after the first value is an error (blank
// space is not).
Result<Value> Parse(std::string_view text);
// A document whose largest part is left unparsed: the elements of one array,
// each kept as its JSON text, to be parsed later (by several threads).
struct SplitDocument {
  Value document;  // with that array empty when split
  bool split = false;
  std::vector<std::string_view> elements;      // point into the text, or into storage
  std::shared_ptr<const std::string> storage;  // the text repaired, when it had to be
};
// Parses a whole document as Parse does, except for the array reached by
// following `path` from the root through object members named so (ASCII case
// ignored): its elements are not parsed, only delimited, so they are checked
// only when parsed later. When a step matches two members the document is
// parsed whole and left unsplit. The elements may point into `text`, which
// must outlive them.
Result<SplitDocument> ParseSplit(std::string_view text, std::span<const std::string_view> path);

// Reads the named members of a document's top-level object as numbers, as
// Parse(text)->Find(name)->AsDouble() would, without building the document:
// it fails exactly when Parse fails, with the same error. values[i] (one per
// name) is nullopt when the document is no object or has no number named
// names[i].
Status ReadTopLevelNumbers(std::string_view text, std::span<const std::string_view> names,
                           std::span<std::optional<double>> values);

// Parses the first JSON value of the text and ignores whatever follows it
// (request bodies). An empty or blank text is an error.
Result<Value> ParseFirst(std::string_view text);

// The JSON text of scalars, written into a buffer: for the many small
// objects of a long list, assembled from pieces and appended whole with
// Writer::Raw. Each writes at `p` and returns the end; the numbers take at
// most kScalarTextBytes bytes.
inline constexpr size_t kScalarTextBytes = 32;
char* PutUint(char* p, uint64_t v);
char* PutInt(char* p, int64_t v);
// The bytes Writer::Satoshis writes.
char* PutSatoshis(char* p, int64_t sat);
// The bytes' lowercase hex digits, two per byte.
char* PutHex(char* p, std::string_view bytes);

// Compact writer. Encoding errors (NaN, infinity) are remembered and reported
// by status(); the document is then not to be used.
class Writer {
 public:
  void Null();
  void Bool(bool b);
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Double(double v);
  // An amount of `sat` satoshis in coins: the bytes of
  // Double(static_cast<double>(sat) / 1e8), written from the integer.
  void Satoshis(int64_t sat);
  void String(std::string_view s);
  // Appends already-encoded JSON as one value.
  void Raw(std::string_view json);

  void BeginObject();
  void Key(std::string_view name);
  void EndObject();
  void BeginArray();
  void EndArray();

  // A list that may not exist: nullopt writes null, an empty list [].
  void StringList(const std::optional<std::vector<std::string>>& list);
  void StringList(const std::vector<std::string>& list);

  // A dynamic value with object members sorted by name at every level. With
  // numbers_as_double each number is rewritten from its double value (as a
  // map decode and re-encode would); otherwise its text is kept.
  void Write(const Value& v, bool numbers_as_double);

  // Room for a document of about `bytes`, so that a large reply is not
  // copied as it grows.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  const Status& status() const { return status_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // Before a value or a name: the comma after the element before it, if any.
  void Separate() {
    if (comma_) out_.push_back(',');
    comma_ = depth_ != 0;
  }
  // Appends `text` with the separating comma in front of it, in one append.
  void SeparateAndAppend(const char* text, size_t n);

  std::string out_;
  size_t depth_ = 0;    // open containers
  bool comma_ = false;  // an element of the open container was written and no name waits
  Status status_;
};

// The JSON text of a string, quotes included ("\"abc\"").
std::string Quote(std::string_view s);
// The number of leading bytes of `s` that Quote writes as they are: ASCII
// from blank to DEL but for the quote, the backslash and <, >, &.
size_t PlainLength(std::string_view s);
// True when `text` is the JSON text of a string that Quote writes back
// unchanged: quotes around plain bytes only.
bool IsVerbatimString(std::string_view text);
// The shortest round-trip form of a double in the writer's notation; an
// error for NaN and infinity.
Result<std::string> FormatDouble(double v);

// Typed decoding into records. Each member of the object is matched to a
// field by exact name first, then ignoring ASCII letter case (the first field
// in order); unmatched members are ignored; a missing or null member leaves
// the field untouched (its zero value); a member of the wrong JSON type fails
// the whole decoding. Unsigned fields refuse signs, fractions and exponents.
// A Decoder target receives the member's value (never a null one); list
// targets take null elements as "".
using Decoder = std::function<Status(const Value&)>;
using Target =
    std::variant<std::string*, uint64_t*, int64_t*, double*, bool*, std::vector<std::string>*,
                 std::optional<std::vector<std::string>>*, Decoder>;
struct Field {
  std::string_view name;
  Target target;
};

// Decodes an object (or null, which leaves every field untouched) into the
// fields; any other top-level type fails.
Status DecodeObject(const Value& v, std::initializer_list<Field> fields);
// The same with a field list built at run time (its order still decides which
// field a case-insensitive name fills).
Status DecodeObject(const Value& v, const std::vector<Field>& fields);

// Decodes one value into a target by the field rules above: null leaves the
// target untouched, a value of the wrong type fails.
Status DecodeValue(const Value& v, const Target& target);

// Decodes a list whose elements are decoded by `element` (null leaves the list
// empty); any other type fails.
template <class T>
Status DecodeList(const Value& v, std::vector<T>& out,
                  const std::function<Status(const Value&, T&)>& element) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_array()) {
    return Status::Error("json: cannot unmarshal " + std::string(TypeName(v.type())) +
                         " into Go value of type list");
  }
  out.clear();
  out.reserve(v.array().size());
  for (const Value& item : v.array()) {
    T t{};
    Status s = element(item, t);
    if (!s.ok()) return s;
    out.push_back(std::move(t));
  }
  return Status::Ok();
}

}  // namespace txg::json
