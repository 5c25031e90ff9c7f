/*
 * Keeps outputs, address totals and unspent entries in a key-value store and answers queries
 * together with the height they hold for. Prepared blocks wait in pending_ until Commit writes
 * them in order, several at once; UndoBlock takes back the tip block and refuses while others
 * wait. Both write through WriteWithTip, which moves the tip along with the batch and counts
 * write_seq_, by which readers in Consistent notice a write that crossed them. Here pending_mutex_
 * guards pending_, recent_ and epoch_, and tip_mutex_ guards tip_. Open comes first, since it
 * loads the tip.
 */
#include "outputs/outputs_index.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fmt/format.h"
#include "log/log.h"

namespace txg::outputs {
namespace {

// False when `d` is more than `from` holds: the undo record does not belong
// to these totals.
bool Subtract(AddressTotals& from, const AddressTotals& d) {
  // All five are compared before the first one changes, so a refused call leaves `from` as it was.
  if (from.received < d.received || from.sent < d.sent || from.txcount < d.txcount ||
      from.funded < d.funded || from.spent < d.spent)
    return false;
  from.received -= d.received;
  from.sent -= d.sent;
  from.txcount -= d.txcount;
  from.funded -= d.funded;
  from.spent -= d.spent;
  return true;
}

// With the high byte first, comparing the texts bytewise orders them like the numbers: 258 gives
// 00 00 01 02. With the low byte first, 256 would sort before 1.
std::string BigEndian32(uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (24 - 8 * i));
  return out;
}

// The whole text must be the number: "12x" stops at the x and fails, as do an empty text and a
// value too large for T.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// An empty result means that the output is credited to nobody: bare multisig, no address, or more
// than one. The view points into `output`, which must outlive it.
std::string_view OwnerOf(const TxOutput& output) {
  if (output.bare_multisig || output.addresses.size() != 1) return {};
  return output.addresses.front();
}

Status OutputsIndex::Open(const std::string& directory, Options options) {
  options_ = std::move(options);
  if (options_.read_threads > 0) read_pool_ = std::make_unique<ThreadPool>(options_.read_threads);
  // Has to run before store_ opens the directory, because it opens the same files itself and may
  // delete them.
  if (Status s = DiscardOtherFormat(directory); !s.ok()) return s;
  Status opened = store_.Open(directory, options_.store);
  if (!opened.ok()) return opened;
  return ReadTip();
}

Status OutputsIndex::DiscardOtherFormat(const std::string& directory) const {
  std::error_code error;
  if (!std::filesystem::exists(directory, error)) return Status::Ok();
  std::string why;
  {
    store::IndexStore probe;
    if (Status s = probe.Open(directory, options_.store); !s.ok()) return s;
    bool empty = true;
    // One entry is enough to know that the store is in use, so the callback returns an error to
    // end the scan. That is why a failed scan counts as a real failure only while `empty` is still
    // true.
    Status scanned = probe.ScanPrefix("", [&](std::string_view, std::string_view) {
      empty = false;
      return Status::Error("seen");
    });
    if (empty && !scanned.ok()) return scanned;
    if (empty) return Status::Ok();  // a new store: its first block writes the version
    auto stored = probe.Get(kVersionKey);
    if (stored.ok()) {
      auto version = DecodeVersion(*stored);
      if (version.ok() && *version == kFormatVersion) return Status::Ok();
      why = version.ok() ? fmt::format("format {}", *version)
                         : std::string("a damaged format record");
    } else if (stored.IsNotFound()) {
      why = "format 1 (an earlier build's, without a format record)";
    } else {
      // A read that failed says nothing about the format, so the store is kept and the error
      // returned; only a missing, damaged or different version record leads to discarding.
      return stored.status();
    }
  }
  // The store is closed: its files go, the directory stays (it may be a
  // mount point or a link an operator made).
  std::filesystem::directory_iterator entry(directory, error), end;
  // The constructor, increment and remove_all all report through `error`, so the first failure
  // ends the loop and is picked up after it.
  for (; !error && entry != end; entry.increment(error)) {
    std::filesystem::remove_all(entry->path(), error);
    if (error) break;
  }
  if (error) {
    return Status::Error(
        fmt::format("outputs index {}: cannot discard it: {}", directory, error.message()));
  }
  LOG("INFO",
      "outputs index {}: a store of {}, this build writes format {}: discarded, rebuilt "
      "from the node",
      directory, why, kFormatVersion);
  return Status::Ok();
}

Tip OutputsIndex::tip() const {
  std::lock_guard lock(tip_mutex_);
  return tip_;
}

Status OutputsIndex::ReadTip() {
  auto stored = store_.Get(kTipKey);
  // Without a tip record the default Tip stands, the state before any block.
  Tip tip;
  if (stored.ok()) {
    auto decoded = Tip::Decode(*stored);
    if (!decoded.ok()) return decoded.status();
    tip = std::move(*decoded);
  } else if (!stored.IsNotFound()) {
    return stored.status();
  }
  std::lock_guard lock(tip_mutex_);
  // The height is kept a second time as an atomic so that Consistent can read it without taking
  // tip_mutex_.
  tip_height_.store(tip.height, std::memory_order_release);
  tip_ = std::move(tip);
  return Status::Ok();
}

Status OutputsIndex::ReopenIfNeeded() {
  if (!store_.needs_reopen()) return Status::Ok();
  {
    std::lock_guard lock(pending_mutex_);
    ++epoch_;  // what was read before may hold a failed write's part
  }
  Status reopened = store_.Reopen();
  if (!reopened.ok()) return reopened;
  // After a failed write the tip in memory need not match the store, so it is taken from the store
  // again.
  return ReadTip();
}

// Searches from the newest block back, since a later block may hold a newer state of the same
// output, such as spent. The pointer leads into that block's map and is good only while the block
// is kept alive.
const OutputRecord* OutputsIndex::NewestOutput(const OutpointId& outpoint, const Pending& blocks) {
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    auto it = (*block)->outputs_.find(outpoint);
    if (it != (*block)->outputs_.end()) return &it->second.record;
  }
  return nullptr;
}

