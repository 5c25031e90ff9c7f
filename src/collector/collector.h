// The collector of one coin driver: a synchronisation pass mirrors every new
// block below the node's block count into the index, in height order; a
// block's transactions are fetched with a bounded number of calls in flight
// and parsed in parallel while the block before it is written, and a block is
// recorded only when every one of its transactions was indexed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/console_texts.h"
#include "collector/fetched.h"
#include "collector/output_cache.h"
#include "config/settings.h"
#include "core/result.h"
#include "core/thread_pool.h"
#include "driver/sync_health.h"
#include "log/log.h"
#include "node/node.h"
#include "store/store.h"

namespace txg::collector {

// How a block's transactions are fetched: one "getrawtransaction" each (the
// node needs txindex=1), or all at once with "getblock" verbosity 2.
enum class FetchMode { kTransaction, kBlock };

struct Options {
  ConsoleTexts console;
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
};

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

// The parse tasks of a block count themselves here when they end.
using TxidCountCache = CompletionCounter;

// Rounds to eight decimals through "%.8f", as stored totals and fees are.
double RoundTo8(double v);

class Prefetcher;

class Collector {
 public:
  Collector(node::NodeApi& node, store::IndexStore& index, const Options& options = {});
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
  // failed.
  Status backupblockinfo();

  // The height of the last mirrored block (0 when none), with the console
  // lines of a pass.
  Result<uint64_t> GetCoinDbBlockHeight();

  FetchMode fetch_mode() const { return fetch_mode_.load(); }

  // The synchronisation as it stands, for operators.
  driver::SyncHealth Health() const;

 private:
  // Parses one fetched transaction of the current block into its entries.
  Result<TxEntries> ParseRawTransaction(uint64_t blockheight, const std::string& txid);

  // Resolvers of spent outputs: the current block's replies, then the index.
  Result<AddressInfo> GetTransactionVoutFromTransRawinfos(uint64_t voutindex,
                                                          const std::string& txid);
  Result<AddressInfo> GetTransactionVoutFromIndex(uint64_t voutindex, const std::string& txid);

  // Fetches the replies of the block at `height`. Its replies are read only
  // once `before_read` returns (in block mode the call is made first, so
  // that the node works on it meanwhile).
  Result<FetchedBlock> FetchBlock(uint64_t height, const std::string& blockhash,
                                  const std::function<void()>& before_read = {});
  // Splits a verbose reply; on a node that does not serve verbosity 2,
  // switches to the transaction mode and fetches the block so.
  Status SplitVerbose(FetchedBlock& fetched);
  Status FetchTransactions(FetchedBlock& fetched);
  // A block reply is for the block asked for: its hash (in any letter case)
  // and its height. A null result answers for none.
  Status CheckBlockReply(const node::BlockInfo& reply, const FetchedBlock& asked) const;
  // Decodes the replies into `raw` (in block mode also the txids) and drops
  // the reply texts.
  Status DecodeReplies(FetchedBlock& fetched);
  // A parsed block ready to be written in one atomic batch. Its records stay
  // readable until the batch is written, as the next block's inputs may
  // spend its outputs while it is being written.
  struct PreparedBlock {
    uint64_t height = 0;
    size_t tx_count = 0;
    uint64_t tasks_counted = 0;  // the task counter once the parse was done
    std::optional<store::IndexStore::Batch> batch;
    BlockOutputs outputs;  // of its transactions, by txid
    std::vector<std::pair<std::string, size_t>> input_address_counts;  // txid, count
  };
  // Parses a decoded block and builds its batch.
  Result<PreparedBlock> PrepareBlock(FetchedBlock& fetched);
  // Waits for the block being written in the background, if any; in a pass
  // also prints what follows its write, or its failure.
  Status SettleWrite(bool in_pass);
  void PrintWritten(const PreparedBlock& block);
  void LogTaskCount(uint64_t counted, size_t started);
  // The outputs of a transaction in the block being written or in a block
  // mirrored not long ago, or nullptr.
  const CachedOutputs* RecentOutputs(const std::string& txid) const;
  // A transaction of the block being parsed, if its reply decoded and holds
  // no error object; `print_missing` prints the line for an absent txid.
  Result<const node::Rawtransactioninfo*> CurrentBlockTransaction(const std::string& txid,
                                                                  bool print_missing) const;
  void LogProgress(uint64_t height, uint64_t target, bool last);
  // The last mirrored block a pass goes on from.
  struct MirroredTip {
    uint64_t height = 0;
    std::string hash;  // empty when no block is stored there
  };
  // Before a pass mirrors above `recorded`: when the stored block there is
  // no longer the node's, undoes the stored blocks down to the highest one
  // the node still has, and gives that one.
  Result<MirroredTip> FollowNodeChain(uint64_t recorded);
  // The hash of the stored block at `height`; empty when none is stored.
  Result<std::string> StoredHash(uint64_t height);
  // Deletes the block at `height`, its transactions and their address
  // entries, and records the height below, in one atomic batch; with
  // `next_below`, the block below gets it as its "nextblockhash".
  Status UndoBlock(uint64_t height, const std::string& next_below);
  // The synchronisation thread's loop.
  void Run(const std::function<bool()>& ready, std::chrono::seconds interval);
  // Waits `d`, or less when Stop is called; false once Stop was called.
  bool Pause(std::chrono::milliseconds d);
  void NoteFailure(const Status& failure);

  node::NodeApi& node_;
  store::IndexStore& index_;
  Options options_;

  // The configured mode; block mode drops to transaction mode for good once
  // the node shows it cannot serve verbose blocks.
  std::atomic<FetchMode> fetch_mode_;
  // The replies of the block being parsed: set by the
  // synchronisation thread only while none of its parse tasks runs,
  // read-only while they run, so it needs no lock.
  const std::unordered_map<std::string, RawEntry>* trans_rawinfos_ = nullptr;
  // Finished parse tasks of the current block.
  TxidCountCache txid_count_cache_;

  std::unique_ptr<ThreadPool> fetch_pool_;
  std::unique_ptr<ThreadPool> parse_pool_;
  // Writes one block's batch while the synchronisation thread parses the
  // next one.
  std::unique_ptr<ThreadPool> write_pool_;
  // The block being written, and its outcome: set and cleared by the
  // synchronisation thread only, between parses, so parse tasks read it
  // without a lock.
  std::unique_ptr<PreparedBlock> writing_;
  std::future<Status> written_;
  // The outputs of the blocks written last; changed only between parses,
  // like writing_.
  OutputCache output_cache_;
  std::unique_ptr<Prefetcher> prefetcher_;

  // Progress of the current pass, for the operator's DEBUG line.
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
};

}  // namespace txg::collector
