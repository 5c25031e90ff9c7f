// The collector of one coin driver: a synchronisation pass mirrors every new
// block below the node's block count into the index, in height order; a
// block's transactions are fetched with a bounded number of calls in flight
// and parsed in parallel while the block before it is written, and a block is
// recorded only when every one of its transactions was indexed.
//
// Its parts: the block fetcher (fetch.h), whose steps the prefetcher
// (prefetcher.h) runs ahead of the pass; the block builder (parse.h); the
// reorganisation (reorg.h); and each block's console lines, which travel
// with the block (block_lines.h). The Collector is the pass that drives
// them, with its thread, its stop and its progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/console_texts.h"
#include "collector/fetch.h"
#include "collector/output_cache.h"
#include "collector/parse.h"
#include "collector/reorg.h"
#include "config/settings.h"
#include "core/result.h"
#include "core/thread_pool.h"
#include "driver/chain_events.h"
#include "driver/sync_health.h"
#include "node/node.h"
#include "outputs/outputs_index.h"
#include "store/store.h"

namespace txg::collector {

struct Options {
  SyncConsoleTexts console;
  FetchMode fetch_mode = FetchMode::kTransaction;
  // Node calls in flight while a block's transactions are fetched. Nodes
  // with default RPC settings refuse work beyond about 20 requests.
  size_t fetch_concurrency = config::kFetchConcurrency.number;
  // Blocks asked for beyond the two whose replies may be held (the one being
  // parsed and the next); in block mode each is one call in flight, whose
  // reply the node holds until its turn to be read.
  size_t blocks_ahead = config::kBlocksAhead.number;
  // Threads decoding and parsing transactions; 0 means one per processor.
  size_t parse_threads = 0;
  // The most blocks a replaced branch may have for the collector to undo
  // them; a deeper fork stops the synchronisation instead.
  uint64_t max_reorg_depth = config::kMaxReorgDepth.number;
  // Leaves out the console lines written for every block, transaction and
  // pass; failures and the progress line are still written.
  bool quiet = false;
  // Memory for the outputs of recently mirrored blocks, which spare most
  // inputs a read of the index; 0 keeps none.
  size_t output_cache_bytes = config::MiB(config::kOutputCacheMiB);
  // The coin's outputs index, kept in step with the index: each block is
  // applied to it once its index write is done, undone before the index's
  // undo, and an index behind is caught up from the node at a pass's
  // start. Null for none.
  outputs::OutputsIndex* outputs = nullptr;
  // Told of each block once its write returned and of each reorganisation
  // once its undo is done; null: nobody. It must outlive the collector.
  driver::ChainEventSink* events = nullptr;
};

class Prefetcher;

// The synchronisation pass: drives the block fetcher (through the
// prefetcher), the block builder and the reorganisation, writes each built
// block, and owns the thread that runs the passes.
class Collector {
 public:
  Collector(node::NodeApi& node, store::IndexStore& index, Options options = {});
  ~Collector();  // stops the synchronisation thread, if started
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Starts the synchronisation thread: it calls `ready` (once a second)
  // until it returns true, then runs a pass every `interval` (none between
  // passes when zero) until Stop.
  void Start(std::function<bool()> ready, std::chrono::seconds interval);
  // Interrupts the waits and the pass at the next block boundary (a block
  // being written is written whole), then joins the thread. Idempotent.
  void Stop();
  // Stop's first half, returning at once: from now on a failing call ends
  // the pass without being reported, so the node's client may be cancelled
  // before Stop joins.
  void RequestStop();

  // One synchronisation pass: heights from the recorded one plus one up to
  // the node's block count minus one. Stops at the first failing block; the
  // next pass starts again there, after reopening the index when a write
  // failed. Its outcome goes into the health: a failure is the current error
  // until a pass completes.
  Status backupblockinfo();

  // The height of the last mirrored block (0 when none), with the console
  // lines of a pass.
  Result<uint64_t> GetCoinDbBlockHeight();

  FetchMode fetch_mode() const { return fetcher_.mode(); }

  // The synchronisation as it stands, for operators.
  driver::SyncHealth Health() const;