// The first hit is the answer, so totals_ has to hold an address's full totals after that block,
// not just the block's change.
const AddressTotals* OutputsIndex::NewestTotals(const std::string& address, const Pending& blocks) {
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    auto it = (*block)->totals_.find(address);
    if (it != (*block)->totals_.end()) return &it->second;
  }
  return nullptr;
}

// Blocks not yet written go before the store, which does not know their changes. An empty optional
// means that there is no such output; an error status means that the read itself failed.
Result<std::optional<OutputRecord>> OutputsIndex::ReadOutput(const OutpointId& outpoint,
                                                             const Pending& pending) const {
  if (const OutputRecord* record = NewestOutput(outpoint, pending))
    return std::optional<OutputRecord>(*record);
  auto stored = store_.Get(OutputKey(outpoint));
  if (stored.IsNotFound()) return std::optional<OutputRecord>();
  if (!stored.ok()) return stored.status();
  auto decoded = OutputRecord::Decode(*stored);
  if (!decoded.ok()) return decoded.status();
  return std::optional<OutputRecord>(std::move(*decoded));
}

Result<AddressTotals> OutputsIndex::ReadTotals(const std::string& address,
                                               const Pending& pending) const {
  if (const AddressTotals* totals = NewestTotals(address, pending)) return *totals;
  auto stored = store_.Get(AddressKey(address));
  // An address never seen has zero totals; this is not an error.
  if (stored.IsNotFound()) return AddressTotals{};
  if (!stored.ok()) return stored.status();
  return AddressTotals::Decode(*stored);
}

// Blocks prepared earlier must have been committed by then, because Commit accepts only the front
// of pending_.
Status OutputsIndex::ApplyBlock(uint64_t height, const std::string& hash,
                                const std::vector<BlockTx>& txs) {
  auto prepared = Prepare(height, hash, txs);
  if (!prepared.ok()) return prepared.status();
  return Commit(**prepared);
}

