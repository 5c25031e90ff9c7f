// The stored format of the outputs index: its key space and the encoding of
// every value, decoding beside encoding. The store is a LevelDB directory of
// its own beside the coin's index; every key starts with a one-byte tag:
//
//   "t"                                   tip: height and hash of the last applied block
//   "o" txid n                            an output: owner, value, height, its spend
//   "u" address 0x00 height txid n        an unspent output of an address (value: satoshis)
//   "a" address                           an address's totals
//   "b" height                            what a block changed, to undo it
//
// Heights and output numbers are big-endian, so that an address's unspent
// outputs sort by height, then txid, then n; txids are the node's 64-digit
// texts. Integers in values are fixed-width big-endian, texts carry a 32-bit
// length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace txg::outputs {

inline constexpr std::string_view kTipKey = "t";

// Exact satoshis of a node amount: value × 10^8 rounded to the nearest
// integer (the node's values carry at most 8 decimals). Fails for a
// negative, non-finite or too large value.
Result<int64_t> ToSatoshis(double value);
// The amount in coins, the nearest double to sat / 10^8: the same number a
// stored total rounded to 8 decimals holds.
double ToCoins(int64_t sat);

std::string OutputKey(std::string_view txid, uint32_t n);
std::string UnspentPrefix(std::string_view address);
std::string UnspentKey(std::string_view address, uint64_t height, std::string_view txid,
                       uint32_t n);
std::string AddressKey(std::string_view address);
std::string UndoKey(uint64_t height);

// The last applied block.
struct Tip {
  uint64_t height = 0;
  std::string hash;  // empty at height 0 (nothing applied)

  std::string Encode() const;
  static Result<Tip> Decode(std::string_view value);
};

struct Outpoint {
  std::string txid;
  uint32_t n = 0;
  bool operator==(const Outpoint&) const = default;
};

// The input that spent an output.
struct Spend {
  std::string txid;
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

  std::string Encode() const;
  // As Encode, into `out` (replacing what it held), reusing its memory.
  void EncodeTo(std::string& out) const;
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

// What applying a block changed: enough to undo it without the node.
struct UndoRecord {
  std::string hash;               // the block's hash
  std::string previous_hash;      // the tip's hash before it; empty below block 1
  std::vector<Outpoint> created;  // outputs the block added
  std::vector<Outpoint> spent;    // outputs of earlier blocks it spent
  // The change of each address's totals, in address order.
  std::vector<std::pair<std::string, AddressTotals>> deltas;

  std::string Encode() const;
  static Result<UndoRecord> Decode(std::string_view value);
};

Result<int64_t> DecodeSatoshis(std::string_view value);
std::string EncodeSatoshis(int64_t sat);

}  // namespace txg::outputs
