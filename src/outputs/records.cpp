/*
 * Turns the index's keys and values into byte strings and back. Encoders append fields through the
 * Put helpers; decoders take them off again through a Reader, which remembers a failure, so that a
 * decoder can read field after field and ask once, in Finish, whether the bytes fitted exactly. No
 * stored field carries a label, so encoder and decoder must keep the same order and number forms.
 * Unspent keys are laid out to compare bytewise in scan order, while values favour small size.
 */
#include "outputs/records.h"

#include <cmath>
#include <cstring>

#include "json/json.h"

namespace txg::outputs {
namespace {

void PutU64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
// Seven bits go out per byte, the lowest first, and each byte but the last has its high bit set:
// 300 becomes AC 02. Zero still takes one byte, and the largest 64-bit number takes ten.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// A signed number as a varint: 0, -1, 1, -2, ... as 0, 1, 2, 3, ...
void PutSigned(std::string& out, int64_t v) {
  // For a negative v the right shift gives all ones and the xor flips the doubled value: -2
  // doubles to ...11100 and flips to 3. The doubling is done unsigned, so it cannot overflow.
  PutVarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
void PutText(std::string& out, std::string_view text) {
  PutVarint(out, text.size());
  out.append(text);
}
// A number that sorts bytewise as it does numerically: the count of its
// big-endian bytes without leading zeros, then those bytes.
void PutOrdered(std::string& out, uint64_t v) {
  // Zero needs no bytes, so it is the lone count 0. 255 is 01 FF and 256 is 02 01 00: the count is
  // compared first and puts the longer number after the shorter.
  int bytes = 0;
  for (uint64_t rest = v; rest != 0; rest >>= 8) ++bytes;
  out.push_back(static_cast<char>(bytes));
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<char>(v >> shift));
}

// The most bytes an unspent entry's key of the address takes: its tag, the
// address and its end, the height, the txid and n.
size_t UnspentKeyBound(std::string_view address) {
  // Both ordered numbers count at their longest, 1 + 8 bytes for the height and 1 + 4 for n. A
  // one-letter address gives 49.
  return 1 + address.size() + 1 + 9 + 32 + 5;
}

void AppendUnspentPrefix(std::string& out, std::string_view address) {
  out.push_back('u');
  out.append(address);
  // The zero byte keeps the prefix of "a" from matching the keys of "ab". It requires that an
  // address holds no zero byte itself.
  out.push_back('\0');
}

void AppendUnspentHeightStart(std::string& out, std::string_view address, uint64_t height) {
  AppendUnspentPrefix(out, address);
  PutOrdered(out, height);
}

// The value of each lowercase hex digit; 16 for every other byte.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> table{};
  table.fill(16);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<uint8_t>(c - 'a' + 10);
  return table;
}();

// Appends the txid's 32 bytes; false when the text is not a txid.
bool PutTxid(std::string& out, std::string_view text) {
  // Nothing is appended on failure, but what the caller wrote into out before stays there.
  auto bytes = ParseTxid(text);
  if (!bytes) return false;
  out.append(bytes->data(), bytes->size());
  return true;
}

Status NotATxid(const char* what) {
  return Status::Error(std::string("outputs record: not a txid in ") + what);
}

// Reads the fields of a value in order; any short or overlong read makes the
// whole decoding fail.
class Reader {
 public:
  // data_ shrinks from the front and holds what is still unread; the bytes it views must outlive
  // the reader.
  Reader(std::string_view data, const char* what) : data_(data), what_(what) {}