// With the tip at 100 and blocks 101 and 102 waiting, this gives 103. tip() takes tip_mutex_ while
// pending_mutex_ is held, so code that needs both must lock them in this order.
uint64_t OutputsIndex::next_height() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.empty() ? tip().height + 1 : pending_.back()->height() + 1;
}

// Writes `block` together with the blocks waiting behind it, up to kWrittenTogether in one batch.
// If 101 takes 102 along, the later Commit of 102 finds written_ set and returns at once. Callers
// still commit each block, in the order in which they were prepared.
Status OutputsIndex::Commit(PreparedBlock& block) {
  std::vector<std::shared_ptr<PreparedBlock>> group;
  {
    std::lock_guard lock(pending_mutex_);
    if (block.written_) return Status::Ok();
    // After a failed write pending_ is empty, so the blocks that were built on the failed one end
    // up here and have to be prepared again.
    if (pending_.empty() || pending_.front().get() != &block) {
      return Status::Error(fmt::format(
          "outputs index: block {} is not the next to be written (one before it failed)",
          block.height()));
    }
    group.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                          pending_.size(), kWrittenTogether)));
  }
  Status written = Status::Ok();
  // Encoding and writing run without pending_mutex_, so further blocks can join at the back
  // meanwhile. The group stays at the front, which the erase by count below relies on.
  for (const auto& b : group) {
    if (written.ok()) written = b->EncodeEntries();
  }
  // The front block is group[0], so its own batch collects the others, starting from index 1.
  store::IndexStore::Batch& batch = block.batch_;
  if (written.ok()) {
    // The blocks' own records in block order (the last tip wins), then
    // their entries.
    for (size_t i = 1; i < group.size(); ++i) batch.Append(group[i]->batch_);
    PreparedBlock::AddNetEntries(group, batch);
    // The tip jumps straight to the last block of the group; readers see none of the heights
    // between.
    written = WriteWithTip(batch, group.back()->after_);
  }
  std::lock_guard lock(pending_mutex_);
  if (written.ok()) {
    for (const auto& b : group) {
      // Only its maps are read from now on, by the blocks prepared after it.
      b->batch_ = store_.NewBatch();
      b->entries_ = {};
      b->keys_ = {};
      b->values_ = {};
      b->written_ = true;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(group.size()));
  } else {
    pending_.clear();  // they rest on this one
    // Both may hold results of blocks that will not reach the store; the raised epoch_ marks reads
    // made before as outdated.
    recent_.clear();
    ++epoch_;
  }
  return written;
}

