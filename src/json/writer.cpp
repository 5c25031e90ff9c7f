// The compact writer, whose exact output is part of every stored record and
// reply.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "json/internal.h"
#include "json/json.h"

namespace txg::json {

void Writer::SeparateAndAppend(const char* text, size_t n) {
  char buf[48];
  if (!comma_ || n >= sizeof buf) {
    Separate();
    out_.append(text, n);
    return;
  }
  buf[0] = ',';
  std::memcpy(buf + 1, text, n);
  out_.append(buf, n + 1);
  comma_ = depth_ != 0;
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
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  SeparateAndAppend(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  SeparateAndAppend(buf, static_cast<size_t>(r.ptr - buf));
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

void Writer::Satoshis(int64_t sat) {
  Separate();
  internal::AppendSatoshis(out_, sat);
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
  ++depth_;
  comma_ = false;
}

// Names are mostly short literals of plain bytes: quoted and followed by
// the colon in one append.
void Writer::Key(std::string_view name) {
  char buf[40];
  if (name.size() + 3 <= sizeof buf && PlainLength(name) == name.size()) {
    buf[0] = '"';
    std::memcpy(buf + 1, name.data(), name.size());
    buf[name.size() + 1] = '"';
    buf[name.size() + 2] = ':';
    SeparateAndAppend(buf, name.size() + 3);
  } else {
    Separate();
    internal::AppendQuoted(out_, name);
    out_.push_back(':');
  }
  comma_ = false;  // the value follows the colon
}

namespace {

// The most a member's value takes: any integer, or an amount in coins.
constexpr size_t kScalarBytes = 40;

}  // namespace

// Written straight into the document, sized for the most it can take, when
// no name or text needs an escape; otherwise member by member.
void Writer::FlatObject(std::span<const FlatField> fields) {
  size_t bound = 3;  // comma and braces
  bool plain = true;
  for (const FlatField& f : fields) {
    const bool text = f.kind == FlatField::Kind::kString;
    bound += f.name.size() + 4 + (text ? f.s.size() + 2 : kScalarBytes);
    plain =
        plain && PlainLength(f.name) == f.name.size() && (!text || PlainLength(f.s) == f.s.size());
  }
  if (plain) {
    const size_t at = out_.size();
    out_.resize(at + bound);
    char* p = out_.data() + at;
    auto put = [&p](std::string_view text) {
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    };
    if (comma_) *p++ = ',';
    *p++ = '{';
    for (size_t k = 0; k < fields.size(); ++k) {
      const FlatField& f = fields[k];
      if (k != 0) *p++ = ',';
      *p++ = '"';
      put(f.name);
      *p++ = '"';
      *p++ = ':';
      switch (f.kind) {
        case FlatField::Kind::kUint:
          p = std::to_chars(p, p + kScalarBytes, f.u).ptr;
          break;
        case FlatField::Kind::kInt:
          p = std::to_chars(p, p + kScalarBytes, f.i).ptr;
          break;
        case FlatField::Kind::kSatoshis:
          if (const size_t n = internal::SatoshisText(f.i, p); n != 0) {
            p += n;
          } else {
            std::string coins;
            internal::AppendDouble(coins, static_cast<double>(f.i) / 1e8);
            put(coins);  // at most 24 bytes: the amount is finite
          }
          break;
        case FlatField::Kind::kBool:
          put(f.u != 0 ? std::string_view("true") : std::string_view("false"));
          break;
        case FlatField::Kind::kString:
          *p++ = '"';
          put(f.s);
          *p++ = '"';
          break;
      }
    }
    *p++ = '}';
    out_.resize(static_cast<size_t>(p - out_.data()));
    comma_ = depth_ != 0;
    return;
  }
  BeginObject();
  for (const FlatField& f : fields) {
    Key(f.name);
    switch (f.kind) {
      case FlatField::Kind::kUint:
        Uint(f.u);
        break;
      case FlatField::Kind::kInt:
        Int(f.i);
        break;
      case FlatField::Kind::kSatoshis:
        Satoshis(f.i);
        break;
      case FlatField::Kind::kBool:
        Bool(f.u != 0);
        break;
      case FlatField::Kind::kString:
        String(f.s);
        break;
    }
  }
  EndObject();
}

void Writer::EndObject() {
  out_.push_back('}');
  if (depth_ > 0) --depth_;
  comma_ = depth_ != 0;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  ++depth_;
  comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  if (depth_ > 0) --depth_;
  comma_ = depth_ != 0;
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
