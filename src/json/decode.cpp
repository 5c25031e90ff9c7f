// Typed decoding of values into record fields, with the decoder's error
// texts.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "json/json.h"

namespace txg::json {
namespace {

// The names are indexed by the variant's active alternative, so their order must follow Target's;
// plain and optional string lists share one name.
const char* TargetName(const Target& t) {
  static constexpr const char* kNames[] = {"string", "uint64",   "int64",    "float64",
                                           "bool",   "[]string", "[]string", "value"};
  return kNames[t.index()];
}

Status Mismatch(const Value& v, std::string_view target, std::string_view field) {
  std::string m = "json: cannot unmarshal ";
  m += TypeName(v.type());
  // A number is named with its text only when it fails a numeric target.
  if (v.is_number() && (target == "uint64" || target == "int64" || target == "float64"))
    m += " " + v.text();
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

// A null element becomes an empty string, which keeps positions aligned. An element of another
// type stops the fill, leaving the elements before it in `out`.
Status FillStrings(const Value& v, std::vector<std::string>& out, const Target& t,
                   std::string_view field) {
  if (!v.is_array()) return Mismatch(v, TargetName(t), field);
  // Cleared only after the array check, so a value of the wrong type leaves the old list intact.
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
  // Null leaves the target as it was, and a Decoder is not even called.
  if (v.is_null()) return Status::Ok();
  if (auto* p = std::get_if<std::string*>(&t)) {
    if (!v.is_string()) return Mismatch(v, TargetName(t), field);
    **p = v.text();
  } else if (auto* p = std::get_if<uint64_t*>(&t)) {
    // Accepts plain digits only: -1, 1.0, 1e3 and values beyond 64 bits all end as a mismatch.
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
    // Checked before emplace, which would replace the list already held.
    if (!v.is_array()) return Mismatch(v, TargetName(t), field);
    // An empty array still engages the optional, so it stays distinct from a null or absent
    // member.
    return FillStrings(v, (*p)->emplace(), t, field);
  } else if (auto* p = std::get_if<Decoder>(&t)) {
    // The field name is not passed on, so an error from here carries only the decoder's own text.
    return (*p)(v);
  }
  return Status::Ok();
}

// Walks the document's members, not the fields, so a field without a member keeps its value. A
// repeated name is assigned again and the last non-null one wins. The first error ends the walk,
// with earlier assignments kept.
Status DecodeFields(const Value& v, const Field* fields, size_t count) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) {
    return Status::Error("json: cannot unmarshal " + std::string(TypeName(v.type())) +
                         " into Go value of type record");
  }
  const Field* end = fields + count;
  for (const auto& [name, value] : v.object()) {
    // The member's name is captured by an init-capture: not every compiler
    // lets a lambda capture a structured binding.
    const Field* match =
        std::find_if(fields, end, [&key = name](const Field& f) { return f.name == key; });
    // Case is ignored only when no exact name exists: with fields "id" and "ID", a member "ID"
    // reaches the second even though "id" is listed first.
    if (match == end)
      match = std::find_if(fields, end,
                           [&key = name](const Field& f) { return text::EqualFold(f.name, key); });
    if (match == end || value.is_null()) continue;
    // Errors show the field's declared spelling, not the document's.
    Status s = Assign(value, match->target, match->name);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace

Status DecodeObject(const Value& v, std::initializer_list<Field> fields) {
  return DecodeFields(v, fields.begin(), fields.size());
}

Status DecodeObject(const Value& v, const std::vector<Field>& fields) {
  return DecodeFields(v, fields.data(), fields.size());
}

Status DecodeValue(const Value& v, const Target& target) {
  // The empty field name selects the "Go value of type" wording in Mismatch.
  return Assign(v, target, {});
}

}  // namespace txg::json
