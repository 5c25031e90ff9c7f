// A mirrored transaction as the node decoded it, taken into the form the
// outputs index applies.
#pragma once

#include "node/records.h"
#include "outputs/outputs_index.h"

namespace txg::outputs {

// `txid` is the one the block lists for it.
BlockTx FromNode(const std::string& txid, const node::Rawtransactioninfo& tx);

}  // namespace txg::outputs