  uint64_t U64() { return Fixed(8); }
  uint32_t U32() { return static_cast<uint32_t>(Fixed(4)); }
  // Undoes PutVarint and accepts just the form it writes: AC 02 gives 44 + (2 << 7) = 300. After
  // an earlier failure the loop does not start and the result is 0.
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; ok_; shift += 7) {
      if (data_.empty() || shift > 63) return Fail(), 0;
      const auto byte = static_cast<unsigned char>(data_.front());
      data_.remove_prefix(1);
      // The tenth byte holds the top bit alone.
      if (shift == 63 && byte > 1) return Fail(), 0;
      // Nor is a number written with more bytes than it needs.
      if (byte == 0 && shift > 0) return Fail(), 0;
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return 0;
  }
  uint32_t Varint32() {
    const uint64_t v = Varint();
    // A larger number fails the decoding; cutting it to its low 32 bits would silently give
    // another number.
    if (v > UINT32_MAX) return Fail(), 0;
    return static_cast<uint32_t>(v);
  }
  int64_t Signed() {
    const uint64_t v = Varint();
    // The mask is all ones for an odd v and 0 for an even one, so 3 becomes 1 xor all ones, which
    // is -2.
    return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
  }
  uint64_t Ordered() {
    // A count of 0 makes Fixed read nothing and return 0, as PutOrdered writes zero. The
    // leading-zero test below skips that case, where its shift would be out of range.
    const uint64_t bytes = Fixed(1);
    if (bytes > 8) return Fail(), 0;
    const uint64_t v = Fixed(bytes);
    // Without leading zeros, so that each number has one form.
    if (bytes > 0 && (v >> (8 * (bytes - 1))) == 0) return Fail(), 0;
    return v;
  }
  std::string Text() {
    const uint64_t size = Varint();
    // The length is held against the bytes left before the copy, so a damaged length cannot ask
    // for a huge string.
    if (!ok_ || data_.size() < size) return Fail(), std::string();
    std::string text(data_.substr(0, size));
    data_.remove_prefix(size);
    return text;
  }
  std::string FixedText() {  // as the tip keeps its hash
    const uint32_t size = U32();
    if (!ok_ || data_.size() < size) return Fail(), std::string();
    std::string text(data_.substr(0, size));
    data_.remove_prefix(size);
    return text;
  }
  std::string Txid() {
    const TxidBytes bytes = TxidAsStored();
    // A failed read gives an empty text, not the 64 zeros that the blank bytes would spell.
    return ok_ ? TxidText(bytes) : std::string();
  }
  TxidBytes TxidAsStored() {
    TxidBytes bytes{};
    if (!ok_ || data_.size() < bytes.size()) return Fail(), bytes;
    std::memcpy(bytes.data(), data_.data(), bytes.size());
    data_.remove_prefix(bytes.size());
    return bytes;
  }
  // For a count of items that each take at least one more byte: a count
  // larger than the bytes left is damage, not a reason to reserve memory.
  uint64_t Count() {
    const uint64_t count = Varint();
    if (count > data_.size()) return Fail(), 0;
    return count;
  }
  // The decoding's outcome: every byte read, none missing.
  Status Finish() const {
    if (ok_ && data_.empty()) return Status::Ok();
    return Status::Error(std::string("damaged outputs record: ") + what_);
  }
  bool ok() const { return ok_; }
  // Failure is final, as nothing sets ok_ back to true. Decoders also call this for numbers that
  // read well but break a rule, such as a negative amount.
  void Fail() { ok_ = false; }

 private:
  // Big-endian, the reverse of PutU64 and PutU32. The result has room for 8 bytes, so callers must
  // not ask for more.
  uint64_t Fixed(size_t bytes) {
    if (!ok_ || data_.size() < bytes) return Fail(), 0;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(bytes);
    return v;
  }

  std::string_view data_;
  const char* what_;
  bool ok_ = true;
};

}  // namespace

std::string EncodeVersion(uint64_t version) {
  std::string out;
  PutVarint(out, version);
  return out;
}

Result<uint64_t> DecodeVersion(std::string_view value) {
  Reader r(value, "format version");
  const uint64_t version = r.Varint();
  if (Status s = r.Finish(); !s.ok()) return s;
  return version;
}

// The range is tested before rounding because llround has no defined result for a value that does
// not fit. The limit gives 4.6e18 satoshis, about half of what int64_t holds.
Result<int64_t> ToSatoshis(double value) {
  // 2^62 satoshis is far beyond any coin's supply.
  if (!std::isfinite(value) || value < 0 || value > 4.6e10)
    return Status::Error("amount out of range");
  // A product such as 0.57 * 1e8 may fall just beside its integer; a plain cast could then lose a
  // satoshi.
  return static_cast<int64_t>(std::llround(value * 1e8));
}

