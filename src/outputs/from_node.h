// A mirrored transaction as the node decoded it, taken into the form the
// outputs index applies.
#pragma once

#include "node/records.h"
#include "outputs/outputs_index.h"

namespace txg::outputs {

// True for an output whose script the node calls bare multisig: the node
// lists each of its keys as an address, and it is credited to none.
bool IsBareMultisig(const node::Voutinfo& output);

// `txid` is the one the block lists for it.
BlockTx FromNode(const std::string& txid, const node::Rawtransactioninfo& tx);
// As above, taking the txid, the inputs' txids and the addresses over from
// a transaction that is dropped next, instead of copying them.
BlockTx FromNode(std::string&& txid, node::Rawtransactioninfo&& tx);

}  // namespace txg::outputs
