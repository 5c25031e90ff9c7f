// The dynamic value: construction, member lookup and number reads.
#include <charconv>
#include <string>
#include <string_view>

#include "json/internal.h"
#include "json/json.h"

namespace txg::json {

using internal::IsDigit;

namespace {

// The whole text as an integer of type T; nullopt when it does not fit or
// anything but digits (and a leading minus for a signed T) stands in it.
template <class T>
std::optional<T> WholeInteger(const std::string& text) {
  T n = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, n);
  // from_chars stops at the first byte it can't use: "12.5" yields 12 with ptr at the dot, so the
  // end check refuses it. Overflow shows up in ec.
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return n;
}

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

// The text is kept as given and not checked here. The parser passes only tokens that IsNumber
// accepted, and Writer::Write can then copy them out digit for digit.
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

// Members keep their order and their repeated names; Find and Writer::Write each settle repeats in
// favour of the last.
Value Value::MakeObject(Object members) {
  Value v;
  v.type_ = Type::kObject;
  v.object_ = std::move(members);
  return v;
}

const Value* Value::Find(std::string_view name) const {
  if (type_ != Type::kObject) return nullptr;
  // Searching from the back lets the last of a repeated name win: {"a":1,"a":2} finds 2. The
  // pointer refers into object_, so it lasts no longer than that member.
  for (auto it = object_.rbegin(); it != object_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

std::string Value::StringMember(std::string_view name) const {
  const Value* v = Find(name);
  // A missing member, one of another type and an empty string all come back as "".
  return v != nullptr && v->is_string() ? v->text_ : std::string();
}

std::optional<uint64_t> Value::AsUint64() const {
  // The spelling counts, not the numeric value: "1.0" and "1e3" give nullopt, as does
  // 18446744073709551616, one past the largest uint64_t.
  if (type_ != Type::kNumber || text_.empty() || !IsDigit(text_[0])) return std::nullopt;
  return WholeInteger<uint64_t>(text_);
}

std::optional<int64_t> Value::AsInt64() const {
  if (type_ != Type::kNumber || text_.empty() || !(IsDigit(text_[0]) || text_[0] == '-'))
    return std::nullopt;
  return WholeInteger<int64_t>(text_);
}

std::optional<double> Value::AsDouble() const {
  if (type_ != Type::kNumber) return std::nullopt;
  return internal::NumberTextAsDouble(text_);
}

}  // namespace txg::json
