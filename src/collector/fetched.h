// A block on its way from the node to the index: fetched, decoded, then
// parsed. Internal to the collector.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "node/records.h"

namespace txg::collector {

// A fetched transaction reply of the block being mirrored, decoded once.
struct RawEntry {
  std::optional<node::RawtransactionResult> reply;
  std::string decode_error;  // set when the reply did not decode
};

// A block with its transactions' replies, fetched, then decoded (on the
// parse threads) before its turn to be parsed.
struct FetchedBlock {
  uint64_t height = 0;  // the height the pass asked for
  node::BlockInfo block;
  std::vector<std::string> txids;  // the non-empty txids, in block order
  // Transaction mode: the "getrawtransaction" reply of each txid.
  std::vector<std::string> replies;
  // Block mode: the verbose reply as received, then split into the text
  // of each transaction object.
  std::string hash;
  std::string verbose_reply;
  node::VerboseBlock split;
  // The decoded replies, once decoded.
  std::unordered_map<std::string, RawEntry> raw;
};

}  // namespace txg::collector
