/*
 * Turns block, totals and transaction records into their stored JSON and back. Constant tables
 * pair each stored name with a record field; WriteMembers walks a table to write an object, and
 * DecodeFields walks one to fill a record. Block records also have two shorter ways from stored
 * text to output: DecodeForReply keeps the txid list as text, and TakeApart cuts the whole record
 * into values that AsStored::Write puts out again. When the text lacks the form they need, the
 * first falls back on Decode and the second returns nothing. The remaining readers pick single
 * facts out of stored transactions, strings and the height entry.
 */
#include "store/records.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <type_traits>
#include <variant>

#include "json/json.h"
#include "store/keys.h"
#include "store/store.h"

namespace txg::store {
namespace {

using StringList = std::optional<std::vector<std::string>>;

// One member of a record: its stored name, the name a decoding error gives
// it (empty: never read back), and the record's field.
template <class R>
struct FieldOf {
  std::string_view name;
  std::string_view decoded_as;
  // The alternative held selects the branch taken in WriteMembers and WrittenValueLength. Both
  // treat whatever is not a double, integer or string as a string list, so a further type needs a
  // branch of its own in each.
  std::variant<double R::*, uint64_t R::*, std::string R::*, StringList R::*> member;
};

// A member written in place of the field of that name, when set.
struct RawMember {
  std::string_view name;
  // A null pointer or an unset optional both mean that the field itself is written.
  const std::optional<std::string>* json = nullptr;
};

// Writes the fields as members of the object being written, in the list's
// order (which is name order, as the stored format has it), with `extra`
// merged in by name and `raw` in place of its field.
template <class R, size_t N>
void WriteMembers(json::Writer& w, const R& record, const FieldOf<R> (&fields)[N],
                  std::span<const ExtraMember> extra = {}, RawMember raw = {}) {
  // This merges two sorted lists, so `extra` must be in ascending name order: an entry out of
  // place holds back those behind it. An extra "confirmations" goes before "difficulty". One named
  // like a field is not less than it and would follow it as a second key of that name.
  auto next_extra = extra.begin();
  auto write_extras_before = [&](std::string_view name) {
    for (; next_extra != extra.end() && next_extra->name < name; ++next_extra) {
      w.Key(next_extra->name);
      next_extra->write(w);
    }
  };
  for (const FieldOf<R>& f : fields) {
    write_extras_before(f.name);
    w.Key(f.name);
    if (raw.json != nullptr && raw.name == f.name && raw.json->has_value()) {
      w.Raw(**raw.json);
      continue;
    }
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, double>) {
            w.Double(value);
          } else if constexpr (std::is_same_v<V, uint64_t>) {
            w.Uint(value);
          } else if constexpr (std::is_same_v<V, std::string>) {
            w.String(value);
          } else {
            w.StringList(value);
          }
        },
        f.member);
  }
  // Writes the extras that sort after the last field. The bound is above every name that starts
  // with a printable ASCII character; a name starting at or above that byte would be left out.
  write_extras_before("\x7f");
}

template <class R, size_t N>
void WriteObject(json::Writer& w, const R& record, const FieldOf<R> (&fields)[N]) {
  w.BeginObject();
  WriteMembers(w, record, fields);
  w.EndObject();
}

template <class R, size_t N>
Status DecodeFields(const json::Value& doc, R& record, const FieldOf<R> (&fields)[N]) {
  std::vector<json::Field> targets;
  targets.reserve(N);
  for (const FieldOf<R>& f : fields) {
    // Such a field is written but not read back: after decoding, a block's height is still what
    // the record was constructed with, and a caller that needs it must set it.
    if (f.decoded_as.empty()) continue;
    json::Field& field = targets.emplace_back();
    field.name = f.decoded_as;
    std::visit([&](auto member) { field.target = &(record.*member); }, f.member);
  }
  return json::DecodeObject(doc, targets);
}

// The write calls return no error where they are made; the writer's status is checked here, once,
// before the text is taken.
Result<std::string> Finish(json::Writer& w) {
  if (!w.status().ok()) return w.status();
  return w.Take();
}

