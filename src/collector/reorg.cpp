/*
 * Compares the last stored block with the node's and, when the node has changed branch, removes
 * stored blocks from the top down to the fork. Follow first walks down with Stored and Replaced,
 * which only read, and deletes nothing until the fork is found within the depth limit. UndoBlock
 * then takes one block per batch and lowers the recorded height with it, so a stop between two
 * blocks leaves that height matching what is stored. Relink later corrects the forward link of the
 * block the pass goes on from.
 */
#include "collector/reorg.h"

#include <map>
#include <vector>

#include "core/text.h"
#include "json/json.h"
#include "log/log.h"
#include "store/keys.h"
#include "store/records.h"

namespace txg::collector {

ChainFollower::ChainFollower(node::NodeApi& node, store::IndexStore& index, OutputCache& recent,
                             uint64_t max_depth, outputs::OutputsIndex* outputs)
    : node_(node), index_(index), recent_(recent), max_depth_(max_depth), outputs_(outputs) {}

Result<ChainFollower::Tip> ChainFollower::Stored(uint64_t height) {
  auto stored = index_.GetOrEmpty(store::BlockKey(height));
  if (!stored.ok()) return stored.status();
  if (stored->empty()) return Tip{height, {}, {}};
  auto block = store::BlockRecord::Decode(*stored);
  if (!block.ok()) return block.status();
  return Tip{height, std::move(block->hash), std::move(block->nextblockhash)};
}

Result<std::optional<std::string>> ChainFollower::Replaced(uint64_t height,
                                                           const std::string& stored) {
  auto node_hash = node_.WalletGetBlockHash(height);
  if (!node_hash.ok()) return node_hash.status();
  if (text::EqualFold(stored, *node_hash)) return std::optional<std::string>();
  auto again = node_.WalletGetBlockHash(height);
  if (!again.ok()) return again.status();
  if (!text::EqualFold(*again, *node_hash)) {
    return Status::Error(
        fmt::format("getblockhash {} answered {}, then {}: the stored block {} is kept", height,
                    *node_hash, *again, stored));
  }
  // A node that does not have the stored block (an error reply, or none
  // that decodes) says nothing against the two replies.
  auto header = node_.GetBlock(stored);
  if (header.ok()) {
    const node::BlockInfo& block = header->Result;
    if (!text::EqualFold(block.Hash, stored) || block.Height != height) {
      return Status::Error(
          fmt::format("getblock {} at height {} answered for block {} at height {}", stored, height,
                      json::Quote(block.Hash), block.Height));
    }
    // Zero or more confirmations put the stored block in the node's best chain, which contradicts
    // its getblockhash replies; a negative count agrees with them, and the block counts as
    // replaced.
    if (block.Confirmations >= 0) {
      return Status::Error(fmt::format(
          "getblockhash {} answered {}, but the stored block {} is in the node's best chain "
          "with {} confirmations: the stored block is kept",
          height, *node_hash, stored, block.Confirmations));
    }
  }
  return std::optional<std::string>(std::move(*node_hash));
}

Result<ChainFollower::Followed> ChainFollower::Follow(uint64_t recorded) {
  if (recorded == 0) return Followed{};  // block 0 is never mirrored
  auto stored_tip = Stored(recorded);
  if (!stored_tip.ok()) return stored_tip.status();
  auto replaced = Replaced(recorded, stored_tip->hash);
  if (!replaced.ok()) return replaced.status();
  if (!*replaced) return Followed{std::move(*stored_tip), 0, {}, {}};
  const std::string node_tip = std::move(**replaced);

  // Walk down to the fork: the highest stored block the node still has.
  uint64_t fork = recorded - 1;
  Tip fork_tip;  // the stored block at the fork
  // The stored hashes of the replaced blocks, by height: where an undo
  // that fails part of the way leaves the index.
  std::map<uint64_t, std::string> replaced_hashes{{recorded, stored_tip->hash}};
  for (;; --fork) {
    // The depth is checked before the block at fork is looked at: with recorded 100 and a limit of
    // 2, forks at 99 and 98 are tried, while 97 would be depth 3 and stops the walk.
    if (recorded - fork > max_depth_) {
      std::string reason = fmt::format(
          "the node replaced more than MaxReorgDepth {} blocks: stored block {} at height {}, "
          "node's "
          "block {}; synchronisation stopped, nothing deleted",
          max_depth_, stored_tip->hash, recorded, node_tip);
      LOG("ERROR", "{}", reason);
      Followed stopped;
      stopped.too_deep = std::move(reason);
      return stopped;
    }
    // Reached when block 1 was replaced too: fork_tip keeps height 0 and an empty hash, which
    // Relink takes as nothing to link. The break also keeps fork from wrapping below zero.
    if (fork == 0) break;  // below every mirrored block
    auto stored = Stored(fork);
    if (!stored.ok()) return stored.status();
    auto differs = Replaced(fork, stored->hash);
    if (!differs.ok()) return differs.status();
    if (!*differs) {
      fork_tip = std::move(*stored);
      break;
    }
    replaced_hashes[fork] = stored->hash;
  }

  // Outputs of the blocks about to go must not resolve an input again.
  recent_.Clear();
  // The blocks above `h` are undone; the undo of `h` failed.
  auto stopped_at = [&](uint64_t h, Status failure) -> Result<Followed> {
    // A failure at recorded itself has removed no block from the index, so it is returned as a
    // plain error. With heights 98 to 100 to undo and a failure at 98, the tip becomes 98 with its
    // old hash, and undone is 2.
    if (h == recorded) return failure;
    LOG("ERROR", "reorganisation: heights {}..{} undone, then the undo of height {} failed: {}",
        h + 1, recorded, h, failure.message());
    return Followed{Tip{h, replaced_hashes[h], {}}, recorded - h, {}, std::move(failure)};
  };
  for (uint64_t h = recorded; h > fork; --h) {
    // The outputs index has its own tip, which may differ from h: it is undone from that tip until
    // it is under h, and left alone when it is already lower.
    while (outputs_ != nullptr && outputs_->tip().height >= h) {
      Status undone = outputs_->UndoBlock(outputs_->tip().height);
      if (!undone.ok()) {
        LOG("ERROR", "outputs index: {}", undone.message());
        return stopped_at(h, std::move(undone));
      }
    }
    Status undone = UndoBlock(h);
    if (!undone.ok()) return stopped_at(h, std::move(undone));
  }
  LOG("INFO", "reorganisation: heights {}..{} replaced, depth {}, block at {} was {}, now {}",
      fork + 1, recorded, recorded - fork, recorded, stored_tip->hash, node_tip);
  return Followed{std::move(fork_tip), recorded - fork, {}, {}};
}

Status ChainFollower::Relink(const Tip& tip, const std::string& next,
                             store::IndexStore::Batch& batch) {
  // An empty hash means there is no stored record to change, and a link that already names `next`
  // needs no write.
  if (tip.hash.empty() || text::EqualFold(tip.next, next)) return Status::Ok();
  const std::string key = store::BlockKey(tip.height);
  auto stored = index_.GetOrEmpty(key);
  if (!stored.ok()) return stored.status();
  auto record = store::BlockRecord::Decode(*stored);
  if (!record.ok()) return record.status();
  record->height = tip.height;
  record->nextblockhash = next;
  auto encoded = record->Encode();
  if (!encoded.ok()) return encoded.status();
  batch.Set(key, *encoded);
  return Status::Ok();
}

// Everything is read and queued before the single write, so a failed read or decode returns with
// the index unchanged. When no block is stored at this height, only the recorded height is
// lowered.
Status ChainFollower::UndoBlock(uint64_t height) {
  const std::string block_key = store::BlockKey(height);
  auto stored = index_.GetOrEmpty(block_key);
  if (!stored.ok()) return stored.status();
  store::IndexStore::Batch batch = index_.NewBatch();
  if (!stored->empty()) {
    auto block = store::BlockRecord::Decode(*stored);
    if (!block.ok()) return block.status();
    for (const std::string& txid : block->txids.value_or(std::vector<std::string>{})) {
      if (txid.empty()) continue;
      const std::string tx_key = store::TxKey(txid);
      auto record = index_.GetOrEmpty(tx_key);
      if (!record.ok()) return record.status();
      if (!record->empty()) {
        // Address entries are keyed by address and txid, so the transaction's own record is what
        // tells which of them to delete.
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
  // The height must be at least 1 or the subtraction wraps; Follow keeps to this, as it undoes
  // only heights above fork.
  batch.Set(store::kHeightKey, store::BlockKey(height - 1));
  return batch.Write();
}

}  // namespace txg::collector
