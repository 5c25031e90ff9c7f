// The compact writer, whose exact output is part of every stored record and
// reply.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "json/internal.h"
#include "json/json.h"

namespace txg::json {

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
    if (status_.ok()) status_ = internal::UnsupportedDouble(v);
    out_.append("null");
    return;
  }
  internal::AppendDouble(out_, v);
}

void Writer::String(std::string_view s) {
  Separate();
  internal::AppendQuoted(out_, s);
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
  internal::AppendQuoted(out_, name);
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
          if (status_.ok())
            status_ = Status::Error("json: cannot unmarshal number " + v.text() +
                                    " into Go value of type float64");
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
      std::stable_sort(
          members.begin(), members.end(),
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

}  // namespace txg::json