// The order is part of the stored format. WriteMembers needs it sorted by name to merge extras,
// and TakeApart expects stored members in exactly this sequence, so a member added, moved or
// renamed here makes it refuse records written before.
constexpr FieldOf<BlockRecord> kBlockFields[] = {
    {"difficulty", "Difficulty", &BlockRecord::difficulty},
    {"hash", "Hash", &BlockRecord::hash},
    {"height", "", &BlockRecord::height},
    {"merkleroot", "Merkleroot", &BlockRecord::merkleroot},
    {"nextblockhash", "Nextblockhash", &BlockRecord::nextblockhash},
    {"nonce", "Nonce", &BlockRecord::nonce},
    {"previousblockhash", "Previousblockhash", &BlockRecord::previousblockhash},
    {"size", "Size", &BlockRecord::size},
    {"time", "Time", &BlockRecord::time},
    {"txcount", "Txcount", &BlockRecord::txcount},
    {"txids", "Txids", &BlockRecord::txids},
    {"version", "Version", &BlockRecord::version},
};

constexpr FieldOf<BlockTotals> kBlockTotalsFields[] = {
    {"allfeevalue", "Allfeevalue", &BlockTotals::allfeevalue},
    {"alloutputvalue", "Alloutputvalue", &BlockTotals::alloutputvalue},
};

// The transaction record's members before "vin" and "vout", which follow
// them in that order.
constexpr FieldOf<TransactionRecord> kTransactionFields[] = {
    {"blockheight", "", &TransactionRecord::blockheight},
    {"confirmations", "", &TransactionRecord::confirmations},
    {"feevalue", "", &TransactionRecord::feevalue},
    {"inputvalue", "", &TransactionRecord::inputvalue},
    {"outputvalue", "", &TransactionRecord::outputvalue},
    {"size", "", &TransactionRecord::size},
    {"time", "", &TransactionRecord::time},
    {"txid", "", &TransactionRecord::txid},
};

constexpr FieldOf<InputEntry> kSpendingInputFields[] = {
    {"addresses", "", &InputEntry::addresses},
    {"asm", "", &InputEntry::asm_text},
    {"value", "", &InputEntry::value},
};

constexpr FieldOf<OutputEntry> kOutputFields[] = {
    {"addresses", "", &OutputEntry::addresses},
    {"asm", "", &OutputEntry::asm_text},
    {"n", "", &OutputEntry::n},
    {"value", "", &OutputEntry::value},
};

}  // namespace

// When `txids_as_stored` is set, its text is written unchanged and `txids` is ignored; otherwise
// the list is written from `txids`.
void BlockRecord::Write(json::Writer& w, std::span<const ExtraMember> extra) const {
  w.BeginObject();
  WriteMembers(w, *this, kBlockFields, extra, RawMember{"txids", &txids_as_stored});
  w.EndObject();
}

Result<std::string> BlockRecord::Encode() const {
  json::Writer w;
  Write(w);
  return Finish(w);
}

// Has the parser hand over the elements of "txids" as separate pieces of text, then joins them
// into one array that Write can put out raw, so that no string is decoded per txid. The other
// members are decoded as usual.
Result<BlockRecord> BlockRecord::DecodeForReply(std::string_view stored) {
  static constexpr std::string_view kTxids[] = {"txids"};
  auto doc = json::ParseSplit(stored, kTxids);
  if (!doc.ok() || !doc->split) return Decode(stored);
  // Each element must be a string the writer would write as it stands;
  // anything else is decoded (and refused) as Decode does.
  std::string list = "[";
  for (std::string_view element : doc->elements) {
    if (!json::IsVerbatimString(element)) return Decode(stored);
    // Size 1 is the opening bracket alone, so the first element gets no comma, and a block without
    // elements ends up as "[]".
    if (list.size() > 1) list.push_back(',');
    list.append(element);
  }
  list.push_back(']');
  BlockRecord record;
  Status s = DecodeFields(doc->document, record, kBlockFields);
  if (!s.ok()) return s;
  // From here the list exists only as text: code that needs single txids must use Decode instead.
  record.txids.reset();
  record.txids_as_stored = std::move(list);
  return record;
}