double ToCoins(int64_t sat) {
  return static_cast<double>(sat) / 1e8;
}

std::optional<TxidBytes> ParseTxid(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  TxidBytes bytes;
  unsigned bad = 0;  // a digit's value above 15 sets bit 4
  // There is no early exit: every lookup is gathered in bad and judged once after the loop. The
  // pair "a9" gives 10 << 4 | 9, the byte A9, while a capital letter looks up as 16 and leaves bit
  // 4 set.
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The index goes through unsigned char because a char above 7F may be negative and would point
    // before the table.
    const unsigned high = kHexValue[static_cast<unsigned char>(text[2 * i])];
    const unsigned low = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= high | low;
    bytes[i] = static_cast<char>((high << 4) | (low & 0xf));
  }
  if ((bad & 0x10) != 0) return std::nullopt;
  return bytes;
}

std::string TxidText(std::string_view bytes) {
  std::string text(2 * bytes.size(), '0');
  json::PutHex(text.data(), bytes);
  return text;
}

std::string OutputKey(const TxidBytes& txid, uint32_t n) {
  return OutputKey(OutpointId{txid, n});
}

std::string OutpointText(std::string_view txid, uint64_t n) {
  return std::string(txid) + ":" + std::to_string(n);
}

// Only the first 16 bytes of the txid take part, and n is multiplied in to spread the outputs of
// one transaction. The result depends on the machine's byte order, so it suits maps in memory and
// must not be stored.
size_t OutpointIdHash::operator()(const OutpointId& o) const {
  uint64_t a = 0, b = 0;
  std::memcpy(&a, o.txid.data(), sizeof a);
  std::memcpy(&b, o.txid.data() + 8, sizeof b);
  return static_cast<size_t>((a ^ (b * 0x9E3779B97F4A7C15ull)) + o.n * 0xC2B2AE3D27D4EB4Full);
}

std::string OutputKey(const OutpointId& outpoint) {
  std::string key;
  key.reserve(1 + outpoint.txid.size() + 5);
  AppendOutputKey(key, outpoint);
  return key;
}

// Here n is a varint, not an ordered number, so the outputs of one txid do not sort by n: 256 (80
// 02) comes before 129 (81 01). Look these keys up whole, or scan them without relying on order.
void AppendOutputKey(std::string& out, const OutpointId& outpoint) {
  out.push_back('o');
  out.append(outpoint.txid.data(), outpoint.txid.size());
  PutVarint(out, outpoint.n);
}

void AppendUnspentKey(std::string& out, std::string_view address, uint64_t height,
                      const OutpointId& outpoint) {
  AppendUnspentHeightStart(out, address, height);
  out.append(outpoint.txid.data(), outpoint.txid.size());
  PutOrdered(out, outpoint.n);
}

std::optional<std::string> OutputKey(std::string_view txid, uint32_t n) {
  auto bytes = ParseTxid(txid);
  if (!bytes) return std::nullopt;
  return OutputKey(*bytes, n);
}

std::string UnspentPrefix(std::string_view address) {
  std::string key;
  key.reserve(UnspentKeyBound(address));
  AppendUnspentPrefix(key, address);
  return key;
}

std::optional<std::string> UnspentKey(std::string_view address, uint64_t height,
                                      std::string_view txid, uint32_t n) {
  // This builds the key from the txid's text and must lay out the same bytes as AppendUnspentKey,
  // so a change to one needs the other.
  std::string key = UnspentHeightStart(address, height);
  if (!PutTxid(key, txid)) return std::nullopt;
  PutOrdered(key, n);
  return key;
}

std::string UnspentKey(std::string_view address, uint64_t height, const TxidBytes& txid,
                       uint32_t n) {
  std::string key;
  key.reserve(UnspentKeyBound(address));
  AppendUnspentKey(key, address, height, OutpointId{txid, n});
  return key;
}

// Ending after the height makes this a prefix of the full keys at that height, so it sorts before
// them. The whole bound is reserved because UnspentKey goes on to append to the result.
std::string UnspentHeightStart(std::string_view address, uint64_t height) {
  std::string key;
  key.reserve(UnspentKeyBound(address));
  AppendUnspentHeightStart(key, address, height);
  return key;
}