Status OutputsIndex::UndoBlock(uint64_t height) {
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_.empty()) {
      return Status::Error(fmt::format(
          "outputs index: cannot undo block {} while blocks wait to be written", height));
    }
    // What was read or prepared before no longer holds.
    recent_.clear();
    ++epoch_;
  }
  if (Status s = ReopenIfNeeded(); !s.ok()) return s;
  const Tip before = tip();
  // Only the tip block can be undone, so going back several blocks means one call per height, from
  // the top down. Height 0 stands for no block.
  if (height != before.height || height == 0) {
    return Status::Error(fmt::format("outputs index: cannot undo block {}, its tip is at {}",
                                     height, before.height));
  }
  auto stored = store_.Get(UndoKey(height));
  if (stored.IsNotFound()) {
    return Status::Error(
        fmt::format("outputs index: block {} is deeper than the undo records kept", height));
  }
  if (!stored.ok()) return stored.status();
  auto undo = UndoRecord::Decode(*stored);
  if (!undo.ok()) return undo.status();

  // Every change is gathered in this batch and written at the very end, so each error return
  // before that leaves the store and the tip as they were.
  store::IndexStore::Batch batch = store_.NewBatch();
  // The change of the addresses' totals, from the records of the outputs:
  // an output funded its owner and, when spent, was sent from it; each
  // transaction that created or spent one of an address's outputs counts
  // once for it.
  std::map<std::string, AddressTotals> deltas;
  // A set, so that a transaction touching an address several times counts once. If T spends a 500
  // satoshi output of A and pays 300 back to A, the deltas are sent 500, received 300, spent 1,
  // funded 1, and txcount 1 from the single pair (A, T).
  std::set<std::pair<std::string, std::string>> address_txs;  // (address, txid)
  // An output the block created may be gone already: a later block with
  // the same txid replaced it, and its undo took it.
  struct Read {
    std::string key;
    TxidBytes txid;
    std::optional<OutputRecord> record;
  };
  auto read = [&](const Outpoint& o, bool may_be_gone) -> Result<Read> {
    auto txid = ParseTxid(o.txid);
    if (!txid) return Status::Error("damaged outputs record: undo");
    Read out{OutputKey(*txid, o.n), *txid, std::nullopt};
    auto record = ReadOutput(OutpointId{*txid, o.n});
    if (!record.ok()) return record.status();
    out.record = std::move(*record);
    if (!out.record && may_be_gone) return out;
    if (!out.record) {
      return Status::Error(fmt::format("outputs index: undo of block {}: {} is missing", height,
                                       OutpointText(o.txid, o.n)));
    }
    // Nothing above this block can have spent what it created or spent.
    if (out.record->spent && out.record->spent->height != height) {
      return Status::Error(fmt::format("outputs index: undo of block {}: {} is spent at {}", height,
                                       OutpointText(o.txid, o.n), out.record->spent->height));
    }
    return out;
  };
  auto spent_from = [&](const OutputRecord& r) {
    // Needs r.spent still in place, both for the test and for the spending txid, so it must run
    // before the mark is reset.
    if (r.owner.empty() || !r.spent) return;
    AddressTotals& d = deltas[r.owner];
    d.sent += r.sat;
    ++d.spent;
    address_txs.emplace(r.owner, r.spent->txid);
  };
  for (const Outpoint& o : undo->created) {
    auto got = read(o, /*may_be_gone=*/true);
    if (!got.ok()) return got.status();
    batch.Delete(got->key);
    if (!got->record) continue;
    const OutputRecord& r = *got->record;
    if (!r.owner.empty()) {
      AddressTotals& d = deltas[r.owner];
      d.received += r.sat;
      ++d.funded;
      address_txs.emplace(r.owner, o.txid);
      // A spent output has no unspent entry left to delete.
      if (!r.spent) batch.Delete(UnspentKey(r.owner, r.height, got->txid, o.n));
    }
    // Settles an output that the block both created and spent. undo->spent must not list it as
    // well, or the second loop would count it twice and write it back.
    spent_from(r);
  }
  for (const Outpoint& o : undo->spent) {
    auto got = read(o, /*may_be_gone=*/false);
    if (!got.ok()) return got.status();
    if (!got->record || !got->record->spent) {
      return Status::Error(fmt::format("outputs index: undo of block {}: {} is not spent", height,
                                       OutpointText(o.txid, o.n)));
    }
    OutputRecord& r = *got->record;
    spent_from(r);
    // Clearing the mark and setting the unspent entry below belong together: an output record
    // without `spent` and its entry in the owner's list must agree.
    r.spent.reset();
    auto value = r.Encode();
    if (!value.ok()) return value.status();
    batch.Set(got->key, *value);
    if (!r.owner.empty())
      batch.Set(UnspentKey(r.owner, r.height, got->txid, o.n), EncodeSatoshis(r.sat));
  }
  for (const auto& [address, txid] : address_txs) ++deltas[address].txcount;
  for (const auto& [address, d] : deltas) {
    auto totals = ReadTotals(address);
    if (!totals.ok()) return totals.status();
    if (!Subtract(*totals, d)) {
      return Status::Error(fmt::format(
          "outputs index: undo of block {}: totals of {} do not hold it", height, address));
    }
    // Zero totals are stored as no record at all, which ReadTotals reads back as zeros.
    if (totals->empty()) {
      batch.Delete(AddressKey(address));
    } else {
      batch.Set(AddressKey(address), totals->Encode());
    }
  }
  // The undo record goes in the same batch as the tip, so a block cannot be undone twice.
  batch.Delete(UndoKey(height));
  Tip after{height - 1, undo->previous_hash};
  if (after.height == 0) {
    // As a store that never applied a block.
    batch.Delete(kTipKey);
    batch.Delete(kVersionKey);
  } else {
    batch.Set(kTipKey, after.Encode());
  }
  return WriteWithTip(batch, std::move(after));
}

