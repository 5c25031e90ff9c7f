// The reorganisation of a collector: before a pass mirrors new blocks, it
// checks that the last mirrored block is still the node's; when the node
// has replaced it, it walks down to the highest stored block the node still
// has and undoes the stored blocks above, so that the pass mirrors the
// node's branch from there.
//
// One wrong reply never undoes a block: a node hash that differs from the
// stored one is believed only when a second call gives it again and the
// node does not show the stored block in its best chain (its header then
// has confirmations -1, or the node does not have it at all).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collector/output_cache.h"
#include "core/result.h"
#include "node/node.h"
#include "outputs/outputs_index.h"
#include "store/store.h"

namespace txg::collector {

class ChainFollower {
 public:
  // A fork deeper than `max_depth` blocks is never undone. The outputs of
  // undone blocks leave `recent`.
  // With `outputs`, the outputs index leaves each block before the index
  // does, so that it never holds a block the index does not.
  ChainFollower(node::NodeApi& node, store::IndexStore& index, OutputCache& recent,
                uint64_t max_depth, outputs::OutputsIndex* outputs = nullptr);
  ChainFollower(const ChainFollower&) = delete;
  ChainFollower& operator=(const ChainFollower&) = delete;

  // The last mirrored block a pass goes on from.
  struct Tip {
    uint64_t height = 0;
    std::string hash;  // empty when no block is stored there
    std::string next;  // the stored block's "nextblockhash"
  };
  struct Followed {
    Tip tip;
    uint64_t undone = 0;  // blocks undone, the depth of the reorganisation
    // Set when the node replaced more blocks than the depth limit allows:
    // why nothing was undone and the synchronisation must stop.
    std::string too_deep;
    // Set when an undo failed part of the way: `tip` is then the highest
    // block still stored (of the replaced branch), and `undone` the blocks
    // above it undone before the failure, which the pass must still tell
    // before it fails with this.
    Status failed;
  };
  // When the stored block at `recorded` is no longer the node's, undoes the
  // stored blocks down to the highest one the node still has, and gives
  // that one. A failure before any block is undone is the error; one after
  // is `failed`.
  Result<Followed> Follow(uint64_t recorded);

  // The stored block at `height` (no hash when none is stored).
  Result<Tip> Stored(uint64_t height);

  // Once the pass has the node's block `next` above the tip, the tip's
  // "nextblockhash" must name it (after a reorganisation it names the
  // replaced block). When it names another block or none, adds the tip's
  // record naming `next` to `batch`, the batch of the block above.
  Status Relink(const Tip& tip, const std::string& next, store::IndexStore::Batch& batch);

 private:
  // The node's block at `height` when it is confirmed to be another than
  // the stored block `stored`; nullopt when it is the same. Fails when the
  // node's replies disagree.
  Result<std::optional<std::string>> Replaced(uint64_t height, const std::string& stored);
  // Deletes the block at `height`, its transactions and their address
  // entries, and records the height below, in one atomic batch.
  Status UndoBlock(uint64_t height);

  node::NodeApi& node_;
  store::IndexStore& index_;
  OutputCache& recent_;
  const uint64_t max_depth_;
  outputs::OutputsIndex* const outputs_;
};

}  // namespace txg::collector
