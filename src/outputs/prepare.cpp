// Applying a block to the outputs index, before its write: the reads it
// needs (ahead of it, on threads of their own), then its preparation, which
// goes through its transactions and makes its entries, and the batch they
// fill.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "fmt/format.h"
#include "outputs/outputs_index.h"

namespace txg::outputs {
namespace {

void Add(AddressTotals& to, const AddressTotals& d) {
  to.received += d.received;
  to.sent += d.sent;
  to.txcount += d.txcount;
  to.funded += d.funded;
  to.spent += d.spent;
}

// How many inputs and outputs a block's transactions have, for the
// containers made to their measure.
struct Counts {
  size_t inputs = 0, outputs = 0;
};
Counts CountOf(const std::vector<BlockTx>& txs) {
  Counts n;
  for (const BlockTx& tx : txs) {
    n.inputs += tx.inputs.size();
    n.outputs += tx.outputs.size();
  }
  return n;
}

}  // namespace

void OutputsIndex::ReadAll(size_t count, const std::function<void(size_t)>& read) const {
  // In runs of keys next to each other (their blocks in the cache), shared
  // out between the reading threads and this one, which would wait anyway;
  // on this thread alone when there are few.
  constexpr size_t kRun = 32;
  const size_t runs = (count + kRun - 1) / kRun;
  std::atomic<size_t> next_run{0};
  auto run_all = [&] {
    for (size_t r = next_run++; r < runs; r = next_run++) {
      for (size_t i = r * kRun; i < std::min(count, (r + 1) * kRun); ++i) read(i);
    }
  };
  const size_t runners = read_pool_ && runs >= 2 ? std::min(read_pool_->size(), runs) : 0;
  CompletionCounter runners_done;
  for (size_t r = 0; r < runners; ++r) {
    read_pool_->Post([&] {
      run_all();
      runners_done.Set();  // the runner's last touch of this frame
    });
  }
  run_all();
  runners_done.WaitFor(runners);
}

OutputsIndex::BlockReads OutputsIndex::ReadAhead(const std::vector<BlockTx>& txs) const {
  BlockReads reads = ReadSpentAhead(txs);
  ReadTotalsAhead(txs, reads);
  return reads;
}

OutputsIndex::BlockReads OutputsIndex::ReadSpentAhead(const std::vector<BlockTx>& txs) const {
  BlockReads reads;
  reads.status_ = ReadSpent(txs, reads);
  return reads;
}

void OutputsIndex::ReadTotalsAhead(const std::vector<BlockTx>& txs, BlockReads& reads) const {
  if (reads.status_.ok()) reads.status_ = ReadAddressTotals(txs, reads);
  reads.pending_.clear();
}

Status OutputsIndex::ReadSpent(const std::vector<BlockTx>& txs, BlockReads& reads) const {
  {
    std::lock_guard lock(pending_mutex_);
    reads.pending_.assign(pending_.begin(), pending_.end());
    reads.epoch_ = epoch_;
    // Committed blocks leave pending_ only once the tip holds them.
    reads.seen_ = pending_.empty() ? tip().height : pending_.back()->height();
  }
  const Pending& pending = reads.pending_;
  const size_t inputs = CountOf(txs).inputs;
  // Every txid of the block and of its inputs in its stored form, checked
  // once.
  reads.tx_ids_.reserve(txs.size());
  reads.input_ids_.reserve(inputs);
  for (const BlockTx& tx : txs) {
    auto id = ParseTxid(tx.txid);
    if (!id) return Status::Error(fmt::format("outputs index: {} is not a txid", tx.txid));
    reads.tx_ids_.push_back(*id);
    for (const TxInput& in : tx.inputs) {
      auto spent = ParseTxid(in.txid);
      if (!spent) {
        return Status::Error(
            fmt::format("outputs index: {} spends {}, which is not a txid", tx.txid, in.txid));
      }
      reads.input_ids_.push_back(*spent);
    }
  }
  // The outputs of earlier blocks that the block spends, on the reading
  // threads, as many at once as they have: inputs that spend an output of a
  // transaction of this block, most of them on a busy chain, are not read.
  {
    std::unordered_set<OutpointId, OutpointIdHash> block_txids;  // n left 0
    block_txids.reserve(txs.size());
    for (const TxidBytes& id : reads.tx_ids_) block_txids.insert({id, 0});
    std::vector<OutpointId> keys;
    keys.reserve(inputs);
    size_t i = 0;
    for (const BlockTx& tx : txs) {
      for (const TxInput& in : tx.inputs) {
        if (!block_txids.count({reads.input_ids_[i], 0}))
          keys.push_back({reads.input_ids_[i], in.vout});
        ++i;
      }
    }
    // In the store's order of their keys, near enough for the reads of one
    // run to share their table blocks.
    auto before_in_store = [](const OutpointId& a, const OutpointId& b) {
      const int c = std::memcmp(a.txid.data(), b.txid.data(), a.txid.size());
      return c != 0 ? c < 0 : a.n < b.n;
    };
    std::sort(keys.begin(), keys.end(), before_in_store);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<Result<std::optional<OutputRecord>>> read(keys.size(),
                                                          std::optional<OutputRecord>());
    ReadAll(keys.size(), [&](size_t k) { read[k] = ReadOutput(keys[k], pending); });
    reads.stored_.reserve(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
      if (!read[k].ok()) return read[k].status();
      // One that is missing fails in Prepare, where its input is named.
      if (*read[k]) reads.stored_.emplace(keys[k], std::move(**read[k]));
    }
  }
  return Status::Ok();
}

Status OutputsIndex::ReadAddressTotals(const std::vector<BlockTx>& txs, BlockReads& reads) const {
  const Pending& pending = reads.pending_;
  const size_t outputs = CountOf(txs).outputs;
  // The totals of the addresses the block pays and of the owners of the
  // outputs it spends, in address order (keys next to each other together).
  // An address found only in Prepare (an output spent before its
  // transaction in the block) is read there.
  std::vector<std::string_view>& addresses = reads.addresses_;
  addresses.reserve(outputs + reads.stored_.size());
  for (const BlockTx& tx : txs) {
    for (const TxOutput& out : tx.outputs) {
      if (std::string_view owner = OwnerOf(out); !owner.empty()) addresses.push_back(owner);
    }
  }
  for (const auto& [o, record] : reads.stored_) {
    if (!record.owner.empty()) addresses.push_back(record.owner);
  }
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  reads.totals_.assign(addresses.size(), AddressTotals{});
  ReadAll(addresses.size(),
          [&](size_t i) { reads.totals_[i] = ReadTotals(std::string(addresses[i]), pending); });
  for (const Result<AddressTotals>& totals : reads.totals_) {
    if (!totals.ok()) return totals.status();
  }
  return Status::Ok();
}

Result<std::shared_ptr<OutputsIndex::PreparedBlock>> OutputsIndex::Prepare(
    uint64_t height, const std::string& hash, const std::vector<BlockTx>& txs) {
  return Prepare(height, hash, txs, ReadAhead(txs));
}

Result<std::shared_ptr<OutputsIndex::PreparedBlock>> OutputsIndex::Prepare(
    uint64_t height, const std::string& hash, const std::vector<BlockTx>& txs, BlockReads reads) {
  Pending pending;
  // The blocks prepared since the reads began, oldest first: what they
  // changed lies over what was read.
  Pending later;
  uint64_t epoch = 0;
  auto take_state = [&] {
    std::lock_guard lock(pending_mutex_);
    pending.assign(pending_.begin(), pending_.end());
    epoch = epoch_;
    later.clear();
    for (const auto& block : recent_) {
      if (block->height() > reads.seen_) later.push_back(block);
    }
  };
  take_state();
  // After a failed write (which drops every prepared block) the store is
  // reopened first.
  if (pending.empty() && store_.needs_reopen()) {
    if (Status s = ReopenIfNeeded(); !s.ok()) return s;
    take_state();
  }
  const Tip before = pending.empty() ? tip() : pending.back()->after_;
  if (height != before.height + 1) {
    return Status::Error(fmt::format("outputs index: block {} does not follow its tip at {}",
                                     height, before.height));
  }
  // Reads that failed, or older than an undo, a failed commit, a reopening
  // or the blocks still kept, are made again.
  const bool covered = reads.status_.ok() && reads.epoch_ == epoch &&
                       (later.empty() ? reads.seen_ == before.height
                                      : later.front()->height() == reads.seen_ + 1 &&
                                            later.back()->height() == before.height);
  if (!covered) {
    reads = ReadAhead(txs);
    if (!reads.status_.ok()) return reads.status_;
    take_state();
  }
  const std::vector<TxidBytes>& tx_ids = reads.tx_ids_;
  const std::vector<TxidBytes>& input_ids = reads.input_ids_;
  const auto [inputs, outputs] = CountOf(txs);
  // The outpoints the block created, and those of earlier blocks it spent,
  // for its undo record.
  std::vector<OutpointId> undo_created, undo_spent;
  undo_created.reserve(outputs);
  undo_spent.reserve(inputs);
  // The change of each address's totals.
  std::unordered_map<std::string, AddressTotals> deltas;
  deltas.reserve(inputs + outputs);
  // The outputs this block creates and leaves unspent, which get an unspent
  // entry (one it spends itself costs the store no entry), with their value.
  std::unordered_map<OutpointId, int64_t, OutpointIdHash> new_unspent;
  new_unspent.reserve(outputs);
  auto block = std::shared_ptr<PreparedBlock>(new PreparedBlock(store_.NewBatch()));
  // The outputs this block creates or spends, as they will be stored; each
  // is read from the store once at most.
  using Touched = PreparedBlock::Output;
  auto& touched = block->outputs_;
  touched.reserve(inputs + outputs);
  std::vector<AddressTotals*> tx_addresses;  // that the transaction touches
  auto touch_address = [&](const std::string& address) -> AddressTotals& {
    AddressTotals& d = deltas[address];
    if (std::find(tx_addresses.begin(), tx_addresses.end(), &d) == tx_addresses.end())
      tx_addresses.push_back(&d);
    return d;
  };

  // The unspent entries the block adds and deletes, made here; its outputs
  // and totals are encoded on the writing thread (EncodeEntries). Keys and
  // values are written one after another into two buffers, and the entries
  // point into them, so that no entry is copied on its way to the batch.
  using Entry = PreparedBlock::Entry;
  std::vector<Entry>& entries = block->entries_;
  entries.reserve(3 * inputs + 3 * outputs + 2);
  std::string& keys = block->keys_;
  std::string& values = block->values_;
  keys.reserve((inputs + outputs) * 160);
  values.reserve((inputs + outputs) * 110);
  auto add_key = [&](Entry e, auto&& append_key) {
    e.key_at = keys.size();
    append_key(keys);
    e.key_size = keys.size() - e.key_at;
    entries.push_back(e);
  };
  auto add = [&](std::string_view encoded, auto&& append_key) {
    Entry e{0, 0, values.size(), encoded.size(), false};
    values.append(encoded);
    add_key(e, append_key);
  };
  size_t input_index = 0;
  for (size_t t = 0; t < txs.size(); ++t) {
    const BlockTx& tx = txs[t];
    tx_addresses.clear();
    for (const TxInput& in : tx.inputs) {
      const OutpointId spent_at{input_ids[input_index++], in.vout};
      auto it = touched.find(spent_at);
      if (it == touched.end()) {
        std::optional<OutputRecord> record;
        if (const OutputRecord* changed = NewestOutput(spent_at, later)) {
          record = *changed;
        } else if (auto read = reads.stored_.find(spent_at); read != reads.stored_.end()) {
          record = read->second;  // left in place: its owner is a view of it
        } else {
          // Not read ahead: its transaction is in this block, but later.
          auto read_now = ReadOutput(spent_at, pending);
          if (!read_now.ok()) return read_now.status();
          record = std::move(*read_now);
        }
        if (!record) {
          return Status::Error(fmt::format("outputs index: {} spends {}, which is not indexed",
                                           tx.txid, OutpointText(in.txid, in.vout)));
        }
        it = touched.emplace(spent_at, Touched{std::move(*record), false}).first;
      }
      OutputRecord& spent = it->second.record;
      if (spent.spent) {
        return Status::Error(fmt::format("outputs index: {} spends {}, already spent by {}",
                                         tx.txid, OutpointText(in.txid, in.vout),
                                         spent.spent->txid));
      }
      spent.spent = Spend{tx.txid, in.vin, height};
      if (!it->second.created) undo_spent.push_back(spent_at);
      if (!spent.owner.empty()) {
        AddressTotals& d = touch_address(spent.owner);
        d.sent += spent.sat;
        ++d.spent;
        // An output of an earlier block: its unspent entry goes.
        if (new_unspent.erase(spent_at) == 0) {
          add_key(Entry{0, 0, 0, 0, true}, [&](std::string& out) {
            AppendUnspentKey(out, spent.owner, spent.height, spent_at);
          });
        }
      }
    }
    for (const TxOutput& out : tx.outputs) {
      auto sat = ToSatoshis(out.value);
      if (!sat.ok()) {
        return Status::Error(
            fmt::format("outputs index: {}: {}", OutpointText(tx.txid, out.n), sat.error()));
      }
      const OutpointId created_at{tx_ids[t], out.n};
      OutputRecord record{std::string(OwnerOf(out)), *sat, height, std::nullopt};
      if (!record.owner.empty()) {
        AddressTotals& d = touch_address(record.owner);
        d.received += *sat;
        ++d.funded;
        new_unspent.insert_or_assign(created_at, *sat);
      }
      auto [it, inserted] = touched.try_emplace(created_at);
      if (!it->second.created) undo_created.push_back(created_at);
      it->second = Touched{std::move(record), true};
    }
    for (AddressTotals* d : tx_addresses) ++d->txcount;
  }

  // A new unspent entry's key names its owner and height, which the
  // output's record holds.
  for (const auto& [o, sat] : new_unspent) {
    const OutputRecord& r = touched.at(o).record;
    add(EncodeSatoshis(sat),
        [&](std::string& out) { AppendUnspentKey(out, r.owner, r.height, o); });
  }
  // The addresses in order, as their totals were read.
  std::vector<std::pair<const std::string, AddressTotals>*> ordered;
  ordered.reserve(deltas.size());
  for (auto& entry : deltas) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  block->totals_.reserve(ordered.size());
  const std::vector<std::string_view>& read_addresses = reads.addresses_;
  size_t e = 0;  // both lists are in address order
  for (const auto* entry : ordered) {
    const auto& [address, d] = *entry;
    while (e < read_addresses.size() && read_addresses[e] < address) ++e;
    const AddressTotals* changed = NewestTotals(address, later);
    Result<AddressTotals> totals = changed != nullptr ? Result<AddressTotals>(*changed)
                                   : e < read_addresses.size() && read_addresses[e] == address
                                       ? std::move(reads.totals_[e])
                                       : ReadTotals(address, pending);
    if (!totals.ok()) return totals.status();
    Add(*totals, d);
    block->totals_.emplace(address, *totals);
  }
  // The block's own records, keys of their own, go into the batch now; its
  // entries follow them there on the writing thread.
  store::IndexStore::Batch& batch = block->batch_;
  batch.Set(UndoKey(height), EncodeUndo(hash, before.hash, undo_created, undo_spent));
  // The first block of a store records its format.
  if (before.height == 0) batch.Set(kVersionKey, EncodeVersion(kFormatVersion));
  if (options_.undo_depth != 0 && height > options_.undo_depth)
    batch.Delete(UndoKey(height - options_.undo_depth));
  block->after_ = Tip{height, hash};
  batch.Set(kTipKey, block->after_.Encode());
  std::lock_guard lock(pending_mutex_);
  // A commit failed meanwhile, dropping the blocks this one follows.
  if (epoch_ != epoch) {
    return Status::Error(fmt::format(
        "outputs index: block {} was prepared on a block that failed to be written", height));
  }
  pending_.push_back(block);
  recent_.push_back(block);
  if (recent_.size() > kRecentKept) recent_.erase(recent_.begin());
  return block;
}

Status OutputsIndex::PreparedBlock::EncodeEntries() {
  std::string value;
  auto add = [&](auto&& append_key) {
    Entry e{keys_.size(), 0, values_.size(), value.size(), false};
    append_key(keys_);
    e.key_size = keys_.size() - e.key_at;
    values_.append(value);
    entries_.push_back(e);
  };
  for (const auto& [o, output] : outputs_) {
    if (Status s = output.record.EncodeTo(value); !s.ok()) return s;
    add([&](std::string& out) { AppendOutputKey(out, o); });
  }
  for (const auto& [address, totals] : totals_) {
    totals.EncodeTo(value);
    add([&](std::string& out) { AppendAddressKey(out, address); });
  }
  return Status::Ok();
}

void OutputsIndex::PreparedBlock::AddNetEntries(
    const std::vector<std::shared_ptr<PreparedBlock>>& blocks, store::IndexStore::Batch& batch) {
  struct Op {
    std::string_view key, value;
    bool erase;
    size_t block;
  };
  size_t count = 0;
  for (const auto& b : blocks) count += b->entries_.size();
  std::vector<Op> ops;
  ops.reserve(count);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const PreparedBlock& b = *blocks[i];
    for (const Entry& e : b.entries_) {
      ops.push_back(Op{std::string_view(b.keys_).substr(e.key_at, e.key_size),
                       std::string_view(b.values_).substr(e.value_at, e.value_size), e.erase, i});
    }
  }
  // LevelDB inserts each entry into its table in memory with a search from
  // the top, which in key order follows much the path of the entry before,
  // in the processor's cache. A block holds each key once; among blocks the
  // later one's comes last.
  std::sort(ops.begin(), ops.end(), [](const Op& a, const Op& b) {
    if (const int c = a.key.compare(b.key); c != 0) return c < 0;
    return a.block < b.block;
  });
  for (size_t first = 0; first < ops.size();) {
    size_t last = first;
    while (last + 1 < ops.size() && ops[last + 1].key == ops[first].key) ++last;
    const Op& op = ops[last];
    if (!op.erase) {
      batch.Set(op.key, op.value);
    } else if (ops[first].erase) {
      batch.Delete(op.key);
    }
    // Else an entry one of the blocks added and a later one deleted: it was
    // never stored. (Only unspent entries are deleted, and the key of each
    // names its output and that output's height: none is added twice.)
    first = last + 1;
  }
}
}  // namespace txg::outputs
