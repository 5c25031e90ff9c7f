#include "mempool/view.h"

#include <algorithm>
#include <atomic>

#include "collector/tx_record.h"
#include "outputs/from_node.h"
#include "outputs/records.h"
#include "store/keys.h"
#include "store/records.h"

namespace txg::mempool {
namespace {

// Departures remembered for the paging of the mempool route.
constexpr size_t kMaxDeparted = 65536;
// Mempool transactions remembered as not taken in, so that a poll does not
// fetch them again; past it, the others are fetched at each poll.
constexpr size_t kMaxUnresolvable = 65536;

// What one view transaction costs, roughly: its strings, the containers'
// nodes and the index entries pointing at it.
size_t TxBytes(const ViewTx& tx) {
  size_t bytes = sizeof(ViewTx) + 160 + tx.txid.size() * 3 + tx.record.size() + tx.blockhash.size();
  for (const std::string& a : tx.addresses) bytes += sizeof(std::string) + a.size() * 2 + 96;
  for (const ViewOutput& o : tx.outputs) {
    bytes += sizeof(o);
    for (const std::string& a : o.addresses) bytes += sizeof(std::string) + a.size();
  }
  for (const ViewSpend& in : tx.spends) {
    bytes += sizeof(in) + in.txid.size();
    for (const std::string& a : in.addresses) bytes += sizeof(std::string) + a.size();
  }
  return bytes;
}

// The first output numbered `vout`, as in the stored record; null when none is.
const ViewOutput* OutputOf(const ViewTx& tx, uint64_t vout) {
  for (const ViewOutput& out : tx.outputs) {
    if (out.n == vout) return &out;
  }
  return nullptr;
}

}  // namespace

// Decoded, or not (a failed fetch); built when every input resolved from the
// view and the index.
struct View::Fetched {
  std::string txid;
  std::optional<node::Rawtransactioninfo> raw;
  std::optional<collector::TxEntries> entries;
  std::vector<ViewSpend> spends;
};

View::View(node::NodeApi& node, rpc::Client& client, const store::IndexStore& index,
           Options options)
    : node_(node),
      client_(client),
      index_(index),
      options_(options),
      fetch_pool_(std::max<size_t>(1, options.fetch_concurrency)) {}

View::~View() {
  Stop();
}

void View::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void View::Stop() {
  {
    std::lock_guard lock(run_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  client_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void View::Run() {
  std::unique_lock lock(run_mutex_);
  while (!stopping_) {
    lock.unlock();
    (void)Poll();
    lock.lock();
    wake_.wait_for(lock, options_.interval, [this] { return stopping_; });
  }
}

Status View::Poll() {
  auto fail = [this](const Status& status) {
    std::unique_lock lock(mutex_);
    ++failed_polls_;
    error_ = status.message();
    return status;
  };
  auto count = node_.WalleGetBlockCount();
  if (!count.ok()) return fail(count.status());
  auto height = store::ReadHeightRecord(index_);
  if (!height.ok()) return fail(height.status());
  if (!height->height.ok()) return fail(height->height.status());
  if (Status blocks = PollBlocks(*count, *height->height); !blocks.ok()) return fail(blocks);
  if (Status pool = PollMempool(*height->height); !pool.ok()) return fail(pool);
  std::unique_lock lock(mutex_);
  error_.clear();
  last_poll_time_ = std::chrono::system_clock::now();
  return Status::Ok();
}

const ViewTx* View::HeldTx(const std::string& txid,
                           const std::unordered_map<std::string, ViewTxPtr>& extra) const {
  if (auto it = extra.find(txid); it != extra.end()) return it->second.get();
  if (auto it = by_txid_.find(txid); it != by_txid_.end()) return it->second.get();
  return nullptr;
}

Result<collector::AddressInfo> View::IndexOutput(uint64_t vout, const std::string& txid) const {
  auto stored = index_.Get(store::TxKey(txid));
  if (!stored.ok()) return stored.status();
  auto spent = store::ReadSpentOutput(*stored, vout);
  if (!spent.ok()) return spent.status();
  return collector::AddressInfo{std::move(spent->addresses), spent->value};
}

std::function<Result<collector::AddressInfo>(uint64_t, const std::string&)> View::Noting(
    const std::unordered_map<std::string, ViewTxPtr>& extra, std::vector<ViewSpend>& spends,
    std::vector<std::string>* missing) const {
  return [this, &extra, &spends, missing](uint64_t vout, const std::string& txid) {
    // In `extra`, the view, then the index.
    const ViewTx* held = HeldTx(txid, extra);
    const ViewOutput* out = held != nullptr ? OutputOf(*held, vout) : nullptr;
    Result<collector::AddressInfo> found = Status::NotFound("txid voutindex is null");
    if (out != nullptr) {
      found = collector::AddressInfo{out->addresses, out->value};
    } else if (held == nullptr) {
      found = IndexOutput(vout, txid);
    }
    if (found.ok()) {
      spends.push_back({txid, vout, found->Address.value_or(std::vector<std::string>{}),
                        found->Value, out != nullptr, out != nullptr && out->bare_multisig});
    } else if (missing != nullptr && held == nullptr) {
      missing->push_back(txid);
    }
    return found;
  };
}

ViewTxPtr View::Make(const collector::TxEntries& entries, const node::Rawtransactioninfo& raw,
                     const std::string& txid, uint64_t blockheight, const std::string& blockhash,
                     std::vector<ViewSpend> spends) {
  auto tx = std::make_shared<ViewTx>();
  tx->txid = txid;
  tx->record = entries.value;
  const std::string prefix_end = ":" + txid;
  for (const std::string& key : entries.address_keys) {
    // Address-index keys are "<address>:<txid>".
    std::string address = key.substr(0, key.size() - prefix_end.size());
    if (std::find(tx->addresses.begin(), tx->addresses.end(), address) == tx->addresses.end())
      tx->addresses.push_back(std::move(address));
  }
  tx->outputs.reserve(entries.outputs.size());
  // The entries list the outputs of `raw` one for one, in its order.
  for (size_t i = 0; i < entries.outputs.size(); ++i) {
    const collector::CachedOutput& o = entries.outputs[i];
    bool bare_multisig = i < raw.Vout.size() && outputs::IsBareMultisig(raw.Vout[i]);
    tx->outputs.push_back({o.n, o.addresses, o.value, bare_multisig});
  }
  tx->spends = std::move(spends);
  tx->blockheight = blockheight;
  tx->blockhash = blockhash;
  tx->arrival = next_arrival_++;
  tx->bytes = TxBytes(*tx);
  return tx;
}

void View::Index(const ViewTxPtr& tx) {
  by_txid_[tx->txid] = tx;
  for (const std::string& a : tx->addresses) by_address_[a][tx->arrival] = tx->txid;
  bytes_ += tx->bytes;
}

// By value: a caller may pass the map entry that this erases.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void View::Unindex(ViewTxPtr tx) {
  auto it = by_txid_.find(tx->txid);
  if (it != by_txid_.end() && it->second == tx) by_txid_.erase(it);
  for (const std::string& a : tx->addresses) {
    auto found = by_address_.find(a);
    if (found == by_address_.end()) continue;
    found->second.erase(tx->arrival);
    if (found->second.empty()) by_address_.erase(found);
  }
  bytes_ -= std::min(bytes_, tx->bytes);
}

Status View::PollBlocks(uint64_t node_count, uint64_t mirrored) {
  // The heights held: above the mirrored one, up to the node's best block.
  uint64_t low = mirrored + 1;
  if (node_count + 1 > options_.max_held_blocks)
    low = std::max(low, node_count + 1 - options_.max_held_blocks);
  {
    std::unique_lock lock(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->first >= low && it->first <= node_count) {
        ++it;
        continue;
      }
      for (const ViewTxPtr& tx : it->second.txs) Unindex(tx);
      it = held_.erase(it);
    }
  }
  for (uint64_t h = low; h <= node_count; ++h) {
    auto hash = node_.WalletGetBlockHash(h);
    if (!hash.ok()) return hash.status();
    if (auto it = held_.find(h); it != held_.end() && it->second.hash == *hash) continue;
    auto reply = node_.GetBlockVerbose(*hash);
    if (!reply.ok()) return reply.status();
    auto split = node::SplitVerboseBlock(*reply, node_.shape());
    if (!split.ok()) return split.status();
    if (!split->Error.Message.empty()) return Status::Error(split->Error.Message);
    if (!split->tx_objects) return Status::Error("getblock verbosity 2 listed txids only");
    HeldBlock block;
    block.hash = *hash;
    std::unordered_map<std::string, ViewTxPtr> built;
    for (std::string_view text : split->txs) {
      node::Rawtransactioninfo raw;
      if (Status decoded = node::DecodeBlockTransaction(text, split->block, raw); !decoded.ok())
        return decoded;
      std::vector<ViewSpend> spends;
      auto entries = collector::BuildTxEntries(h, raw.Txid, raw, Noting(built, spends), "");
      if (!entries.ok()) return entries.status();
      ViewTxPtr tx = Make(*entries, raw, raw.Txid, h, *hash, std::move(spends));
      built[raw.Txid] = tx;
      block.txs.push_back(std::move(tx));
    }
    std::unique_lock lock(mutex_);
    if (auto it = held_.find(h); it != held_.end()) {
      for (const ViewTxPtr& tx : it->second.txs) Unindex(tx);
      held_.erase(it);
    }
    for (const ViewTxPtr& tx : block.txs) {
      // A mined transaction leaves the mempool part now, not at the next
      // mempool reply.
      if (auto it = by_txid_.find(tx->txid);
          it != by_txid_.end() && it->second->blockhash.empty()) {
        ViewTxPtr mined = it->second;  // Unindex drops the map's reference
        mempool_.erase(mined->arrival);
        if (departed_.size() >= kMaxDeparted) departed_.clear();
        departed_[mined->txid] = mined->arrival;
        Unindex(mined);
      }
      Index(tx);
    }
    held_.emplace(h, std::move(block));
  }
  return Status::Ok();
}

void View::RecheckUnresolvable(uint64_t mirrored, const std::unordered_set<std::string>& listed) {
  if (unresolvable_height_ != mirrored) {
    // The index holds other blocks now: any of them might resolve.
    unresolvable_.clear();
    unresolvable_height_ = mirrored;
    return;
  }
  // A missing transaction may be in the view now, or listed for the first
  // time (and about to be fetched).
  auto arrived = [&](const std::string& txid) {
    return by_txid_.count(txid) != 0 ||
           (listed.count(txid) != 0 && dropped_.count(txid) == 0 && unresolvable_.count(txid) == 0);
  };
  // A failed fetch (a busy node, a dropped connection) is tried again at
  // the next poll: waiting for a block would leave a broadcast payment
  // unanswered for as long.
  std::vector<std::string> forget;
  for (const auto& [txid, why] : unresolvable_) {
    if (!why.fetched || listed.count(txid) == 0 ||
        std::any_of(why.missing.begin(), why.missing.end(), arrived))
      forget.push_back(txid);
  }
  for (const std::string& txid : forget) unresolvable_.erase(txid);
}

bool View::Remember(const std::string& txid, Unresolvable why) {
  if (unresolvable_.size() >= kMaxUnresolvable) return false;
  unresolvable_[txid] = std::move(why);
  return true;
}

Result<std::vector<View::Fetched>> View::FetchAll(const std::vector<std::string>& txids) {
  std::vector<Fetched> fetched(txids.size());
  std::vector<Status> failures(txids.size());
  std::atomic<bool> failed{false};
  CompletionCounter done;
  RunAll(fetch_pool_, txids.size(), done, [&](size_t i) {
    fetched[i].txid = txids[i];
    if (failed.load(std::memory_order_relaxed)) return;
    auto reply = node_.GetRawTransaction(txids[i]);
    if (!reply.ok()) {
      failures[i] = reply.status();
      failed = true;
      return;
    }
    auto decoded = node::DecodeRawTransaction(*reply);
    // An error object (gone from the mempool since it was listed), a reply
    // that does not decode or one for another transaction is a failed fetch.
    if (!decoded.ok() || !decoded->Error.Message.empty() || decoded->Result.Txid != txids[i])
      return;
    // The polling thread waits meanwhile: the view does not change. An input
    // that spends another new transaction is left to the polling thread.
    static const std::unordered_map<std::string, ViewTxPtr> kNoneNew;
    auto entries = collector::BuildTxEntries(0, txids[i], decoded->Result,
                                             Noting(kNoneNew, fetched[i].spends), "");
    if (entries.ok()) {
      fetched[i].entries = std::move(entries).value();
    } else {
      fetched[i].spends.clear();
    }
    fetched[i].raw = std::move(decoded->Result);
  });
  for (const Status& failure : failures) {
    if (!failure.ok()) return failure;
  }
  return fetched;
}

Status View::PollMempool(uint64_t mirrored) {
  auto listed = node_.GetRawMempool();
  if (!listed.ok()) return listed.status();
  const std::unordered_set<std::string> now(listed->begin(), listed->end());

  {
    std::unique_lock lock(mutex_);
    for (auto it = mempool_.begin(); it != mempool_.end();) {
      if (now.count(it->second->txid) != 0) {
        ++it;
        continue;
      }
      if (departed_.size() >= kMaxDeparted) departed_.clear();
      departed_[it->second->txid] = it->first;
      Unindex(it->second);
      it = mempool_.erase(it);
    }
    for (auto it = dropped_.begin(); it != dropped_.end();) {
      it = now.count(*it) != 0 ? std::next(it) : dropped_.erase(it);
    }
  }
  RecheckUnresolvable(mirrored, now);

  // The new ones, fetched side by side and taken in the node's order; a
  // transaction that spends another new one waits for it, so the list is
  // gone over until nothing more resolves.
  std::vector<std::string> fresh;
  for (const std::string& txid : *listed) {
    if (by_txid_.count(txid) != 0 || dropped_.count(txid) != 0 || unresolvable_.count(txid) != 0)
      continue;
    fresh.push_back(txid);
  }
  // Taken in a chunk at a time: a large mempool (at start, or after the
  // node was away) is never held decoded all at once, and what a chunk took
  // in stays when a later chunk's fetch fails. What waits for a transaction
  // of a later chunk is carried on to it.
  std::unordered_map<std::string, ViewTxPtr> built;
  std::vector<Fetched> pending;
  Status status = Status::Ok();
  const size_t chunk = std::max<size_t>(options_.intake_chunk, 1);
  for (size_t begin = 0; begin < fresh.size(); begin += chunk) {
    const size_t end = std::min(fresh.size(), begin + chunk);
    auto fetched = FetchAll(std::vector<std::string>(fresh.begin() + begin, fresh.begin() + end));
    if (!fetched.ok()) {
      status = fetched.status();
      break;
    }
    for (Fetched& f : *fetched) {
      if (f.raw) {
        pending.push_back(std::move(f));
      } else {
        (void)Remember(f.txid, {});
      }
    }
    std::vector<ViewTxPtr> order;
    for (bool progress = true; progress && !pending.empty();) {
      progress = false;
      std::vector<Fetched> waiting;
      for (Fetched& f : pending) {
        if (!f.entries) {
          auto entries = collector::BuildTxEntries(0, f.txid, *f.raw, Noting(built, f.spends), "");
          if (!entries.ok()) {
            f.spends.clear();
            waiting.push_back(std::move(f));
            continue;
          }
          f.entries = std::move(entries).value();
        }
        ViewTxPtr tx = Make(*f.entries, *f.raw, f.txid, 0, "", std::move(f.spends));
        built[f.txid] = tx;
        order.push_back(std::move(tx));
        progress = true;
      }
      pending = std::move(waiting);
    }
    Admit(order);
  }
  // What is left waits for outputs the view and the index do not hold.
  uint64_t unresolved = 0;
  for (Fetched& f : pending) {
    std::vector<ViewSpend> spends;
    Unresolvable why{true, {}};
    (void)collector::BuildTxEntries(0, f.txid, *f.raw, Noting(built, spends, &why.missing), "");
    if (!Remember(f.txid, std::move(why))) ++unresolved;
  }
  for (const auto& [txid, why] : unresolvable_) unresolved += why.fetched ? 1 : 0;
  std::unique_lock lock(mutex_);
  unresolved_ = unresolved;
  return status;
}

void View::Admit(const std::vector<ViewTxPtr>& order) {
  std::vector<const ViewTx*> admitted;
  std::unique_lock lock(mutex_);
  for (const ViewTxPtr& tx : order) {
    if (bytes_ + tx->bytes > options_.max_bytes) {
      dropped_.insert(tx->txid);
      continue;
    }
    mempool_.emplace(tx->arrival, tx);
    Index(tx);
    admitted.push_back(tx.get());  // `order` keeps it alive
  }
  lock.unlock();
  // Told without the lock, so that the sink may query the view.
  if (options_.events == nullptr) return;
  for (const ViewTx* tx : admitted) options_.events->TransactionAdmitted({tx->txid, tx->addresses});
}

ViewTxPtr View::Find(const std::string& txid, uint64_t mirrored_height) const {
  std::shared_lock lock(mutex_);
  auto it = by_txid_.find(txid);
  if (it == by_txid_.end()) return nullptr;
  if (!it->second->blockhash.empty() && it->second->blockheight <= mirrored_height) return nullptr;
  return it->second;
}

std::vector<std::string> View::AddressTxids(const std::string& address,
                                            uint64_t mirrored_height) const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return out;
  for (const auto& [arrival, txid] : it->second) {
    auto tx = by_txid_.find(txid);
    if (tx == by_txid_.end()) continue;
    if (!tx->second->blockhash.empty() && tx->second->blockheight <= mirrored_height) continue;
    out.push_back(txid);
  }
  return out;
}

AddressChange View::ChangeOf(const std::string& address, uint64_t height) const {
  std::shared_lock lock(mutex_);
  AddressChange change;
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return change;
  auto sat = [](double value) {
    auto s = outputs::ToSatoshis(value);
    return s.ok() ? *s : 0;
  };
  auto only = [&](const std::vector<std::string>& addresses) {
    return addresses.size() == 1 && addresses[0] == address;
  };
  std::vector<const ViewTx*> txs;
  for (const auto& [arrival, txid] : it->second) {
    auto tx = by_txid_.find(txid);
    if (tx == by_txid_.end()) continue;
    if (!tx->second->blockhash.empty() && tx->second->blockheight <= height) continue;
    txs.push_back(tx->second.get());
  }
  // A view output spent in the view has its spender among these: the
  // spender lists the address for that input.
  for (const ViewTx* tx : txs) {
    for (const ViewSpend& in : tx->spends) {
      if (!only(in.addresses)) continue;
      change.spent.insert(outputs::OutpointText(in.txid, in.n));
      if (in.bare_multisig) continue;
      change.spent_sat += sat(in.value);
      if (!in.from_view) change.spent_indexed.push_back({in.txid, in.n, sat(in.value)});
    }
  }
  for (const ViewTx* tx : txs) {
    for (const ViewOutput& out : tx->outputs) {
      if (out.bare_multisig || !only(out.addresses)) continue;
      change.received_sat += sat(out.value);
      if (change.spent.count(outputs::OutpointText(tx->txid, out.n)) == 0)
        change.unspent.push_back({tx->txid, out.n, sat(out.value)});
    }
  }
  return change;
}

Result<MempoolPage> View::Page(const std::string& after, uint64_t limit) const {
  std::shared_lock lock(mutex_);
  auto it = mempool_.begin();
  if (!after.empty()) {
    uint64_t arrival = 0;
    if (auto found = by_txid_.find(after); found != by_txid_.end()) {
      arrival = found->second->arrival;
    } else if (auto gone = departed_.find(after); gone != departed_.end()) {
      arrival = gone->second;
    } else {
      return Status::NotFound("after is not a txid of the mempool");
    }
    it = mempool_.upper_bound(arrival);
  }
  MempoolPage page;
  for (; it != mempool_.end(); ++it) {
    if (page.txids.size() == limit) {
      page.more = true;
      break;
    }
    page.txids.push_back(it->second->txid);
  }
  return page;
}

ViewStats View::Stats() const {
  std::shared_lock lock(mutex_);
  ViewStats s;
  s.mempool_transactions = mempool_.size();
  s.block_transactions = by_txid_.size() - std::min(by_txid_.size(), mempool_.size());
  s.held_blocks = held_.size();
  s.bytes = bytes_;
  s.max_bytes = options_.max_bytes;
  s.dropped = dropped_.size();
  s.unresolved = unresolved_;
  s.failed_polls = failed_polls_;
  s.error = error_;
  s.last_poll_time = last_poll_time_;
  return s;
}

}  // namespace txg::mempool
