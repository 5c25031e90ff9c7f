// A coin's mempool view: the transactions the node knows but the index does
// not hold yet. Its thread asks the node every interval for its mempool and
// for the blocks above the mirrored height, builds each new transaction's
// record with the index's own record builder, and forgets those that left
// the mempool or whose block the index has mirrored. Memory only, bounded;
// node errors keep the last state, and nothing of the synchronisation waits
// on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/settings.h"
#include "core/result.h"
#include "core/thread_pool.h"
#include "driver/mempool_events.h"
#include "driver/sync_health.h"
#include "node/node.h"
#include "rpc/rpc.h"
#include "store/store.h"

namespace txg::collector {
struct AddressInfo;
struct TxEntries;
}  // namespace txg::collector

namespace txg::mempool {

struct Options {
  std::chrono::milliseconds interval{2000};
  size_t max_bytes = size_t{300} << 20;
  // The blocks below the node's best one held at most: an index further
  // behind (still catching up) is not followed block by block.
  uint64_t max_held_blocks = 6;
  // "getrawtransaction" calls in flight while new mempool transactions are
  // fetched.
  size_t fetch_concurrency = config::kMempoolFetchConcurrency.number;
  // New transactions fetched, built and taken in at a time: what the view
  // holds decoded beside itself while it takes a large mempool in.
  size_t intake_chunk = 1000;
  // Told of each transaction admitted from the mempool; it must outlive
  // the view.
  driver::MempoolEventSink* events = nullptr;
};

// An output of a view transaction, as an input that spends it reads it.
struct ViewOutput {
  uint64_t n = 0;
  std::vector<std::string> addresses;  // a missing list reads as empty
  double value = 0;
  bool bare_multisig = false;  // credited to none of its addresses (outputs::OwnerOf)
};

// An output that a view transaction spends, as its lookup found it.
struct ViewSpend {
  std::string txid;
  uint64_t n = 0;
  std::vector<std::string> addresses;
  double value = 0;
  // Found in a view transaction, whose script type is known; otherwise in
  // the index, whose records do not keep it.
  bool from_view = false;
  bool bare_multisig = false;
};

// One transaction the view answers for.
struct ViewTx {
  std::string txid;
  std::string record;                  // the transaction record, as the index would store it
  std::vector<std::string> addresses;  // distinct, in record order
  std::vector<ViewOutput> outputs;     // in record order
  std::vector<ViewSpend> spends;       // of its spending inputs, in order
  uint64_t blockheight = 0;            // 0 while in the mempool
  std::string blockhash;               // empty while in the mempool
  uint64_t arrival = 0;                // order of arrival in the view
  size_t bytes = 0;                    // its share of the bound
};
using ViewTxPtr = std::shared_ptr<const ViewTx>;

// The txids of the mempool in arrival order, from after `after` (from the
// first when empty), at most `limit`.
struct MempoolPage {
  std::vector<std::string> txids;
  bool more = false;  // further txids follow the page
};

// What the view's transactions change for one address, counting an output
// for the address when it lists that one address alone and is not bare
// multisig (as the outputs index counts them).
struct AddressChange {
  struct Output {
    std::string txid;
    uint64_t n = 0;
    int64_t sat = 0;
  };
  int64_t received_sat = 0;  // paid to it by view transactions
  int64_t spent_sat = 0;     // of its outputs, spent by view transactions
  // Those of the spent outputs that the view found in the index, whose
  // records do not say which are bare multisig: the outputs index, which
  // credits those to no address, tells which to take back from spent_sat.
  std::vector<Output> spent_indexed;
  std::vector<Output> unspent;  // view outputs to it no view transaction spends, by arrival
  // Every output of it that a view transaction spends, as "txid:n"
  // (outputs::OutpointText).
  std::unordered_set<std::string> spent;
};

// What operators see of the view.
using ViewStats = driver::MempoolHealth;

class View {
 public:
  // `node` (on its own client, `client`) is used by the view's thread and
  // its fetch threads alone; `index` is only read.
  View(node::NodeApi& node, rpc::Client& client, const store::IndexStore& index, Options options);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Runs Poll every interval on the view's own thread until Stop.
  void Start();
  // Ends the thread; returns once it has ended. Idempotent.
  void Stop();

  // One round: the node's best blocks, then its mempool. On the caller's
  // thread; fails (keeping the last state) when the node does not answer.
  Status Poll();