Result<UnspentPlace> DecodeUnspentKeyRest(std::string_view rest) {
  Reader r(rest, "unspent key");
  UnspentPlace place;
  place.height = r.Ordered();
  place.txid = r.TxidAsStored();
  const uint64_t n = r.Ordered();
  // An ordered number may be as large as 64 bits, so n is checked before the cast cuts it; Finish
  // then reports the failure.
  if (n > UINT32_MAX) r.Fail();
  place.n = static_cast<uint32_t>(n);
  if (Status s = r.Finish(); !s.ok()) return s;
  return place;
}

std::string AddressKey(std::string_view address) {
  std::string key;
  AppendAddressKey(key, address);
  return key;
}

void AppendAddressKey(std::string& out, std::string_view address) {
  out.push_back('a');
  out.append(address);
}

// The fixed eight bytes keep block keys in height order without a count byte.
std::string UndoKey(uint64_t height) {
  std::string key("b");
  PutU64(key, height);
  return key;
}

// Height 42 with the hash "ff" takes 14 bytes: eight for the height, four for the length and two
// of text.
std::string Tip::Encode() const {
  std::string out;
  PutU64(out, height);
  PutU32(out, static_cast<uint32_t>(hash.size()));
  out.append(hash);
  return out;
}

Result<Tip> Tip::Decode(std::string_view value) {
  Reader r(value, "tip");
  Tip tip;
  tip.height = r.U64();
  tip.hash = r.FixedText();
  if (Status s = r.Finish(); !s.ok()) return s;
  return tip;
}

// owner, sat, height × 2 + spent; when spent: its txid, vin, and its height
// less the output's.
Result<std::string> OutputRecord::Encode() const {
  std::string out;
  if (Status s = EncodeTo(out); !s.ok()) return s;
  return out;
}

// When the spending txid is bad, out is left with a partial record that the caller must not store.
Status OutputRecord::EncodeTo(std::string& out) const {
  out.clear();
  PutText(out, owner);
  PutVarint(out, static_cast<uint64_t>(sat));
  // The lowest bit tells Decode whether a spend follows: height 9 is written as 19 when spent and
  // 18 when not. The shift drops the top bit, so a height must be below 2^63.
  PutVarint(out, (height << 1) | (spent ? 1 : 0));
  if (spent) {
    if (!PutTxid(out, spent->txid)) return NotATxid("a spend");
    PutVarint(out, spent->vin);
    // An output of height 9 spent at 12 stores the distance 3, written as 6. The subtraction wraps
    // as unsigned, so even a spend height below the output's would come back through the signed
    // form.
    PutSigned(out, static_cast<int64_t>(spent->height - height));
  }
  return Status::Ok();
}

Result<OutputRecord> OutputRecord::Decode(std::string_view value) {
  Reader r(value, "output");
  OutputRecord rec;
  rec.owner = r.Text();
  rec.sat = static_cast<int64_t>(r.Varint());
  const uint64_t height = r.Varint();
  rec.height = height >> 1;
  if ((height & 1) != 0) {
    Spend s;
    s.txid = r.Txid();
    s.vin = r.Varint32();
    s.height = rec.height + static_cast<uint64_t>(r.Signed());
    rec.spent = std::move(s);
  }
  // A varint with bit 63 set reads without error but turns negative in the cast, so it has to be
  // refused here.
  if (rec.sat < 0) r.Fail();
  if (Status s = r.Finish(); !s.ok()) return s;
  return rec;
}

std::string AddressTotals::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

// The order of these five numbers is part of the stored format, and Decode repeats it. A negative
// amount would be written as a ten-byte varint that Decode then refuses.
void AddressTotals::EncodeTo(std::string& out) const {
  out.clear();
  PutVarint(out, static_cast<uint64_t>(received));
  PutVarint(out, static_cast<uint64_t>(sent));
  PutVarint(out, txcount);
  PutVarint(out, funded);
  PutVarint(out, spent);
}

