// The outputs index of one coin: every output of the mirrored blocks with its
// owner, value and spend, each address's unspent outputs in height order and
// its totals, and what each block changed so that it can be undone. Kept in
// a store of its own beside the coin's index, one atomic batch per block
// with its height record, so that after a stop at any instant it holds
// exactly the blocks up to its recorded height.
//
// Ownership rule: an output is credited to an address only when the node
// lists exactly one address for it and its script is not bare multisig (the
// node lists every key of a bare multisig as an address, and no single
// address can spend it). Outputs with no address (data carriers, pay to a
// bare public key, MWEB peg-ins) or several are kept as outputs, so that
// their spends are known, but count for no address.
//
// One writer (the coin's synchronisation) applies and undoes blocks in
// height order; readers run at the same time and see whole blocks only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/thread_pool.h"
#include "outputs/records.h"
#include "store/store.h"

namespace txg::outputs {

// A spending input of a mirrored transaction: its place in the input list
// and the output it spends. Coinbase inputs spend nothing and are left out.
struct TxInput {
  uint32_t vin = 0;
  std::string txid;
  uint32_t vout = 0;
};

struct TxOutput {
  uint32_t n = 0;
  std::vector<std::string> addresses;  // as the node lists them
  bool bare_multisig = false;          // the script's type is "multisig"
  double value = 0;                    // in coins, as the node gives it
};

// A mirrored transaction as the outputs index needs it.
struct BlockTx {
  std::string txid;
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;
};

// The address an output is credited to under the ownership rule above (a
// view of its own text); empty for none.
std::string_view OwnerOf(const TxOutput& output);

struct UnspentOutput {
  uint64_t height = 0;
  TxidBytes txid{};  // as stored; TxidText gives its text
  uint32_t n = 0;
  int64_t sat = 0;
};

// The place a page's cursor names. Its txid is the cursor's text, which
// need not be a txid.
struct UnspentCursor {
  uint64_t height = 0;
  std::string txid;
  uint32_t n = 0;
};

struct UnspentPage {
  uint64_t height = 0;  // the index's height when read
  std::vector<UnspentOutput> utxos;
  // The cursor of the next page ("after"); empty when this page is the last.
  std::string next;
};

struct AddressBalance {
  uint64_t height = 0;
  AddressTotals totals;
};

struct OutputState {
  uint64_t height = 0;  // the index's height when read
  OutputRecord output;
};

class OutputsIndex {
 public:
  struct Options {
    store::Options store;
    // Undo records kept: a block deeper than this below the tip can no
    // longer be undone. 0 keeps all of them.
    uint64_t undo_depth = 0;
    // Threads that read a block's spent outputs and its addresses' totals
    // from the store at once, started at Open and joined when the index is
    // destroyed; 0 reads on the applying thread.
    size_t read_threads = 0;
  };

  OutputsIndex() = default;
  OutputsIndex(const OutputsIndex&) = delete;
  OutputsIndex& operator=(const OutputsIndex&) = delete;

  // Opens (creating) the store at `directory` and reads its tip. A store
  // written in another format than this build's is discarded first (one
  // console line says so): it opens empty, and is built again from the node.
  Status Open(const std::string& directory, Options options);
  bool is_open() const { return store_.is_open(); }

  // The last applied block (height 0 and no hash when none was).
  Tip tip() const;

  // Applies the block at `height`, whose transactions are given in block
  // order. The block must follow the tip (height = tip + 1). Every spent
  // output must be in the index (a block that spends an unknown or spent
  // output is refused, and nothing is written). After a failed write the
  // store is reopened first, and the tip read again.
  Status ApplyBlock(uint64_t height, const std::string& hash, const std::vector<BlockTx>& txs);