namespace {

// The length of the string at the start of `text` when the writer writes it
// exactly so (quotes around plain bytes); 0 otherwise.
size_t WrittenStringLength(std::string_view text) {
  if (text.empty() || text.front() != '"') return 0;
  // Plain bytes end at the first that is not, a quote among them: the
  // string is plain when that is its closing quote.
  const size_t close = 1 + json::PlainLength(text.substr(1));
  // For "abc" followed by a comma, the three plain bytes put `close` at 4 and the result is 5,
  // both quotes included.
  return close < text.size() && text[close] == '"' ? close + 1 : 0;
}

// The length of the value at the start of `text` when it is one the writer
// writes exactly so for a field of `member`'s type; 0 otherwise.
template <class R>
size_t WrittenValueLength(std::string_view text, const FieldOf<R>& field) {
  return std::visit(
      [&](auto member) -> size_t {
        using V = std::decay_t<decltype(std::declval<R>().*member)>;
        if constexpr (std::is_same_v<V, double>) {
          // The character set only finds where the number may end; the parse below must then use
          // all n bytes, so a run such as 1-2 is refused. With no other character up to the end,
          // the search gives npos and min turns it into the text's size.
          const size_t n = std::min(text.find_first_not_of("0123456789+-.eE"), text.size());
          if (n == 0) return 0;
          const std::string_view number = text.substr(0, n);
          // Shortest round-trip text reads back alike in any correct reader.
          double value = 0;
          auto [end, ec] = std::from_chars(number.data(), number.data() + n, value);
          if (ec != std::errc() || end != number.data() + n) return 0;
          // Formatting the value again shows whether the text is the writer's own: 1.50 reads as
          // 1.5, is written as 1.5, and so is refused.
          auto written = json::FormatDouble(value);
          return written.ok() && *written == number ? n : 0;
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          const size_t n = std::min(text.find_first_not_of("0123456789"), text.size());
          // The writer puts no leading zeros: 0 passes, 007 does not. A number beyond 64 bits
          // fails in from_chars below and gives 0 as well.
          if (n == 0 || (n > 1 && text.front() == '0')) return 0;
          uint64_t value = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
          return ec == std::errc() && end == text.data() + n ? n : 0;
        } else if constexpr (std::is_same_v<V, std::string>) {
          return WrittenStringLength(text);
        } else {
          if (text.starts_with("null")) return 4;
          if (text.starts_with("[]")) return 2;
          if (text.empty() || text.front() != '[') return 0;
          // For ["a","b"] the first string takes `at` from 1 to 4, the comma moves it to 5, the
          // second string to 8, and the bracket there gives a length of 9.
          size_t at = 1;
          while (true) {
            const size_t n = WrittenStringLength(text.substr(at));
            // A string that reaches the end of the text has no bracket after it. Refusing it here
            // also keeps text[at] in range, and the next substr from starting beyond the end.
            if (n == 0 || at + n >= text.size()) return 0;
            at += n;
            if (text[at] == ']') return at + 1;
            if (text[at] != ',') return 0;
            ++at;
          }
        }
      },
      field.member);
}

}  // namespace

