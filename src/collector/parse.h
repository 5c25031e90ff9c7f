// The block builder of a collector: parses a decoded block's transactions
// (in parallel), resolves the outputs their inputs spend, and builds the
// block's entries into one batch for the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/block_lines.h"
#include "collector/console_texts.h"
#include "collector/fetched.h"
#include "collector/output_cache.h"
#include "collector/tx_record.h"
#include "core/result.h"
#include "core/thread_pool.h"
#include "driver/chain_events.h"
#include "outputs/outputs_index.h"
#include "store/store.h"

namespace txg::collector {

// The parse tasks of a block count themselves here when they end.
using TxidCountCache = CompletionCounter;

// A parsed block ready to be written in one atomic batch. Its records stay
// readable until the batch is written, as the next block's inputs may spend
// its outputs while it is being written.
struct PreparedBlock {
  uint64_t height = 0;
  size_t tx_count = 0;
  uint64_t time = 0;           // the block header's
  uint64_t tasks_counted = 0;  // the task counter once the parse was done
  // The addresses its transactions pay or spend from, once per address and
  // transaction; gathered only for a collector with an event sink.
  std::vector<driver::AddressActivity> activity;
  std::optional<store::IndexStore::Batch> batch;
  BlockOutputs outputs;                                              // of its transactions, by txid
  std::vector<std::pair<std::string, size_t>> input_address_counts;  // txid, count
  std::string hash;
  // For the outputs index, when the coin keeps one: the block's
  // transactions, taken from its replies on a thread of their own.
  std::future<std::vector<outputs::BlockTx>> outputs_txs;
  // The parsed entries whose bytes the batch has copied: the collector frees
  // them away from its own thread.
  std::vector<Result<TxEntries>> spent_entries;
};

class BlockBuilder {
 public:
  // Spent outputs are looked up in the block itself, then in `recent` (the
  // outputs of blocks mirrored not long ago), then in the index. With
  // `count_input_addresses`, each transaction's input addresses are counted
  // for the line that follows the block's write; with `gather_activity` the
  // prepared block lists the addresses of its transactions.
  BlockBuilder(store::IndexStore& index, ThreadPool& parse_pool, const OutputCache& recent,
               const SyncConsoleTexts& console, bool count_input_addresses,
               bool gather_activity = false);
  BlockBuilder(const BlockBuilder&) = delete;
  BlockBuilder& operator=(const BlockBuilder&) = delete;

  // Parses a decoded block and builds its batch. `writing` holds the
  // outputs of the blocks being written meanwhile, oldest first.
  Result<PreparedBlock> Build(const FetchedBlock& fetched,
                              const std::vector<const BlockOutputs*>& writing, BlockLines& lines);

  // The parse tasks ended so far for the last block built (or begun).
  uint64_t TasksCounted() { return txid_count_cache_.Get(); }

 private:
  Result<PreparedBlock> BuildBlock(const FetchedBlock& fetched, BlockLines& lines);
  // Parses one fetched transaction of the current block into its entries.
  Result<TxEntries> ParseRawTransaction(uint64_t blockheight, const std::string& txid);
  // Resolvers of spent outputs: the current block's replies, then the index.
  Result<AddressInfo> GetTransactionVoutFromTransRawinfos(uint64_t voutindex,
                                                          const std::string& txid);
  Result<AddressInfo> GetTransactionVoutFromIndex(uint64_t voutindex, const std::string& txid);
  // The outputs of a transaction in a block being written (the latest one
  // that has it) or in a block mirrored not long ago, or nullptr.
  const CachedOutputs* RecentOutputs(const std::string& txid) const;
  // A transaction of the block being parsed, if its reply decoded and holds
  // no error object; `print_missing` prints the line for an absent txid.
  Result<const node::Rawtransactioninfo*> CurrentBlockTransaction(const std::string& txid,
                                                                  bool print_missing) const;

  store::IndexStore& index_;
  ThreadPool& parse_pool_;
  const OutputCache& recent_;
  const SyncConsoleTexts& console_;
  const bool count_input_addresses_;
  const bool gather_activity_;

  // The replies of the block being parsed and the outputs of the block
  // being written: set by the synchronisation thread only while none of
  // the parse tasks runs, read-only while they run, so they need no lock.
  const std::unordered_map<std::string, RawEntry>* trans_rawinfos_ = nullptr;
  const std::vector<const BlockOutputs*>* writing_ = nullptr;
  // Finished parse tasks of the current block.
  TxidCountCache txid_count_cache_;
};

}  // namespace txg::collector
