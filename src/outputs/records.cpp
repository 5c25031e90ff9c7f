#include "outputs/records.h"

#include <cmath>

namespace txg::outputs {
namespace {

void PutU64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void PutText(std::string& out, std::string_view text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Reads the fields of a value in order; any short read makes the whole
// decoding fail.
class Reader {
 public:
  Reader(std::string_view data, const char* what) : data_(data), what_(what) {}

  uint64_t U64() { return Fixed(8); }
  uint32_t U32() { return static_cast<uint32_t>(Fixed(4)); }
  uint8_t U8() { return static_cast<uint8_t>(Fixed(1)); }
  std::string Text() {
    const uint32_t size = U32();
    if (!ok_ || data_.size() < size) return Fail(), std::string();
    std::string text(data_.substr(0, size));
    data_.remove_prefix(size);
    return text;
  }
  // The decoding's outcome: every byte read, none missing.
  Status Finish() const {
    if (ok_ && data_.empty()) return Status::Ok();
    return Status::Error(std::string("damaged outputs record: ") + what_);
  }
  bool ok() const { return ok_; }

 private:
  uint64_t Fixed(size_t bytes) {
    if (!ok_ || data_.size() < bytes) return Fail(), 0;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(bytes);
    return v;
  }
  void Fail() { ok_ = false; }

  std::string_view data_;
  const char* what_;
  bool ok_ = true;
};

}  // namespace

Result<int64_t> ToSatoshis(double value) {
  // 2^62 satoshis is far beyond any coin's supply.
  if (!std::isfinite(value) || value < 0 || value > 4.6e10)
    return Status::Error("amount out of range");
  return static_cast<int64_t>(std::llround(value * 1e8));
}

double ToCoins(int64_t sat) {
  return static_cast<double>(sat) / 1e8;
}

std::string OutputKey(std::string_view txid, uint32_t n) {
  std::string key("o");
  key.append(txid);
  PutU32(key, n);
  return key;
}

std::string UnspentPrefix(std::string_view address) {
  std::string key("u");
  key.append(address);
  key.push_back('\0');
  return key;
}

std::string UnspentKey(std::string_view address, uint64_t height, std::string_view txid,
                       uint32_t n) {
  std::string key = UnspentPrefix(address);
  PutU64(key, height);
  key.append(txid);
  PutU32(key, n);
  return key;
}

std::string AddressKey(std::string_view address) {
  std::string key("a");
  key.append(address);
  return key;
}

std::string UndoKey(uint64_t height) {
  std::string key("b");
  PutU64(key, height);
  return key;
}

std::string Tip::Encode() const {
  std::string out;
  PutU64(out, height);
  PutText(out, hash);
  return out;
}

Result<Tip> Tip::Decode(std::string_view value) {
  Reader r(value, "tip");
  Tip tip;
  tip.height = r.U64();
  tip.hash = r.Text();
  if (Status s = r.Finish(); !s.ok()) return s;
  return tip;
}

std::string OutputRecord::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

void OutputRecord::EncodeTo(std::string& out) const {
  out.clear();
  PutText(out, owner);
  PutU64(out, static_cast<uint64_t>(sat));
  PutU64(out, height);
  out.push_back(spent ? 1 : 0);
  if (spent) {
    PutText(out, spent->txid);
    PutU32(out, spent->vin);
    PutU64(out, spent->height);
  }
}

Result<OutputRecord> OutputRecord::Decode(std::string_view value) {
  Reader r(value, "output");
  OutputRecord rec;
  rec.owner = r.Text();
  rec.sat = static_cast<int64_t>(r.U64());
  rec.height = r.U64();
  const uint8_t spent = r.U8();
  if (spent == 1) {
    Spend s;
    s.txid = r.Text();
    s.vin = r.U32();
    s.height = r.U64();
    rec.spent = std::move(s);
  } else if (spent != 0) {
    return Status::Error("damaged outputs record: output");
  }
  if (Status s = r.Finish(); !s.ok()) return s;
  return rec;
}

std::string AddressTotals::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

void AddressTotals::EncodeTo(std::string& out) const {
  out.clear();
  PutU64(out, static_cast<uint64_t>(received));
  PutU64(out, static_cast<uint64_t>(sent));
  PutU64(out, txcount);
  PutU64(out, funded);
  PutU64(out, spent);
}

Result<AddressTotals> AddressTotals::Decode(std::string_view value) {
  Reader r(value, "address totals");
  AddressTotals t;
  t.received = static_cast<int64_t>(r.U64());
  t.sent = static_cast<int64_t>(r.U64());
  t.txcount = r.U64();
  t.funded = r.U64();
  t.spent = r.U64();
  if (Status s = r.Finish(); !s.ok()) return s;
  return t;
}

std::string UndoRecord::Encode() const {
  std::string out;
  PutText(out, hash);
  PutText(out, previous_hash);
  for (const auto* list : {&created, &spent}) {
    PutU32(out, static_cast<uint32_t>(list->size()));
    for (const Outpoint& o : *list) {
      PutText(out, o.txid);
      PutU32(out, o.n);
    }
  }
  PutU32(out, static_cast<uint32_t>(deltas.size()));
  for (const auto& [address, d] : deltas) {
    PutText(out, address);
    out.append(d.Encode());
  }
  return out;
}

Result<UndoRecord> UndoRecord::Decode(std::string_view value) {
  Reader r(value, "undo");
  UndoRecord u;
  u.hash = r.Text();
  u.previous_hash = r.Text();
  for (auto* list : {&u.created, &u.spent}) {
    const uint32_t count = r.U32();
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
      Outpoint o;
      o.txid = r.Text();
      o.n = r.U32();
      list->push_back(std::move(o));
    }
  }
  const uint32_t count = r.U32();
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    std::string address = r.Text();
    AddressTotals d;
    d.received = static_cast<int64_t>(r.U64());
    d.sent = static_cast<int64_t>(r.U64());
    d.txcount = r.U64();
    d.funded = r.U64();
    d.spent = r.U64();
    u.deltas.emplace_back(std::move(address), d);
  }
  if (Status s = r.Finish(); !s.ok()) return s;
  return u;
}

std::string EncodeSatoshis(int64_t sat) {
  std::string out;
  PutU64(out, static_cast<uint64_t>(sat));
  return out;
}

Result<int64_t> DecodeSatoshis(std::string_view value) {
  Reader r(value, "unspent entry");
  const int64_t sat = static_cast<int64_t>(r.U64());
  if (Status s = r.Finish(); !s.ok()) return s;
  return sat;
}

}  // namespace txg::outputs