// Matches the text from left to right against the form Write gives without extras: table order, no
// white space, no member missing or added. An empty result says only that the form differs, not
// that the record is invalid; Decode may still read it.
std::optional<BlockRecord::AsStored> BlockRecord::TakeApart(std::string_view stored) {
  // kMembers bounds the loops here and in AsStored::Write, both of which index the table with it.
  static_assert(std::size(kBlockFields) == kMembers);
  AsStored parts;
  if (!stored.starts_with('{')) return std::nullopt;
  std::string_view rest = stored.substr(1);
  for (size_t i = 0; i < kMembers; ++i) {
    const FieldOf<BlockRecord>& field = kBlockFields[i];
    if (i > 0) {
      if (!rest.starts_with(',')) return std::nullopt;
      rest.remove_prefix(1);
    }
    // "name":
    if (rest.size() < field.name.size() + 3 || rest[0] != '"' ||
        rest.substr(1, field.name.size()) != field.name ||
        rest.substr(field.name.size() + 1, 2) != "\":") {
      return std::nullopt;
    }
    // Two quotes and a colon besides the name: 7 bytes for "hash":.
    rest.remove_prefix(field.name.size() + 3);
    const size_t n = WrittenValueLength(rest, field);
    if (n == 0) return std::nullopt;
    parts.values[i] = rest.substr(0, n);
    // The length counts both quotes, so n is at least 2. The bytes between them are plain, so the
    // hash needs no unescaping.
    if (field.name == "hash") parts.hash = parts.values[i].substr(1, n - 2);
    rest.remove_prefix(n);
  }
  // Only the closing brace may be left; a further member or trailing bytes refuse the record.
  if (rest != "}") return std::nullopt;
  return parts;
}

// Merges `extra` as WriteMembers does, so it must be in name order here too. The height written is
// the argument; the one in the stored text is checked by TakeApart but not used.
void BlockRecord::AsStored::Write(json::Writer& w, uint64_t height,
                                  std::span<const ExtraMember> extra) const {
  auto next_extra = extra.begin();
  auto write_extras_before = [&](std::string_view name) {
    for (; next_extra != extra.end() && next_extra->name < name; ++next_extra) {
      w.Key(next_extra->name);
      next_extra->write(w);
    }
  };
  w.BeginObject();
  for (size_t i = 0; i < kMembers; ++i) {
    const std::string_view name = kBlockFields[i].name;
    write_extras_before(name);
    w.Key(name);
    if (name == "height") {
      w.Uint(height);
    } else {
      w.Raw(values[i]);
    }
  }
  write_extras_before("\x7f");
  w.EndObject();
}

Result<BlockRecord> BlockRecord::Decode(std::string_view stored) {
  auto doc = json::Parse(stored);
  if (!doc.ok()) return doc.status();
  BlockRecord record;
  Status s = DecodeFields(*doc, record, kBlockFields);
  if (!s.ok()) return s;
  return record;
}

Result<std::string> BlockTotals::Encode() const {
  json::Writer w;
  WriteObject(w, *this, kBlockTotalsFields);
  return Finish(w);
}

Result<BlockTotals> BlockTotals::Decode(std::string_view stored) {
  auto doc = json::Parse(stored);
  if (!doc.ok()) return doc.status();
  // Checked before decoding, so that a stored null, number or array is an error whatever
  // DecodeFields would make of it.
  if (!doc->is_object()) return Status::Error("block totals are not an object");
  BlockTotals totals;
  Status s = DecodeFields(*doc, totals, kBlockTotalsFields);
  if (!s.ok()) return s;
  return totals;
}

Result<std::string> TransactionRecord::Encode() const {
  json::Writer w;
  w.BeginObject();
  WriteMembers(w, *this, kTransactionFields);
  // "vin" and "vout" sort after "txid", the last name in the table, so writing them here keeps the
  // whole object in name order.
  w.Key("vin");
  w.BeginArray();
  for (const InputEntry& in : vin) {
    // A coinbase input has this one member and no "addresses", which is why ReadRecordAddresses
    // passes over it.
    if (in.is_coinbase) {
      w.BeginObject();
      w.Key("coinbase");
      w.String(in.coinbase);
      w.EndObject();
    } else {
      WriteObject(w, in, kSpendingInputFields);
    }
  }
  w.EndArray();
  w.Key("vout");
  w.BeginArray();
  for (const OutputEntry& out : vout) WriteObject(w, out, kOutputFields);
  w.EndArray();
  w.EndObject();
  return Finish(w);
}

