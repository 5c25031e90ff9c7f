// Brings an outputs index that is behind its coin's index up to it, from the
// node, one "getblock" verbosity 2 call per block (whatever fetch mode the
// coin's synchronisation uses): an index mirrored before the outputs index
// existed, or a stop between the two writes of a block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"
#include "node/node.h"
#include "outputs/outputs_index.h"

namespace txg::outputs {

struct CatchUpSteps {
  // The hash of the block the coin's index holds at a height; the node's
  // block there must be that one.
  std::function<Result<std::string>(uint64_t height)> coin_hash;
  // True when the catch-up should stop at the next block.
  std::function<bool()> stop;
  // Called after each written block, in height order.
  std::function<void(uint64_t height, uint64_t target)> progress;
};

// Applies the blocks from the outputs index's tip + 1 up to `target` (the
// coin index's height). While one block is prepared and the one before it
// written, the next one's reads are made and the one after it is fetched.
// Stops at the first failure; what was written stays written.
Status CatchUp(OutputsIndex& index, node::NodeApi& node, uint64_t target,
               const CatchUpSteps& steps);

}  // namespace txg::outputs