// Calls must not overlap: a second one running at the same time would make write_seq_ even again
// in the middle of a write.
Status OutputsIndex::WriteWithTip(store::IndexStore::Batch& batch, Tip after) {
  // Odd while the batch is written and the tip not yet moved: readers that
  // see it, or see it change, read again.
  write_seq_.fetch_add(1, std::memory_order_acq_rel);
  Status written = batch.Write();
  if (written.ok()) {
    std::lock_guard lock(tip_mutex_);
    tip_height_.store(after.height, std::memory_order_release);
    tip_ = std::move(after);
  }
  // Counted up after a failure too; left odd, it would look like a write that never ends and send
  // every reader to the snapshot.
  write_seq_.fetch_add(1, std::memory_order_acq_rel);
  return written;
}

// Runs `read` up to five times, four on the live store and one on a snapshot, so it must accept
// either view, build its result afresh and change nothing outside itself.
template <class Read>
auto OutputsIndex::Consistent(const Read& read) const
    -> decltype(read(std::declval<const store::IndexStore&>(), uint64_t{0})) {
  // Most reads run while no block is written: they read the store as it
  // stands, with the height the tip had throughout. Under a stream of
  // writes they fall back to a snapshot, whose tip record they read.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Seeing 6 before and after the read accepts it; 7 means that a write is running; 6 and then 8
    // means that one passed in between, and the result is dropped.
    const uint64_t seq = write_seq_.load(std::memory_order_acquire);
    if (seq % 2 != 0) {
      std::this_thread::yield();
      continue;
    }
    const uint64_t height = tip_height_.load(std::memory_order_acquire);
    auto result = read(store_, height);
    // Keeps the store reads ahead of the second look at write_seq_; without the fence that load
    // could take effect earlier and miss a write.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (write_seq_.load(std::memory_order_relaxed) == seq) return result;
  }
  store::IndexStore::Snapshot snapshot = store_.NewSnapshot();
  // tip_height_ may already belong to another write than the snapshot, so the height comes from
  // the snapshot's own tip record.
  auto height = SnapshotHeight(snapshot);
  if (!height.ok()) return height.status();
  return read(snapshot, *height);
}

Result<uint64_t> OutputsIndex::SnapshotHeight(const store::IndexStore::Snapshot& snapshot) const {
  auto stored = snapshot.Get(kTipKey);
  if (stored.IsNotFound()) return uint64_t{0};
  if (!stored.ok()) return stored.status();
  auto tip = Tip::Decode(*stored);
  if (!tip.ok()) return tip.status();
  return tip->height;
}

// An address without a record gives zero totals at the current height, not NotFound.
Result<AddressBalance> OutputsIndex::Balance(const std::string& address) const {
  const std::string key = AddressKey(address);
  return Consistent([&](const auto& view, uint64_t height) -> Result<AddressBalance> {
    AddressBalance out;
    out.height = height;
    auto stored = view.Get(key);
    if (stored.ok()) {
      auto totals = AddressTotals::Decode(*stored);
      if (!totals.ok()) return totals.status();
      out.totals = *totals;
    } else if (!stored.IsNotFound()) {
      return stored.status();
    }
    return out;
  });
}

// Splits at the first and the last colon: "120:ab:3" gives height 120, txid "ab" and n 3. The
// middle part is not checked here; Unspent deals with one that is not a txid.
std::optional<UnspentCursor> OutputsIndex::ParseCursor(const std::string& cursor) {
  // "<height>:<txid>:<n>"
  const size_t first = cursor.find(':'), last = cursor.rfind(':');
  UnspentCursor out;
  if (first == std::string::npos || first == last ||
      !ParseNumber(std::string_view(cursor).substr(0, first), out.height) ||
      !ParseNumber(std::string_view(cursor).substr(last + 1), out.n))
    return std::nullopt;
  out.txid = cursor.substr(first + 1, last - first - 1);
  return out;
}