// Looks the output up by its "n" member, not by its position in the array, and takes the first
// that matches. A record without a "vout" array and one without that output give the same
// NotFound; text that does not parse gives the parser's error.
Result<SpentOutput> ReadSpentOutput(std::string_view stored, uint64_t n) {
  auto doc = json::Parse(stored);
  if (!doc.ok()) return doc.status();
  const json::Value* vout = doc->Find("vout");
  if (vout == nullptr || !vout->is_array()) return Status::NotFound("txid voutindex is null");
  for (const json::Value& element : vout->array()) {
    const json::Value* number = element.Find("n");
    // An element without "n" is skipped, while an "n" that is not an unsigned integer counts as 0.
    if (number == nullptr || number->AsUint64().value_or(0) != n) continue;
    SpentOutput out;
    if (const json::Value* addresses = element.Find("addresses");
        addresses && addresses->is_array()) {
      // An element that is not a string becomes an empty address, so the list keeps its length and
      // order.
      for (const json::Value& a : addresses->array())
        out.addresses.push_back(a.is_string() ? a.text() : "");
    }
    if (const json::Value* value = element.Find("value")) out.value = value->AsDouble().value_or(0);
    return out;
  }
  return Status::NotFound("txid voutindex is null");
}

// Gathers inputs first, then outputs, each in stored order. An address that occurs several times
// is returned as often, so a caller that wants each once must remove the repeats. A missing list
// adds nothing and is no error.
Result<std::vector<std::string>> ReadRecordAddresses(std::string_view stored) {
  auto doc = json::Parse(stored);
  if (!doc.ok()) return doc.status();
  std::vector<std::string> addresses;
  for (std::string_view list : {"vin", "vout"}) {
    const json::Value* entries = doc->Find(list);
    if (entries == nullptr || !entries->is_array()) continue;
    for (const json::Value& entry : entries->array()) {
      const json::Value* listed = entry.Find("addresses");
      if (listed == nullptr || !listed->is_array()) continue;
      for (const json::Value& a : listed->array())
        addresses.push_back(a.is_string() ? a.text() : "");
    }
  }
  return addresses;
}

// Reads just the two sums from the top level of the record, without building a document of its
// inputs and outputs. A number that is not there counts as 0. The result is filled by position, so
// the order of the names must stay in step with it.
Result<TransactionTotals> ReadTransactionTotals(std::string_view stored) {
  static constexpr std::string_view kSummed[] = {"outputvalue", "feevalue"};
  std::optional<double> numbers[2];
  Status read = json::ReadTopLevelNumbers(stored, kSummed, numbers);
  if (!read.ok()) return read;
  return TransactionTotals{numbers[0].value_or(0), numbers[1].value_or(0)};
}

Result<std::string> DecodeStringValue(std::string_view value) {
  // Stored txids are plain printable ASCII between quotes: no parse needed.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    // The size check above matters for a lone quote, which is both first and last byte: without
    // it, size() - 2 would wrap around. Two quotes alone give an empty string.
    std::string_view inner = value.substr(1, value.size() - 2);
    bool plain = true;
    for (char c : inner) {
      unsigned char u = static_cast<unsigned char>(c);
      // An escape, a quote inside or a byte outside printable ASCII needs the real parser, which
      // unescapes the text or rejects it.
      if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) return std::string(inner);
  }
  Result<json::Value> parsed = json::Parse(value);
  if (!parsed.ok()) return parsed.status();
  std::string out;
  Status s = json::DecodeValue(*parsed, &out);
  if (!s.ok()) return s;
  return out;
}

// Keeps two kinds of failure apart. If the store cannot be read, the call fails; if the entry is
// there but is not a valid height, the call succeeds, with the error in `height` and the raw text
// in `stored`.
Result<HeightRecord> ReadHeightRecord(const IndexStore& index) {
  auto stored = index.GetOrEmpty(kHeightKey);
  if (!stored.ok()) return stored.status();
  HeightRecord record;
  record.stored = std::move(stored).value();
  // With an empty value nothing is parsed and `height` stays as constructed, so callers can tell
  // this case by the empty `stored`.
  if (record.stored.empty()) return record;
  uint64_t height = 0;
  auto parsed = json::Parse(record.stored);
  Status decoded = parsed.ok() ? json::DecodeValue(*parsed, &height) : parsed.status();
  if (decoded.ok()) {
    record.height = height;
  } else {
    record.height = decoded;
  }
  return record;
}

}  // namespace txg::store
