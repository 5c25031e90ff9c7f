/*
 * Runs blocks through fetch, read-ahead, prepare and commit so that neighbouring heights overlap
 * in time. Fetch takes a hash from the coin's index, gets that block from the node and converts
 * its transactions; CatchUp passes the result from future to future and prepares it on its own
 * thread. Commits run one at a time in height order, each started after the one before has
 * finished. The tasks hold references to the index, the node and the steps, so every return after
 * the first task has started waits for those still running.
 */
#include "outputs/catch_up.h"

#include <future>
#include <optional>
#include <utility>

#include "fmt/format.h"
#include "outputs/from_node.h"

namespace txg::outputs {
namespace {

struct FetchedBlock {
  std::string hash;
  std::vector<BlockTx> txs;
  // What its preparation reads from the store, read on a step of its own.
  std::optional<OutputsIndex::BlockReads> reads;
};

// Letter case is ignored, so "AB" equals "ab". The cast to unsigned char is needed because tolower
// is undefined for negative char values.
bool SameHash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

Result<FetchedBlock> Fetch(node::NodeApi& node, const CatchUpSteps& steps, uint64_t height) {
  auto hash = steps.coin_hash(height);
  if (!hash.ok()) return hash.status();
  if (hash->empty())
    return Status::Error(fmt::format("outputs catch-up: no block {} in the coin's index", height));
  auto reply = node.GetBlockVerbose(*hash);
  if (!reply.ok()) return reply.status();
  auto split = node::SplitVerboseBlock(*reply, node.shape());
  if (!split.ok()) return split.status();
  if (!split->Error.Message.empty()) return Status::Error(split->Error.Message);
  if (!split->tx_objects)
    return Status::Error("outputs catch-up: the node does not serve blocks with transactions");
  // Without this check a node on another branch could feed in outputs of a block that the coin's
  // index does not hold.
  if (!SameHash(split->block.Hash, *hash) || split->block.Height != height) {
    return Status::Error(
        fmt::format("outputs catch-up: the node's block {} is not the block {} at {}",
                    split->block.Hash, *hash, height));
  }
  FetchedBlock out;
  out.hash = *hash;
  out.txs.reserve(split->txs.size());
  for (std::string_view text : split->txs) {
    node::Rawtransactioninfo tx;
    if (Status s = node::DecodeBlockTransaction(text, split->block, tx); !s.ok()) return s;
    // Copied out first, because the moving FromNode takes the txid and the transaction as two
    // separate objects.
    std::string txid = tx.Txid;
    out.txs.push_back(FromNode(std::move(txid), std::move(tx)));
  }
  return out;
}

}  // namespace

Status CatchUp(OutputsIndex& index, node::NodeApi& node, uint64_t target,
               const CatchUpSteps& steps) {
  uint64_t height = index.tip().height + 1;
  if (height > target) return Status::Ok();
  auto fetch = [&](uint64_t h) {
    return std::async(std::launch::async, [&node, &steps, h] { return Fetch(node, steps, h); });
  };
  auto read_for = [&](Result<FetchedBlock> fetched) {
    // A failed fetch passes through unread, so its error comes up when the loop reaches that
    // height, after the blocks below it.
    return std::async(std::launch::async, [&index, block = std::move(fetched)]() mutable {
      if (block.ok()) block->reads = index.ReadAhead(block->txs);
      return std::move(block);
    });
  };
  // Four blocks in flight: the block after next fetched, the next one read
  // for, one prepared on this thread, the one before it written on another.
  std::future<Status> writing;
  uint64_t written_height = 0;
  // Runs progress on the calling thread. It reports written_height, which may therefore change
  // only after this has returned.
  auto wait_written = [&]() -> Status {
    if (!writing.valid()) return Status::Ok();
    Status written = writing.get();
    if (written.ok() && steps.progress) steps.progress(written_height, target);
    return written;
  };
  std::future<Result<FetchedBlock>> fetching;
  std::future<Result<FetchedBlock>> reading = read_for(Fetch(node, steps, height));
  if (height < target) fetching = fetch(height + 1);
  // Leaves no fetch or read running.
  auto settle = [&] {
    if (reading.valid()) (void)reading.get();
    if (fetching.valid()) (void)fetching.get();
  };
  for (; height <= target; ++height) {
    // With the tip at 9 and target 12, round 10 starts with 10 being read for and 11 being
    // fetched; it moves 11 on to reading and fetches 12. Round 11 moves 12 on and fetches nothing
    // more.
    Result<FetchedBlock> block = reading.get();
    if (!block.ok()) {
      settle();
      // The write still running belongs to an earlier block, so its failure is reported first.
      Status written = wait_written();
      return written.ok() ? block.status() : written;
    }
    // Asked once per round. The block in hand is still prepared and written, but nothing further
    // is started.
    const bool stopping = steps.stop && steps.stop();
    if (height < target && !stopping) {
      reading = read_for(fetching.get());
      if (height + 1 < target) fetching = fetch(height + 2);
    }
    auto prepared = index.Prepare(height, block->hash, block->txs, std::move(*block->reads));
    Status written = wait_written();
    if (!prepared.ok() || !written.ok()) {
      settle();
      return written.ok() ? prepared.status() : written;
    }
    written_height = height;
    // The task owns the prepared block, which keeps it alive until Commit returns.
    writing = std::async(std::launch::async,
                         [&index, ready = std::move(*prepared)] { return index.Commit(*ready); });
    if (stopping) {
      settle();
      return wait_written();
    }
  }
  return wait_written();
}

}  // namespace txg::outputs