Result<AddressTotals> AddressTotals::Decode(std::string_view value) {
  Reader r(value, "address totals");
  AddressTotals t;
  t.received = static_cast<int64_t>(r.Varint());
  t.sent = static_cast<int64_t>(r.Varint());
  t.txcount = r.Varint();
  t.funded = r.Varint();
  t.spent = r.Varint();
  if (t.received < 0 || t.sent < 0) r.Fail();
  if (Status s = r.Finish(); !s.ok()) return s;
  return t;
}

// hash, previous hash, then for the created and then the spent outpoints:
// the count of runs, and for each run its txid, its count of outpoints and
// their output numbers.
Result<std::string> UndoRecord::Encode() const {
  // Both lists are parsed into stored ids first, created in lists[0] and spent in lists[1], so a
  // bad txid returns before any encoding starts.
  std::vector<OutpointId> lists[2];
  const std::vector<Outpoint>* texts[2] = {&created, &spent};
  for (int l = 0; l < 2; ++l) {
    lists[l].reserve(texts[l]->size());
    for (const Outpoint& o : *texts[l]) {
      auto txid = ParseTxid(o.txid);
      if (!txid) return NotATxid("an undo record");
      lists[l].push_back({*txid, o.n});
    }
  }
  return EncodeUndo(hash, previous_hash, lists[0], lists[1]);
}

Result<UndoRecord> UndoRecord::Decode(std::string_view value) {
  Reader r(value, "undo");
  UndoRecord u;
  u.hash = r.Text();
  u.previous_hash = r.Text();
  for (auto* list : {&u.created, &u.spent}) {
    const uint64_t runs = r.Count();
    // Testing ok() in both loops stops them at the first failure; without it a damaged count would
    // keep adding blank outpoints.
    for (uint64_t run = 0; run < runs && r.ok(); ++run) {
      const std::string txid = r.Txid();
      const uint64_t count = r.Count();
      // EncodeUndo writes no empty runs, so a count of 0 can only be damage.
      if (count == 0) r.Fail();
      for (uint64_t i = 0; i < count && r.ok(); ++i) list->push_back({txid, r.Varint32()});
    }
  }
  if (Status s = r.Finish(); !s.ok()) return s;
  return u;
}

std::string EncodeUndo(std::string_view hash, std::string_view previous_hash,
                       const std::vector<OutpointId>& created,
                       const std::vector<OutpointId>& spent) {
  std::string out;
  // An estimate that spares regrowth: 40 bytes cover an outpoint in a run of its own, with 32 for
  // the txid, one for the count and up to five for n.
  out.reserve(hash.size() + previous_hash.size() + 16 + 40 * (created.size() + spent.size()));
  PutText(out, hash);
  PutText(out, previous_hash);
  for (const auto* list : {&created, &spent}) {
    // The runs are counted in a pass of their own because their number is written before them.
    // Only neighbours are joined, which keeps the list's order: txids x, x, y, x make three runs.
    size_t runs = 0;
    for (size_t i = 0; i < list->size(); ++i)
      if (i == 0 || (*list)[i].txid != (*list)[i - 1].txid) ++runs;
    PutVarint(out, runs);
    for (size_t i = 0; i < list->size();) {
      // end stops at the first outpoint of another txid, and the inner loop carries i up to it, so
      // the outer loop needs no step.
      size_t end = i + 1;
      while (end < list->size() && (*list)[end].txid == (*list)[i].txid) ++end;
      out.append((*list)[i].txid.data(), (*list)[i].txid.size());
      PutVarint(out, end - i);
      for (; i < end; ++i) PutVarint(out, (*list)[i].n);
    }
  }
  return out;
}

std::string EncodeSatoshis(int64_t sat) {
  std::string out;
  PutVarint(out, static_cast<uint64_t>(sat));
  return out;
}

Result<int64_t> DecodeSatoshis(std::string_view value) {
  Reader r(value, "unspent entry");
  const auto sat = static_cast<int64_t>(r.Varint());
  if (sat < 0) r.Fail();
  if (Status s = r.Finish(); !s.ok()) return s;
  return sat;
}

}  // namespace txg::outputs
