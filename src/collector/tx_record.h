// The transaction record of the index, built from a decoded node reply: the
// one place where a transaction's entries (its record, its address-index
// keys and the outputs later inputs read back) are made, for a mirrored
// block's transactions as for those the node has not mined yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collector/output_cache.h"
#include "core/result.h"
#include "node/records.h"

namespace txg::collector {

// What an input learns about the output it spends.
struct AddressInfo {
  // nullopt (written null) when the output came from the block's own replies
  // and the node listed no addresses; from the index a missing list is [].
  std::optional<std::vector<std::string>> Address;
  double Value = 0;
};

// The entries one transaction adds to the index.
struct TxEntries {
  std::string key;    // the quoted txid
  std::string value;  // the transaction record
  std::vector<std::string> address_keys;
  size_t input_address_count = 0;        // input addresses, repeats included
  double outputvalue = 0, feevalue = 0;  // as the record holds them
  CachedOutputs outputs;                 // as an input reads them back from the record
};

// Rounds to eight decimals through "%.8f", as stored totals and fees are.
double RoundTo8(double v);

// Finds the output numbered `vout` of transaction `txid` that an input spends.
using SpentOutputLookup =
    std::function<Result<AddressInfo>(uint64_t vout, const std::string& txid)>;

// Builds the entries of transaction `txid` (decoded as `tx`) at
// `blockheight`. An input whose spent output `lookup` cannot give fails the
// build with the lookup's status; `missing_line`, when not empty, is printed
// then, followed by the two txids.
Result<TxEntries> BuildTxEntries(uint64_t blockheight, const std::string& txid,
                                 const node::Rawtransactioninfo& tx,
                                 const SpentOutputLookup& lookup, const std::string& missing_line);

}  // namespace txg::collector