std::string OutputsIndex::Cursor(const UnspentOutput& utxo) {
  return fmt::format("{}:{}:{}", utxo.height, TxidText(utxo.txid), utxo.n);
}

// Returns one page of an address's unspent outputs in key order. `limit` has to be at least 1,
// because the next cursor is made from the last entry on the page.
Result<UnspentPage> OutputsIndex::Unspent(const std::string& address, const std::string& after,
                                          size_t limit) const {
  const std::string prefix = UnspentPrefix(address);
  std::string start_after;
  // A cursor whose txid is not a txid (this index never gave one) is a
  // place among the txid texts: at its height, the entries whose txid text
  // and 4-byte big-endian n sort bytewise at or below its own are skipped.
  std::optional<std::string> text_cursor;
  uint64_t text_cursor_height = 0;
  if (!after.empty()) {
    auto cursor = ParseCursor(after);
    if (!cursor) return Status::Error("after is not a cursor of this route");
    if (auto key = UnspentKey(address, cursor->height, cursor->txid, cursor->n)) {
      start_after = std::move(*key);
    } else {
      start_after = UnspentHeightStart(address, cursor->height);
      text_cursor = cursor->txid + BigEndian32(cursor->n);
      text_cursor_height = cursor->height;
    }
  }
  return Consistent([&](const auto& view, uint64_t height) -> Result<UnspentPage> {
    UnspentPage page;
    page.height = height;
    bool more = false;
    Status scanned =
        view.ScanPrefixFrom(prefix, start_after, [&](std::string_view key, std::string_view value) {
          auto place = DecodeUnspentKeyRest(key.substr(prefix.size()));
          if (!place.ok()) return place.status();
          if (text_cursor && place->height == text_cursor_height &&
              TxidText(place->txid) + BigEndian32(place->n) <= *text_cursor)
            return Status::Ok();
          // The page is closed only when one entry more turns up, so `next` is set only if
          // something follows. With limit 2 and three entries, the third sets `more` and `next`
          // names the second. The error just ends the scan.
          if (page.utxos.size() == limit) {
            more = true;
            return Status::Error("page full");
          }
          auto sat = DecodeSatoshis(value);
          if (!sat.ok()) return sat.status();
          page.utxos.push_back(UnspentOutput{place->height, place->txid, place->n, *sat});
          return Status::Ok();
        });
    // With `more` set the failure is the deliberate stop above; otherwise the scan itself failed.
    if (!scanned.ok() && !more) return scanned;
    if (more) page.next = Cursor(page.utxos.back());
    return page;
  });
}

Result<OutputState> OutputsIndex::Output(const std::string& txid, uint64_t n) const {
  // Checked before the cast, which would turn 4294967296 into 0 and answer for another output.
  if (n > UINT32_MAX) return Status::NotFound();
  // Every stored txid is the node's: another text names no output.
  const std::optional<std::string> key = OutputKey(txid, static_cast<uint32_t>(n));
  if (!key) return Status::NotFound();
  return Consistent([&](const auto& view, uint64_t height) -> Result<OutputState> {
    auto stored = view.Get(*key);
    // Passes NotFound on as well, so an unknown output and a failed read differ by their status.
    if (!stored.ok()) return stored.status();
    auto record = OutputRecord::Decode(*stored);
    if (!record.ok()) return record.status();
    return OutputState{height, std::move(*record)};
  });
}

// Copies the whole store into memory. It scans store_ directly instead of going through
// Consistent, so the result carries no height.
Result<std::vector<std::pair<std::string, std::string>>> OutputsIndex::Dump() const {
  std::vector<std::pair<std::string, std::string>> out;
  Status s = store_.ScanPrefix("", [&](std::string_view key, std::string_view value) {
    out.emplace_back(std::string(key), std::string(value));
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return out;
}

}  // namespace txg::outputs
