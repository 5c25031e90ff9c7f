// The key space of a coin index. Kinds carry no tag: a block key is all
// digits, a transaction key starts with a double quote, an address-index key
// is "<address>:<txid>", the height key is one fixed word, and a block's
// totals key is "#<height>". Readers and
// writers build keys only through these, so the encodings stay the format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace txg::store {

// Value: decimal digits of the height of the last mirrored block.
inline constexpr std::string_view kHeightKey = "backupblockcount";

// Decimal digits, no sign, no leading zeros: the height's JSON text.
inline std::string BlockKey(uint64_t height) {
  return std::to_string(height);
}

// The totals a block's reply sums over its transactions, kept beside the
// block record: "#" and the height's digits. No other kind of key starts
// with "#" (and no address-index key lacks the ":" before its txid), so an
// index without them reads as before.
inline std::string BlockTotalsKey(uint64_t height) {
  return "#" + std::to_string(height);
}

// The txid's JSON text, quotes included (66 bytes for a node txid). The
// address-index entries store this same text as their value.
inline std::string TxKey(std::string_view txid) {
  return json::Quote(txid);
}

// One entry per (address, txid) pair, however often the address appears in
// the transaction.
inline std::string AddressKey(std::string_view address, std::string_view txid) {
  std::string key;
  key.reserve(address.size() + 1 + txid.size());
  key.append(address).append(":").append(txid);
  return key;
}

// The scan prefix of all address-index entries of `address`.
inline std::string AddressPrefix(std::string_view address) {
  std::string prefix(address);
  prefix.push_back(':');
  return prefix;
}

}  // namespace txg::store