 private:
  // A built block handed to the writing thread, and what became of it: in
  // the index, failed (the blocks after it are then not written), or left
  // unwritten after a stop or an earlier failure.
  struct WriteOutcome {
    bool written = false;
    Status status;
  };
  struct PendingWrite {
    std::unique_ptr<PreparedBlock> block;
    std::future<WriteOutcome> outcome;
  };
  // On the writing thread: shows the block's lines, writes its batch, then
  // prints what follows its write, or its failure.
  WriteOutcome WriteBlock(PreparedBlock& block, BlockLines& lines);
  // Takes the outcomes of the ended writes, oldest first, waiting until at
  // most `left` blocks are still being written; a failure waits for all of
  // them. Each written block goes to the output cache, the outputs index, the
  // health and the event sink. The first failure, if any.
  Status CollectWrites(size_t left);
  void NoteWritten(PreparedBlock& block);
  // Hands memory the pass no longer needs to the reclaiming thread.
  template <class T>
  void Reclaim(T garbage);
  void PrintWritten(const PreparedBlock& block);
  void LogTaskCount(uint64_t counted, size_t started);
  void LogProgress(uint64_t height, uint64_t target, bool last);
  // The reorganisation before a pass, and its account in the health.
  Result<ChainFollower::Tip> FollowNodeChain(uint64_t recorded);
  // Puts the header time of the stored block at `height` into the health,
  // unless it is there already; leaves it unknown when the block cannot be
  // read.
  void NoteStoredBlockTime(uint64_t height);
  // The pass of backupblockinfo, without its health bookkeeping.
  Status Pass();
  // The outputs index (outputs_sync.cpp). The transactions of a built block
  // as the outputs index applies them.
  // Takes the replies' texts over (on the taking thread): the block is
  // dropped next.
  std::vector<outputs::BlockTx> OutputsTxs(FetchedBlock& fetched);
  // Hands a built block's replies over to the taking thread, which takes
  // its transactions into `prepared`, then drops the replies.
  void TakeOutputsTxs(FetchedBlock&& fetched, PreparedBlock& prepared);
  // Prepares a written block for the outputs index when it is the next one
  // the outputs index takes (else nothing: a gap is left to the next pass's
  // catch-up).
  Result<std::shared_ptr<outputs::OutputsIndex::PreparedBlock>> PrepareOutputs(
      uint64_t height, const std::string& hash, const std::vector<outputs::BlockTx>& txs,
      outputs::OutputsIndex::BlockReads reads);
  // Hands a written block to the outputs threads, once at most four blocks
  // handed to them before are still to be applied there.
  void PostOutputs(PreparedBlock& block);
  // Waits until the outputs threads have applied every block handed to them.
  void WaitOutputs();
  // Before a pass: brings the outputs index to the index's block at
  // `mirrored` (undoing what the index no longer holds, then catching up
  // from the node). Its failure is reported, and the pass goes on.
  void SettleOutputs(uint64_t mirrored);
  // The synchronisation thread's loop.
  void Run(const std::function<bool()>& ready, std::chrono::seconds interval);
  // Waits `d`, or less when Stop is called; false once Stop was called.
  bool Pause(std::chrono::milliseconds d);
  void NoteFailure(const Status& failure);

  node::NodeApi& node_;
  store::IndexStore& index_;
  const Options options_;

  std::unique_ptr<ThreadPool> parse_pool_;  // decodes and parses transactions
  // Frees the replies and entries of parsed blocks, off the synchronisation
  // thread.
  std::unique_ptr<ThreadPool> reclaim_pool_;
  // Writes the built blocks' batches in height order while the
  // synchronisation thread parses the next ones; it shows each block's lines
  // just before its write and prints what follows the write once it has
  // returned, so that the console reads as if one thread did everything.
  std::unique_ptr<ThreadPool> write_pool_;
  // The most blocks handed to the writing thread and not yet taken back:
  // enough to go on parsing through a write that waits for the store.
  static constexpr size_t kMaxPendingWrites = 4;
  // The blocks handed to the writing thread, oldest first: changed by the
  // synchronisation thread only, between parses, so parse tasks read their
  // outputs without a lock.
  std::deque<PendingWrite> pending_;
  // Set by the writing thread when a write failed: the blocks queued after
  // it are not written. Cleared at a pass's start, with no write pending.
  std::atomic<bool> write_failed_{false};
  // The outputs of the blocks written last; changed only between parses,
  // like pending_.
  OutputCache output_cache_;
  BlockFetcher fetcher_;
  BlockBuilder builder_;
  ChainFollower follower_;
  std::unique_ptr<Prefetcher> prefetcher_;  // runs the fetcher's steps
  // Apply written blocks to the outputs index while the next blocks are
  // written and parsed, each thread on another block: two read what a block
  // needs (the outputs it spends, then its addresses' totals), one prepares
  // the block before and the last writes the one before that;
  // `outputs_applied_` holds the blocks handed to them and not yet waited
  // for, oldest first, used by the synchronisation thread only.
  // Each is declared before the one that hands it blocks, so that it is
  // destroyed after it: a thread may still be handing on a block (its Post
  // returning) when the block's write has already ended.
  std::unique_ptr<ThreadPool> outputs_commit_pool_;  // writes the blocks, in order
  std::unique_ptr<ThreadPool> outputs_pool_;         // prepares them
  std::unique_ptr<ThreadPool> outputs_totals_pool_;  // reads their addresses' totals
  std::unique_ptr<ThreadPool> outputs_read_pool_;    // reads the outputs they spend
  // Takes the transactions of each built block from its replies (the
  // outputs index's form of them), so that the synchronisation thread goes
  // on to the next block meanwhile; then hands the replies to the reclaiming
  // thread.
  std::unique_ptr<ThreadPool> outputs_take_pool_;
  std::deque<std::future<void>> outputs_applied_;

  // Progress of the current pass, for the operator's DEBUG line: set at the
  // pass's start, then counted on the writing thread.
  struct Progress;
  std::unique_ptr<Progress> progress_;

  // The synchronisation thread and its stop request.
  std::thread thread_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::atomic<bool> stop_requested_{false};
  // Set when the synchronisation must not go on (a fork beyond the depth
  // limit); passes then end at once.
  std::atomic<bool> halted_{false};

  // What Health reports, guarded by health_mutex_.
  mutable std::mutex health_mutex_;
  driver::SyncHealth health_;
  // The height whose block time health_ holds; the synchronisation thread's.
  std::optional<uint64_t> block_time_height_;
};

}  // namespace txg::collector
