// The stored format of the outputs index: its key space and the encoding of
// every value, decoding beside encoding. The store is a LevelDB directory of
// its own beside the coin's index; every key starts with a one-byte tag:
//
//   "v"                                   the format version of the store
//   "t"                                   tip: height and hash of the last applied block
//   "o" txid n                            an output: owner, value, height, its spend
//   "u" address 0x00 height txid n        an unspent output of an address (value: satoshis)
//   "a" address                           an address's totals
//   "b" height                            what a block changed, to undo it
//
// A txid is stored as the 32 bytes its 64 hex digits spell, in the order of
// the text, so that binary txids sort as their texts do. In keys, heights
// and output numbers are ordered numbers (a byte that counts the big-endian
// bytes that follow, without leading zeros), so that an address's unspent
// outputs sort by height, then txid, then n; the block key's height is
// 8 bytes big-endian. Values hold LEB128 varints, and texts carry a varint
// length; the tip keeps its fixed-width form (8-byte height, 32-bit length).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace txg::outputs {

inline constexpr std::string_view kTipKey = "t";
inline constexpr std::string_view kVersionKey = "v";
// The format this build writes. A store written in another one (or before
// the version record existed) is discarded and built again from the node.
inline constexpr uint64_t kFormatVersion = 2;

std::string EncodeVersion(uint64_t version);
Result<uint64_t> DecodeVersion(std::string_view value);

// Exact satoshis of a node amount: value × 10^8 rounded to the nearest
// integer (the node's values carry at most 8 decimals). Fails for a
// negative, non-finite or too large value.
Result<int64_t> ToSatoshis(double value);
// The amount in coins, the nearest double to sat / 10^8: the same number a
// stored total rounded to 8 decimals holds.
double ToCoins(int64_t sat);

// A txid as stored: the bytes of its 64 hex digits.
using TxidBytes = std::array<char, 32>;
// The bytes of a txid text; nullopt unless it is 64 lowercase hex digits, as
// the node writes every txid.
std::optional<TxidBytes> ParseTxid(std::string_view text);
// The 64 lowercase hex digits of stored txid bytes (exactly 32 of them).
std::string TxidText(std::string_view bytes);
inline std::string TxidText(const TxidBytes& bytes) {
  return TxidText(std::string_view(bytes.data(), bytes.size()));
}

// An outpoint in its stored form, the part of an output's key after its
// tag; a key of the maps a block is applied with. Txids are hashes of the
// node's, so a few of their bytes make the map's hash.
struct OutpointId {
  TxidBytes txid{};
  uint32_t n = 0;
  bool operator==(const OutpointId&) const = default;
};
struct OutpointIdHash {
  size_t operator()(const OutpointId& o) const;
};

// Keys. Those with a txid take its text and give nullopt when the text is
// not a txid (see ParseTxid).
std::optional<std::string> OutputKey(std::string_view txid, uint32_t n);
std::string OutputKey(const TxidBytes& txid, uint32_t n);
std::string OutputKey(const OutpointId& outpoint);
void AppendOutputKey(std::string& out, const OutpointId& outpoint);
void AppendUnspentKey(std::string& out, std::string_view address, uint64_t height,
                      const OutpointId& outpoint);
std::string UnspentPrefix(std::string_view address);
std::optional<std::string> UnspentKey(std::string_view address, uint64_t height,
                                      std::string_view txid, uint32_t n);
std::string UnspentKey(std::string_view address, uint64_t height, const TxidBytes& txid,
                       uint32_t n);
// The key before every unspent entry of the address at `height` or above.
std::string UnspentHeightStart(std::string_view address, uint64_t height);
std::string AddressKey(std::string_view address);
void AppendAddressKey(std::string& out, std::string_view address);
std::string UndoKey(uint64_t height);

// The place an unspent entry's key names; its sat is in the entry's value.
struct UnspentPlace {
  uint64_t height = 0;
  TxidBytes txid{};
  uint32_t n = 0;
};
// The place of an unspent entry's key, given the key's part after the
// address's prefix.
Result<UnspentPlace> DecodeUnspentKeyRest(std::string_view rest);

// The last applied block.
struct Tip {
  uint64_t height = 0;
  std::string hash;  // empty at height 0 (nothing applied)

  std::string Encode() const;
  static Result<Tip> Decode(std::string_view value);
};

struct Outpoint {
  std::string txid;  // text
  uint32_t n = 0;
  bool operator==(const Outpoint&) const = default;
};
// An outpoint as text, "<txid>:<n>": as messages name it, and as the
// mempool view keys the outputs its transactions spend.
std::string OutpointText(std::string_view txid, uint64_t n);

// The input that spent an output.
struct Spend {
  std::string txid;  // text
  uint32_t vin = 0;
  uint64_t height = 0;
  bool operator==(const Spend&) const = default;
};

// One output of a mirrored transaction.
struct OutputRecord {
  // The address the output is credited to; empty when it is credited to
  // none (see OwnerOf).
  std::string owner;
  int64_t sat = 0;
  uint64_t height = 0;
  std::optional<Spend> spent;
  bool operator==(const OutputRecord&) const = default;

  // Fails when the spending txid is not a txid.
  Result<std::string> Encode() const;
  // As Encode, into `out` (replacing what it held), reusing its memory.
  Status EncodeTo(std::string& out) const;
  static Result<OutputRecord> Decode(std::string_view value);
};

// An address's totals, in satoshis and counts. Balance is received - sent,
// unspent outputs funded - spent.
struct AddressTotals {
  int64_t received = 0;
  int64_t sent = 0;
  uint64_t txcount = 0;  // transactions that funded the address or spent from it
  uint64_t funded = 0;   // outputs credited to it
  uint64_t spent = 0;    // of those, the ones spent
  bool operator==(const AddressTotals&) const = default;

  bool empty() const { return *this == AddressTotals{}; }
  std::string Encode() const;
  void EncodeTo(std::string& out) const;  // as OutputRecord::EncodeTo
  static Result<AddressTotals> Decode(std::string_view value);
};

// What applying a block changed: the outputs it added and those of earlier
// blocks it spent. The change of the addresses' totals is not kept: the
// undo reads it from those outputs' records (each owner, value and the
// transaction that created or spent it).
struct UndoRecord {
  std::string hash;               // the block's hash
  std::string previous_hash;      // the tip's hash before it; empty below block 1
  std::vector<Outpoint> created;  // outputs the block added
  std::vector<Outpoint> spent;    // outputs of earlier blocks it spent

  // A run of outpoints of one txid is kept as the txid once with its output
  // numbers. Fails when a txid is not a txid.
  Result<std::string> Encode() const;
  static Result<UndoRecord> Decode(std::string_view value);
};

// The value UndoRecord::Encode gives for these outpoints, written from
// their stored form.
std::string EncodeUndo(std::string_view hash, std::string_view previous_hash,
                       const std::vector<OutpointId>& created,
                       const std::vector<OutpointId>& spent);

Result<int64_t> DecodeSatoshis(std::string_view value);
std::string EncodeSatoshis(int64_t sat);

}  // namespace txg::outputs