  // ApplyBlock in steps, so that each runs on a thread of its own while the
  // others work on the blocks before and after: ReadAhead reads what the
  // block needs from the store, Prepare builds its batch, Commit writes it.
  // A block may be prepared while the blocks before it wait to be committed
  // (it reads the values they give before the store's); they are committed
  // in height order. A failed commit drops the blocks prepared after it,
  // whose commits then fail.
  class PreparedBlock;
  // The outputs of earlier blocks that a block spends, and the totals of
  // the addresses it pays and of those outputs' owners, as ReadAhead found
  // them. They refer to the transactions they were read for.
  class BlockReads;
  // The height the next prepared block must have: the tip's + 1 when none
  // waits to be committed.
  uint64_t next_height() const;
  // Reads for the block of `txs`, on any thread, while the blocks before it
  // are still being prepared or written: Prepare lays over the reads what
  // the blocks prepared meanwhile changed. Reads that failed are made again
  // by Prepare, which reports what fails there.
  BlockReads ReadAhead(const std::vector<BlockTx>& txs) const;
  // ReadAhead in two steps, for two threads: the outputs the block spends,
  // then its addresses' totals.
  BlockReads ReadSpentAhead(const std::vector<BlockTx>& txs) const;
  void ReadTotalsAhead(const std::vector<BlockTx>& txs, BlockReads& reads) const;
  // With the reads ReadAhead gave for the same `txs`: made again when they
  // failed, or when an undo, a failed commit or a reopening of the store
  // came between.
  Result<std::shared_ptr<PreparedBlock>> Prepare(uint64_t height, const std::string& hash,
                                                 const std::vector<BlockTx>& txs, BlockReads reads);
  Result<std::shared_ptr<PreparedBlock>> Prepare(uint64_t height, const std::string& hash,
                                                 const std::vector<BlockTx>& txs);
  // Writes the block, the oldest waiting, and with it the blocks prepared
  // after it that wait too (up to kWrittenTogether in all): their net
  // change in one write, so that what one block adds and the next changes
  // again is written once. A block that an earlier block's write took along
  // is written already: Ok.
  Status Commit(PreparedBlock& block);
  // Undoes the tip block, which must be at `height`, with no prepared block
  // waiting: its outputs vanish and those it spent are unspent again.
  Status UndoBlock(uint64_t height);

  // Queries, each from one consistent view of the index. An unknown address
  // has zero totals and no unspent outputs; an unknown outpoint is NotFound.
  Result<AddressBalance> Balance(const std::string& address) const;
  // Up to `limit` unspent outputs of the address in height, txid, n order,
  // after the cursor `after` (empty: from the first; see ParseCursor).
  Result<UnspentPage> Unspent(const std::string& address, const std::string& after,
                              size_t limit) const;
  Result<OutputState> Output(const std::string& txid, uint64_t n) const;

  // The cursor text of an unspent output, "<height>:<txid>:<n>".
  static std::string Cursor(const UnspentOutput& utxo);
  // The place a cursor names, or nullopt when the text is not a cursor.
  static std::optional<UnspentCursor> ParseCursor(const std::string& cursor);

  // For tests and diagnostics: every entry of the store, in key order.
  Result<std::vector<std::pair<std::string, std::string>>> Dump() const;

 private:
  // Empties `directory` when it holds a store of another format.
  Status DiscardOtherFormat(const std::string& directory) const;
  Status ReopenIfNeeded();
  // Runs read(i) for every i below `count`, on the reading threads when
  // there are enough of them to share out; returns when all have run.
  void ReadAll(size_t count, const std::function<void(size_t)>& read) const;
  Status ReadTip();
  using Pending = std::vector<std::shared_ptr<const PreparedBlock>>;
  // An entry as the newest of `blocks` (oldest first) that holds it leaves
  // it; null when none does.
  static const OutputRecord* NewestOutput(const OutpointId& outpoint, const Pending& blocks);
  static const AddressTotals* NewestTotals(const std::string& address, const Pending& blocks);
  // Reads an entry as the prepared blocks of `pending` leave it, else from
  // the store.
  Result<std::optional<OutputRecord>> ReadOutput(const OutpointId& outpoint,
                                                 const Pending& pending = {}) const;
  Result<AddressTotals> ReadTotals(const std::string& address, const Pending& pending = {}) const;
  Result<uint64_t> SnapshotHeight(const store::IndexStore::Snapshot& snapshot) const;
  // Writes a block's batch and moves the tip to `after` once it is written.
  Status WriteWithTip(store::IndexStore::Batch& batch, Tip after);
  // Runs read(view, height) on a view of the index that holds exactly the
  // blocks up to `height`: the store itself while no batch is written
  // meanwhile, else a snapshot. `view` is the store or a snapshot.
  template <class Read>
  auto Consistent(const Read& read) const
      -> decltype(read(std::declval<const store::IndexStore&>(), uint64_t{0}));

