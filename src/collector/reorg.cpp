#include <vector>

#include "collector/collector.h"
#include "core/text.h"
#include "log/log.h"
#include "store/keys.h"
#include "store/records.h"

namespace txg::collector {

Result<std::string> Collector::StoredHash(uint64_t height) {
  auto stored = index_.GetOrEmpty(store::BlockKey(height));
  if (!stored.ok()) return stored.status();
  if (stored->empty()) return std::string();
  auto block = store::BlockRecord::Decode(*stored);
  if (!block.ok()) return block.status();
  return std::move(block->hash);
}

Result<Collector::MirroredTip> Collector::FollowNodeChain(uint64_t recorded) {
  if (recorded == 0) return MirroredTip{};  // block 0 is never mirrored
  auto stored_tip = StoredHash(recorded);
  if (!stored_tip.ok()) return stored_tip.status();
  auto node_tip = node_.WalletGetBlockHash(recorded);
  if (!node_tip.ok()) return node_tip.status();
  if (text::EqualFold(*stored_tip, *node_tip)) return MirroredTip{recorded, std::move(*stored_tip)};

  // Walk down to the fork: the highest stored block the node still has.
  uint64_t fork = recorded - 1;
  std::string node_above_fork = *node_tip;  // the node's block at fork + 1
  std::string fork_hash;                    // the stored block at the fork
  for (;; --fork) {
    if (recorded - fork > options_.max_reorg_depth) {
      const std::string reason = fmt::format(
          "the node replaced more than MaxReorgDepth {} blocks: stored block {} at height {}, "
          "node's "
          "block {}; synchronisation stopped, nothing deleted",
          options_.max_reorg_depth, *stored_tip, recorded, *node_tip);
      LOG("ERROR", "{}", reason);
      halted_ = true;
      std::lock_guard lock(health_mutex_);
      health_.state = driver::SyncState::kStopped;
      health_.reason = reason;
      return Status::Error(reason);
    }
    if (fork == 0) break;  // below every mirrored block
    auto stored = StoredHash(fork);
    if (!stored.ok()) return stored.status();
    auto node_hash = node_.WalletGetBlockHash(fork);
    if (!node_hash.ok()) return node_hash.status();
    if (text::EqualFold(*stored, *node_hash)) {
      fork_hash = std::move(*stored);
      break;
    }
    node_above_fork = std::move(*node_hash);
  }

  // Outputs of the blocks about to go must not resolve an input again.
  output_cache_.Clear();
  for (uint64_t h = recorded; h > fork; --h) {
    // The outputs index never holds a block the index does not.
    while (options_.outputs != nullptr && options_.outputs->tip().height >= h) {
      Status undone = options_.outputs->UndoBlock(options_.outputs->tip().height);
      if (!undone.ok()) {
        LOG("ERROR", "outputs index: {}", undone.message());
        return undone;
      }
    }
    Status undone = UndoBlock(h, h == fork + 1 ? node_above_fork : std::string());
    if (!undone.ok()) return undone;
  }
  LOG("INFO", "reorganisation: heights {}..{} replaced, depth {}, block at {} was {}, now {}",
      fork + 1, recorded, recorded - fork, recorded, *stored_tip, *node_tip);
  std::lock_guard lock(health_mutex_);
  ++health_.reorganisations;
  health_.blocks_undone += recorded - fork;
  health_.mirrored_height = fork;
  return MirroredTip{fork, std::move(fork_hash)};
}

Status Collector::UndoBlock(uint64_t height, const std::string& next_below) {
  const std::string block_key = store::BlockKey(height);
  auto stored = index_.GetOrEmpty(block_key);
  if (!stored.ok()) return stored.status();
  store::IndexStore::Batch batch = index_.NewBatch();
  if (!next_below.empty() && height > 1) {
    // The block below now leads to the node's branch.
    const std::string below_key = store::BlockKey(height - 1);
    auto below = index_.GetOrEmpty(below_key);
    if (!below.ok()) return below.status();
    auto record = store::BlockRecord::Decode(*below);
    if (!record.ok()) return record.status();
    record->height = height - 1;
    record->nextblockhash = next_below;
    auto encoded = record->Encode();
    if (!encoded.ok()) return encoded.status();
    batch.Set(below_key, *encoded);
  }
  if (!stored->empty()) {
    auto block = store::BlockRecord::Decode(*stored);
    if (!block.ok()) return block.status();
    for (const std::string& txid : block->txids.value_or(std::vector<std::string>{})) {
      if (txid.empty()) continue;
      const std::string tx_key = store::TxKey(txid);
      auto record = index_.GetOrEmpty(tx_key);
      if (!record.ok()) return record.status();
      if (!record->empty()) {
        auto addresses = store::ReadRecordAddresses(*record);
        if (!addresses.ok()) return addresses.status();
        for (const std::string& address : *addresses)
          batch.Delete(store::AddressKey(address, txid));
      }
      batch.Delete(tx_key);
    }
    batch.Delete(block_key);
    batch.Delete(store::BlockTotalsKey(height));
  }
  batch.Set(store::kHeightKey, store::BlockKey(height - 1));
  return batch.Write();
}

}  // namespace txg::collector
