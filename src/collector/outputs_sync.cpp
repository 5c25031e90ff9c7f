// Keeps the coin's outputs index in step with the index: its height is at
// most the index's at any moment, as every block reaches it only after the
// index's write of that block, and leaves it before the index's undo.
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "collector/collector.h"
#include "core/text.h"
#include "log/log.h"
#include "outputs/catch_up.h"
#include "outputs/from_node.h"

namespace txg::collector {

Result<std::shared_ptr<outputs::OutputsIndex::PreparedBlock>> Collector::PrepareOutputs(
    uint64_t height, const std::string& hash, const std::vector<outputs::BlockTx>& txs,
    outputs::OutputsIndex::BlockReads reads) {
  outputs::OutputsIndex& index = *options_.outputs;
  // Behind: caught up later.
  if (index.next_height() != height) return std::shared_ptr<outputs::OutputsIndex::PreparedBlock>();
  return index.Prepare(height, hash, txs, std::move(reads));
}

void Collector::PostOutputs(PreparedBlock& block) {
  // Five blocks may be on their way, so that one is read for while the one
  // before is prepared and the one before that written, and the
  // synchronisation does not wait whenever one block takes longer than the
  // next.
  while (outputs_applied_.size() >= 5) {
    outputs_applied_.front().get();
    outputs_applied_.pop_front();
  }
  struct Job {
    uint64_t height;
    std::string hash;
    std::future<std::vector<outputs::BlockTx>> taking;
    std::vector<outputs::BlockTx> txs;
    std::optional<outputs::OutputsIndex::BlockReads> reads;
    std::promise<void> done;
  };
  auto job = std::make_shared<Job>(
      Job{block.height, std::move(block.hash), std::move(block.outputs_txs), {}, {}, {}});
  outputs_applied_.push_back(job->done.get_future());
  outputs_read_pool_->Post([this, job] {
    job->txs = job->taking.get();
    job->reads = options_.outputs->ReadSpentAhead(job->txs);
    outputs_totals_pool_->Post([this, job] {
      options_.outputs->ReadTotalsAhead(job->txs, *job->reads);
      outputs_pool_->Post([this, job] {
        auto prepared = PrepareOutputs(job->height, job->hash, job->txs, std::move(*job->reads));
        // Freed on the reclaiming thread: the reads refer to the texts.
        job->reads.reset();
        Reclaim(std::move(job->txs));
        if (!prepared.ok() || *prepared == nullptr) {
          if (!prepared.ok())
            LOG("ERROR", "outputs index: block {}: {}", job->height, prepared.error());
          job->done.set_value();
          return;
        }
        outputs_commit_pool_->Post([this, job, ready = std::move(*prepared)] {
          outputs::OutputsIndex& index = *options_.outputs;
          Status committed = index.Commit(*ready);
          {
            std::lock_guard lock(health_mutex_);
            health_.outputs_height = index.tip().height;
          }
          if (!committed.ok())
            LOG("ERROR", "outputs index: block {}: {}", job->height, committed.message());
          job->done.set_value();
        });
      });
    });
  });
}

void Collector::WaitOutputs() {
  for (std::future<void>& applied : outputs_applied_) applied.get();
  outputs_applied_.clear();
}

void Collector::TakeOutputsTxs(FetchedBlock&& fetched, PreparedBlock& prepared) {
  auto taken = std::make_shared<std::promise<std::vector<outputs::BlockTx>>>();
  prepared.outputs_txs = taken->get_future();
  outputs_take_pool_->Post(
      [this, taken, block = std::make_shared<FetchedBlock>(std::move(fetched))] {
        taken->set_value(OutputsTxs(*block));
        Reclaim(std::move(*block));
      });
}

std::vector<outputs::BlockTx> Collector::OutputsTxs(FetchedBlock& fetched) {
  std::vector<outputs::BlockTx> txs;
  txs.reserve(fetched.txids.size());
  // The block's replies are dropped once it is parsed: each is taken out of
  // the block, its texts with it, and what is left of it is freed on the
  // reclaiming thread. A txid listed a second time, whose reply is gone by
  // then, gets a copy of its first transaction.
  std::vector<decltype(fetched.raw)::node_type> left;
  left.reserve(fetched.txids.size());
  for (const std::string& txid : fetched.txids) {
    auto& taken = left.emplace_back(fetched.raw.extract(txid));
    if (taken.empty()) {
      for (auto earlier = txs.rbegin(); earlier != txs.rend(); ++earlier) {
        if (earlier->txid == txid) {
          outputs::BlockTx again = *earlier;
          txs.push_back(std::move(again));
          break;
        }
      }
      continue;
    }
    txs.push_back(
        outputs::FromNode(std::move(taken.key()), std::move(taken.mapped().reply->Result)));
  }
  Reclaim(std::move(left));
  return txs;
}

void Collector::SettleOutputs(uint64_t mirrored) {
  outputs::OutputsIndex& index = *options_.outputs;
  auto report = [&](const Status& failure) {
    LOG("ERROR", "outputs index: {}", failure.message());
    std::lock_guard lock(health_mutex_);
    health_.outputs_height = index.tip().height;
    health_.last_error = "outputs index: " + failure.message();
  };
  // Blocks the index no longer holds (it was rebuilt, or replaced them while
  // the outputs index was behind) leave first.
  while (index.tip().height > 0) {
    const outputs::Tip tip = index.tip();
    if (tip.height <= mirrored) {
      auto stored = follower_.Stored(tip.height);
      if (!stored.ok()) return report(stored.status());
      if (text::EqualFold(stored->hash, tip.hash)) break;
    }
    if (Status undone = index.UndoBlock(tip.height); !undone.ok()) return report(undone);
  }
  const uint64_t from = index.tip().height;
  if (from < mirrored) {
    LOG("INFO", "outputs index: catching up from height {} to {} from the node", from, mirrored);
    const auto start = std::chrono::steady_clock::now();
    auto last_line = start;
    outputs::CatchUpSteps steps;
    steps.coin_hash = [this](uint64_t h) -> Result<std::string> {
      auto stored = follower_.Stored(h);
      if (!stored.ok()) return stored.status();
      return std::move(stored->hash);
    };
    steps.stop = [this] { return stop_requested_.load(); };
    steps.progress = [&](uint64_t h, uint64_t target) {
      {
        std::lock_guard lock(health_mutex_);
        health_.outputs_height = h;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last_line < std::chrono::seconds(10) && h != target) return;
      last_line = now;
      const double seconds = std::chrono::duration<double>(now - start).count();
      const double rate = seconds > 0 ? static_cast<double>(h - from) / seconds : 0;
      LOG("INFO", "outputs catch-up progress: height {} of {}, {:.1f} blocks/s", h, target, rate);
    };
    if (Status caught = outputs::CatchUp(index, node_, mirrored, steps); !caught.ok())
      return report(caught);
  }
  std::lock_guard lock(health_mutex_);
  health_.outputs_height = index.tip().height;
}

}  // namespace txg::collector