  std::unique_ptr<ThreadPool> read_pool_;  // with read_threads
  store::IndexStore store_;
  Options options_;
  mutable std::mutex tip_mutex_;
  Tip tip_;                              // guarded by tip_mutex_
  std::atomic<uint64_t> tip_height_{0};  // tip_.height, for readers
  // Two more for every batch written: odd while one is written.
  std::atomic<uint64_t> write_seq_{0};
  mutable std::mutex pending_mutex_;
  // Prepared, not yet committed, oldest first; guarded by pending_mutex_.
  std::vector<std::shared_ptr<PreparedBlock>> pending_;
  // The most blocks one write takes (see Commit).
  static constexpr size_t kWrittenTogether = 8;
  // The blocks prepared last, committed or not, oldest first: what reads
  // made before their preparation lack. Guarded by pending_mutex_.
  Pending recent_;
  static constexpr size_t kRecentKept = 8;
  // Undos, failed commits and reopenings so far, which reads and
  // preparations made before them do not survive. Guarded by
  // pending_mutex_.
  uint64_t epoch_ = 0;
  // The steps of ReadAhead: the txids and the spent outputs (the blocks waiting to be
  // written taken first), then the addresses' totals.
  Status ReadSpent(const std::vector<BlockTx>& txs, BlockReads& reads) const;
  Status ReadAddressTotals(const std::vector<BlockTx>& txs, BlockReads& reads) const;
};

class OutputsIndex::BlockReads {
 private:
  friend class OutputsIndex;

  Status status_ = Status::Ok();  // the first failure of the reads
  uint64_t epoch_ = 0;
  // The blocks that waited to be written when the reads began, read
  // through; dropped once the reads are made.
  Pending pending_;
  // The last block whose changes the reads hold: those of the blocks above
  // it are laid over them.
  uint64_t seen_ = 0;
  // The stored form of the block's txids and of its inputs', in block order.
  std::vector<TxidBytes> tx_ids_;
  std::vector<TxidBytes> input_ids_;
  // The outputs of earlier blocks found; inputs that spend an output of the
  // block itself are not read.
  std::unordered_map<OutpointId, OutputRecord, OutpointIdHash> stored_;
  // Addresses in order (views of the transactions' texts and of stored_'s
  // owners, which stay in place), and their totals.
  std::vector<std::string_view> addresses_;
  std::vector<Result<AddressTotals>> totals_;
};

class OutputsIndex::PreparedBlock {
 public:
  uint64_t height() const { return after_.height; }

 private:
  friend class OutputsIndex;
  explicit PreparedBlock(store::IndexStore::Batch batch) : batch_(std::move(batch)) {}

  // Adds the entries of its outputs and totals to the block's own (they
  // are encoded on the writing thread, just before the write).
  Status EncodeEntries();
  // Puts the entries of `blocks` (consecutive, oldest first) into `batch`
  // in key order, each key once as the last of them leaves it: an unspent
  // entry that one of them adds and a later one deletes is left out.
  static void AddNetEntries(const std::vector<std::shared_ptr<PreparedBlock>>& blocks,
                            store::IndexStore::Batch& batch);

  // Its undo, format and tip records, then (on the writing thread) its
  // entries.
  store::IndexStore::Batch batch_;
  bool written_ = false;  // by the commit of an earlier block
  Tip after_;
  // The block's entries: keys and values one after another in two buffers,
  // each entry the place of its key and of its value, or a delete.
  struct Entry {
    size_t key_at = 0;
    size_t key_size = 0;
    size_t value_at = 0;
    size_t value_size = 0;
    bool erase = false;
  };
  std::vector<Entry> entries_;
  std::string keys_, values_;
  // The values the block gives the entries it writes, for the blocks
  // prepared after it: the outputs it created or spent, its addresses'
  // totals.
  struct Output {
    OutputRecord record;
    bool created = false;  // by this block
  };
  std::unordered_map<OutpointId, Output, OutpointIdHash> outputs_;
  std::unordered_map<std::string, AddressTotals> totals_;
};

}  // namespace txg::outputs