  // The transaction, unless its block is at or below `mirrored_height`
  // (the index answers for it then); nullptr when the view does not hold it.
  ViewTxPtr Find(const std::string& txid, uint64_t mirrored_height) const;
  // The txids of an address's view transactions in arrival order, those of
  // blocks at or below `mirrored_height` left out.
  std::vector<std::string> AddressTxids(const std::string& address, uint64_t mirrored_height) const;
  // The change of the view's transactions to an address, those of blocks
  // at or below `height` (the outputs index holds them) left out.
  AddressChange ChangeOf(const std::string& address, uint64_t height) const;
  // A page of the mempool (no held block's transactions). NotFound when
  // `after` is not a txid the mempool listed.
  Result<MempoolPage> Page(const std::string& after, uint64_t limit) const;

  ViewStats Stats() const;

 private:
  struct HeldBlock {
    std::string hash;
    std::vector<ViewTxPtr> txs;
  };

  // A mempool transaction that was not taken in: its fetch failed, or
  // some of its inputs could not be resolved (the view did not hold the
  // transactions `missing` lists).
  struct Unresolvable {
    bool fetched = false;
    std::vector<std::string> missing;
  };
  // A new transaction as its fetch left it (view.cpp).
  struct Fetched;
  Status PollBlocks(uint64_t node_count, uint64_t mirrored);
  Status PollMempool(uint64_t mirrored);
  // Forgets the unresolvable transactions that might resolve now: all of
  // them when the mirrored height moved, otherwise those whose fetch failed,
  // those that left the mempool and those one of whose missing transactions
  // the view now holds or is about to fetch.
  void RecheckUnresolvable(uint64_t mirrored, const std::unordered_set<std::string>& listed);
  // "getrawtransaction" for each txid, `fetch_concurrency` in flight, each
  // reply decoded and, when its inputs resolve from the view and the index,
  // built on the fetching thread; in the order given. Fails when the node
  // could not be asked.
  Result<std::vector<Fetched>> FetchAll(const std::vector<std::string>& txids);
  // Remembers a transaction not taken in, while the bound allows (false
  // past it).
  bool Remember(const std::string& txid, Unresolvable why);
  // Puts built transactions in the view, in order, while the bound allows,
  // and tells the event sink of each one it took.
  void Admit(const std::vector<ViewTxPtr>& order);
  // An input's output as the index's record of its transaction lists it.
  Result<collector::AddressInfo> IndexOutput(uint64_t vout, const std::string& txid) const;
  // Looks an input's output up in `extra`, the view, then the index, noting
  // each output found in `spends` and, in `missing` (when given), the txid
  // of each one whose transaction the view does not hold.
  std::function<Result<collector::AddressInfo>(uint64_t, const std::string&)> Noting(
      const std::unordered_map<std::string, ViewTxPtr>& extra, std::vector<ViewSpend>& spends,
      std::vector<std::string>* missing = nullptr) const;
  // The transaction `txid` of `extra`, else of the view; null when neither
  // holds it.
  const ViewTx* HeldTx(const std::string& txid,
                       const std::unordered_map<std::string, ViewTxPtr>& extra) const;
  // `raw` is the transaction `entries` were built from.
  ViewTxPtr Make(const collector::TxEntries& entries, const node::Rawtransactioninfo& raw,
                 const std::string& txid, uint64_t blockheight, const std::string& blockhash,
                 std::vector<ViewSpend> spends);
  // Under the write lock.
  void Index(const ViewTxPtr& tx);
  void Unindex(ViewTxPtr tx);  // a copy: it may drop the last other reference
  void Run();

  node::NodeApi& node_;
  rpc::Client& client_;
  const store::IndexStore& index_;
  const Options options_;

  // Written by the polling thread under the write lock; read by queries
  // under the read lock (the polling thread reads without it).
  mutable std::shared_mutex mutex_;
  std::map<uint64_t, HeldBlock> held_;                  // by height
  std::unordered_map<std::string, ViewTxPtr> by_txid_;  // mempool and held
  std::map<uint64_t, ViewTxPtr> mempool_;               // by arrival
  std::unordered_map<std::string, uint64_t> departed_;  // recent departures' arrival
  std::unordered_map<std::string, std::map<uint64_t, std::string>> by_address_;
  std::unordered_set<std::string> dropped_;  // mempool txids left out for the bound
  uint64_t unresolved_ = 0;
  // Of the polling thread alone: the mempool transactions not fetched again
  // at each poll, and the mirrored height they were found at.
  std::unordered_map<std::string, Unresolvable> unresolvable_;
  std::optional<uint64_t> unresolvable_height_;
  uint64_t next_arrival_ = 1;
  size_t bytes_ = 0;
  uint64_t failed_polls_ = 0;
  std::string error_;
  std::optional<driver::WallTime> last_poll_time_;

  std::mutex run_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by run_mutex_
  std::thread thread_;
  ThreadPool fetch_pool_;  // declared last: ended first, before what its tasks touch
};

}  // namespace txg::mempool
