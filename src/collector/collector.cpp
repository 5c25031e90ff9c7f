#include "collector/collector.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "json/json.h"
#include "log/log.h"
#include "store/keys.h"
#include "store/records.h"

namespace txg::collector {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

double RoundTo8(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.8f", v);
  return std::strtod(buf, nullptr);
}

struct Collector::Progress {
  Clock::time_point pass_start;
  Clock::time_point last_line;
  uint64_t blocks = 0;
  uint64_t transactions = 0;
  uint64_t target = 0;  // the last height of the pass
};

Collector::Collector(node::NodeApi& node, store::IndexStore& index, Options options)
    : node_(node),
      index_(index),
      options_(options),
      fetch_mode_(options.fetch_mode),
      fetch_pool_(std::make_unique<ThreadPool>(options.fetch_concurrency == 0 ? 1 : options.fetch_concurrency)),
      parse_pool_(std::make_unique<ThreadPool>(
          options.parse_threads != 0 ? options.parse_threads
                                     : std::max(1u, std::thread::hardware_concurrency()))),
      write_pool_(std::make_unique<ThreadPool>(1)),
      progress_(std::make_unique<Progress>()) {}

// A pass always settles its write before it returns; this covers a pass cut
// short by an exception.
Collector::~Collector() { (void)SettleWrite(/*in_pass=*/false); }

Result<uint64_t> Collector::GetCoinDbBlockHeight(bool for_query) {
  const bool print_value = for_query ? options_.console.print_height_in_query : options_.console.print_stored_height;
  const bool print_height = for_query ? options_.console.print_height_in_query : true;
  auto stored = index_.GetOrEmpty(store::kHeightKey);
  uint64_t height = 0;
  if (!stored.ok()) {
    log::Print(fmt::format("{} {}", options_.console.db_get_label, stored.error()));
    return stored.status();
  }
  if (!stored->empty()) {
    if (print_value) log::Print(fmt::format("db.Get BACKUPBLOCKHEIGHT: {}", *stored));
    auto parsed = json::Parse(*stored);
    Status decoded = parsed.ok() ? json::DecodeValue(*parsed, &height) : parsed.status();
    if (!decoded.ok()) {
      log::Print(fmt::format("Unmarshal err : {}", decoded.message()));
      return decoded;
    }
  }
  if (print_height) log::Print(fmt::format("record backup block count: {}", height));
  return height;
}

// Fetches and decodes the blocks of a pass while the pass parses and writes
// them, in three stages: a thread asks for the hashes in height order, fetch
// threads ask for the blocks of those hashes, and one thread decodes the
// fetched blocks in height order. A fetch reads its replies only once they
// are among the two that may be held (the pass releases a block's replies
// when it has parsed the block); the `ahead` blocks after those are asked
// for meanwhile, and in block mode the node works on them while their
// replies wait. No new fetch starts after a failure.
class Collector::Prefetcher {
 public:
  Prefetcher(Collector& collector, uint64_t from, uint64_t to, size_t ahead)
      : collector_(collector), to_(to), ahead_(ahead), next_hash_(from), consumed_(from), released_(from - 1) {
    threads_.emplace_back([this] { HashLoop(); });
    for (size_t i = 0; i < ahead + kHeld; ++i) threads_.emplace_back([this] { FetchLoop(); });
    threads_.emplace_back([this, from] { DecodeLoop(from); });
  }

  ~Prefetcher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // The next height's block, once fetched and decoded.
  Fetched Next() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return decoded_.count(consumed_) != 0; });
    auto it = decoded_.find(consumed_);
    Fetched f = std::move(it->second);
    decoded_.erase(it);
    ++consumed_;
    cv_.notify_all();
    return f;
  }

  // The pass no longer holds the replies of height h.
  void Released(uint64_t h) {
    {
      std::lock_guard lock(mutex_);
      released_ = h;
    }
    cv_.notify_all();
  }

 private:
  // Blocks whose replies may be in memory at once.
  static constexpr uint64_t kHeld = 2;

  void HashLoop() {
    for (;;) {
      uint64_t h;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || hashes_.size() <= ahead_ + kHeld; });
        if (stopping_ || next_hash_ >= to_) break;
        h = next_hash_++;
      }
      Hashed hashed{h, Status::Error("not fetched"), {}};
      {
        log::ConsoleCapture capture(hashed.lines);
        hashed.hash = collector_.node_.WalletGetBlockHash(h);
      }
      const bool failed = !hashed.hash.ok();
      {
        std::lock_guard lock(mutex_);
        hashes_.push_back(std::move(hashed));
      }
      cv_.notify_all();
      if (failed) break;
    }
    std::lock_guard lock(mutex_);
    hashing_done_ = true;
    cv_.notify_all();
  }

  void FetchLoop() {
    for (;;) {
      uint64_t h;
      Fetched f;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] {
          return stopping_ || failed_ || (hashes_.empty() && hashing_done_) ||
                 (!hashes_.empty() && hashes_.front().height <= released_ + kHeld + ahead_);
        });
        if (stopping_ || failed_ || hashes_.empty()) return;
        h = hashes_.front().height;
        f.hash = std::move(hashes_.front().hash);
        f.hash_lines = std::move(hashes_.front().lines);
        hashes_.pop_front();
      }
      cv_.notify_all();
      if (f.hash.ok()) {
        log::ConsoleCapture capture(f.lines);
        f.block = collector_.FetchBlock(*f.hash, [this, h] { AwaitTurnToRead(h); });
      }
      Deliver(fetched_, h, std::move(f));
    }
  }

  void DecodeLoop(uint64_t h) {
    for (;; ++h) {
      Fetched f;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || fetched_.count(h) != 0; });
        if (stopping_) return;
        auto it = fetched_.find(h);
        f = std::move(it->second);
        fetched_.erase(it);
      }
      if (f.block.ok()) {
        log::ConsoleCapture capture(f.lines);
        Status decoded = collector_.DecodeReplies(*f.block);
        if (!decoded.ok()) f.block = decoded;
      }
      const bool failed = !f.hash.ok() || !f.block.ok();
      Deliver(decoded_, h, std::move(f));
      if (failed) return;
    }
  }

  void Deliver(std::map<uint64_t, Fetched>& stage, uint64_t h, Fetched f) {
    {
      std::lock_guard lock(mutex_);
      if (!f.hash.ok() || !f.block.ok()) failed_ = true;
      stage.emplace(h, std::move(f));
    }
    cv_.notify_all();
  }

  // Returns when the replies of height h may be held, or the pass is ending.
  void AwaitTurnToRead(uint64_t h) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_ || failed_ || h <= released_ + kHeld; });
  }

  Collector& collector_;
  const uint64_t to_;
  const size_t ahead_;
  std::mutex mutex_;
  std::condition_variable cv_;
  struct Hashed {
    uint64_t height;
    Result<std::string> hash;
    log::HeldLines lines;  // of the look-up, shown in the block's turn
  };
  // All guarded by mutex_:
  uint64_t next_hash_;  // the next height whose hash is asked for
  uint64_t consumed_;   // the next height the pass takes
  uint64_t released_;   // the last height whose replies the pass released
  std::deque<Hashed> hashes_;            // asked, not yet fetched
  std::map<uint64_t, Fetched> fetched_;  // fetched, not yet decoded
  std::map<uint64_t, Fetched> decoded_;  // decoded, not yet taken
  bool hashing_done_ = false;
  bool failed_ = false;  // a height failed: the pass stops there
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Status Collector::backupblockinfo() {
  auto recorded = GetCoinDbBlockHeight(false);
  if (!recorded.ok()) return recorded.status();
  auto count = node_.WalleGetBlockCount();
  if (!count.ok()) return count.status();
  log::Print(fmt::format("current  block count: {}", *count));

  progress_->pass_start = progress_->last_line = Clock::now();
  progress_->blocks = progress_->transactions = 0;
  progress_->target = *count - 1;

  // Block h is parsed while block h - 1 is written, and later blocks are
  // fetched meanwhile; the console lines of each block are held back and
  // shown in the order of its steps, after those of the block before.
  Prefetcher prefetcher(*this, *recorded + 1, *count, std::max<size_t>(1, options_.blocks_ahead));
  for (uint64_t h = *recorded + 1; h < *count; ++h) {
    Fetched current = prefetcher.Next();
    const bool parsed = current.hash.ok() && current.block.ok();
    log::HeldLines parse_lines;
    Result<PreparedBlock> prepared = Status::Error("not parsed");
    {
      log::ConsoleCapture capture(parse_lines);
      prepared = parsed ? PrepareBlock(*current.block)
                 : current.hash.ok() ? Result<PreparedBlock>(current.block.status())
                                     : Result<PreparedBlock>(current.hash.status());
    }
    const size_t tx_count = parsed ? current.block->txids.size() : 0;
    const uint64_t tasks_counted = txid_count_cache_.Get();
    if (parsed) *current.block = FetchedBlock{};  // its replies are parsed
    prefetcher.Released(h);
    Status previous = SettleWrite(/*in_pass=*/true);
    if (!previous.ok()) return previous;
    log::WriteConsole(current.hash_lines);
    if (!current.hash.ok()) {
      log::Print(fmt::format("WalletGetBlockHash err: {}", current.hash.error()));
      return current.hash.status();
    }
    LOG("DEBUG", "Blockheigt:{} Hash:{}", h, *current.hash);
    log::WriteConsole(current.lines);
    log::WriteConsole(parse_lines);
    if (!prepared.ok()) {
      if (parsed) LogTaskCount(tasks_counted, tx_count);
      log::Print(fmt::format("WalletParseBlockInfo err: {}", prepared.error()));
      return prepared.status();
    }
    prepared->tasks_counted = tasks_counted;
    writing_ = std::make_unique<PreparedBlock>(std::move(prepared).value());
    auto promise = std::make_shared<std::promise<Status>>();
    written_ = promise->get_future();
    write_pool_->Post([promise, batch = &*writing_->batch] { promise->set_value(batch->Write()); });
  }
  return SettleWrite(/*in_pass=*/true);
}

Status Collector::SettleWrite(bool in_pass) {
  if (!writing_) return Status::Ok();
  Status s = written_.get();
  std::unique_ptr<PreparedBlock> block = std::move(writing_);
  if (!in_pass) return s;
  if (!s.ok()) {
    LogTaskCount(block->tasks_counted, block->tx_count);
    log::Print(fmt::format("WalletParseBlockInfo err: {}", s.message()));
    return s;
  }
  PrintWritten(*block);
  LogTaskCount(block->tasks_counted, block->tx_count);
  progress_->transactions += block->tx_count;
  LOG("DEBUG", "Parse Blockheight:{} Info success,write in db!", block->height);
  LogProgress(block->height, progress_->target, block->height == progress_->target);
  return s;
}

// The block's tasks have ended: the counter's value and the tasks started.
void Collector::LogTaskCount(uint64_t counted, size_t started) {
  LOG("DEBUG", "TxidCount:{} txidcount:{}", counted, started);
}

void Collector::PrintWritten(const PreparedBlock& block) {
  if (!options_.console.log_input_address_count) return;
  std::vector<std::string> lines;
  lines.reserve(block.input_address_counts.size());
  for (const auto& [txid, count] : block.input_address_counts) {
    lines.push_back(fmt::format("WalletParseRawTransaction: end vinaddrcount: {},txid:{}", count, txid));
  }
  log::ConsoleLines("DEBUG", __FILE__, __LINE__, lines);
}

void Collector::LogProgress(uint64_t height, uint64_t target, bool last) {
  Progress& p = *progress_;
  ++p.blocks;
  auto now = Clock::now();
  if (now - p.last_line < std::chrono::seconds(10) || last) return;
  p.last_line = now;
  double seconds = std::chrono::duration<double>(now - p.pass_start).count();
  double blocks_per_second = seconds > 0 ? static_cast<double>(p.blocks) / seconds : 0;
  double tx_per_second = seconds > 0 ? static_cast<double>(p.transactions) / seconds : 0;
  double left = blocks_per_second > 0 ? static_cast<double>(target - height) / blocks_per_second : 0;
  LOG("DEBUG", "sync progress: height {} of {}, {:.1f} blocks/s, {:.0f} tx/s, about {:.0f}s left", height, target,
      blocks_per_second, tx_per_second, left);
}

Status Collector::FetchTransactions(FetchedBlock& fetched) {
  const std::vector<std::string>& txids = fetched.txids;
  fetched.replies.assign(txids.size(), std::string());
  std::vector<Status> failures(txids.size());
  std::vector<log::HeldLines> lines(txids.size());
  std::atomic<bool> failed{false};
  CompletionCounter done;
  RunAll(*fetch_pool_, txids.size(), done, [&](size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    log::ConsoleCapture capture(lines[i]);
    auto reply = node_.GetRawTransaction(txids[i]);
    if (reply.ok()) {
      fetched.replies[i] = std::move(reply).value();
    } else {
      failures[i] = reply.status();
      failed = true;
    }
  });
  // The calls run side by side, but the block is told as fetched in block
  // order up to its first failure: later calls are not shown.
  for (size_t i = 0; i < txids.size(); ++i) {
    log::WriteConsole(lines[i]);
    if (!failures[i].ok()) return failures[i];
  }
  return Status::Ok();
}

Status Collector::SplitVerbose(FetchedBlock& fetched) {
  auto split = node::SplitVerboseBlock(fetched.verbose_reply, node_.shape());
  if (!split.ok()) {
    log::Print(fmt::format("Unmarshal err : {}", split.error()));
    return split.status();
  }
  if (split->Error.Message.empty() && split->tx_objects) {
    fetched.block = std::move(split->block);
    fetched.split = std::move(split).value();
    return Status::Ok();
  }
  FetchMode expected = FetchMode::kBlock;
  if (fetch_mode_.compare_exchange_strong(expected, FetchMode::kTransaction)) {
    log::Print(fmt::format("getblock with verbosity 2 is not served by the node ({}): fetching transactions one "
                           "by one from now on",
                           split->Error.Message.empty() ? "transactions are not objects" : split->Error.Message));
  }
  auto refetched = FetchBlock(fetched.hash);
  if (!refetched.ok()) return refetched.status();
  fetched = std::move(refetched).value();
  return Status::Ok();
}

Result<Collector::FetchedBlock> Collector::FetchBlock(const std::string& blockhash,
                                                      const std::function<void()>& before_read) {
  if (blockhash.empty()) {
    log::Print("input para err:");
    return Status::Error("input para err");
  }
  FetchedBlock fetched;
  fetched.hash = blockhash;
  if (fetch_mode_ == FetchMode::kBlock) {
    auto reply = node_.GetBlockVerbose(blockhash, before_read);
    if (!reply.ok()) return reply.status();
    fetched.verbose_reply = std::move(reply).value();
    return fetched;
  }
  auto reply = node_.GetBlock(blockhash);
  if (!reply.ok()) return reply.status();
  if (before_read) before_read();
  fetched.block = std::move(reply->Result);
  if (fetched.block.Tx) {
    for (const std::string& txid : *fetched.block.Tx) {
      if (!txid.empty()) fetched.txids.push_back(txid);
    }
  }
  Status s = FetchTransactions(fetched);
  if (!s.ok()) return s;
  if (options_.console.log_fetch_done) LOG("DEBUG", "GetRawTransaction ok");
  return fetched;
}

Status Collector::DecodeReplies(FetchedBlock& fetched) {
  if (!fetched.verbose_reply.empty()) {
    Status split = SplitVerbose(fetched);
    if (!split.ok()) return split;
  }
  const bool verbose = !fetched.verbose_reply.empty();
  const size_t count = verbose ? fetched.split.txs.size() : fetched.txids.size();
  std::vector<RawEntry> entries(count);
  CompletionCounter done;
  RunAll(*parse_pool_, count, done, [&](size_t i) {
    RawEntry& entry = entries[i];
    if (verbose) {
      entry.reply.emplace();
      Status s = node::DecodeBlockTransaction(fetched.split.txs[i], fetched.block, entry.reply->Result);
      if (!s.ok()) {
        entry.reply.reset();
        entry.decode_error = s.message();
      }
      return;
    }
    auto decoded = node::DecodeRawTransaction(std::string_view(fetched.replies[i]));
    if (decoded.ok()) {
      entry.reply = std::move(decoded).value();
    } else {
      entry.decode_error = decoded.error();
    }
  });
  fetched.replies.clear();
  fetched.split = {};
  fetched.verbose_reply = std::string();
  if (verbose) {
    // A transaction object that does not decode fails the block, as a block
    // reply that does not decode does.
    for (const RawEntry& entry : entries) {
      if (!entry.reply) {
        log::Print(fmt::format("Unmarshal err : {}", entry.decode_error));
        return Status::Error(entry.decode_error);
      }
    }
    // The block's txid list is that of its transaction objects.
    fetched.block.Tx.emplace();
    for (size_t i = 0; i < count; ++i) {
      const std::string& txid = entries[i].reply->Result.Txid;
      fetched.block.Tx->push_back(txid);
      if (!txid.empty()) fetched.txids.push_back(txid);
    }
  }
  fetched.raw.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string& txid = verbose ? fetched.block.Tx->at(i) : fetched.txids[i];
    if (!txid.empty()) fetched.raw[txid] = std::move(entries[i]);
  }
  return Status::Ok();
}

Result<Collector::PreparedBlock> Collector::PrepareBlock(FetchedBlock& fetched) {
  const std::unordered_map<std::string, RawEntry>& raw = fetched.raw;
  const node::BlockInfo& block = fetched.block;
  const std::vector<std::string>& txids = fetched.txids;

  // Every transaction is parsed in parallel; the block is recorded only when
  // all of them were.
  std::vector<Result<TxEntries>> parsed(txids.size(), Status::Error("not parsed"));
  std::vector<log::HeldLines> lines(txids.size());
  trans_rawinfos_ = &raw;
  RunAll(*parse_pool_, txids.size(), txid_count_cache_, [&](size_t i) {
    log::ConsoleCapture capture(lines[i]);
    parsed[i] = ParseRawTransaction(block.Height, txids[i]);
  });
  trans_rawinfos_ = nullptr;
  for (const log::HeldLines& held : lines) log::WriteConsole(held);  // in block order
  for (size_t i = 0; i < txids.size(); ++i) {
    if (!parsed[i].ok()) {
      return Status::Error(fmt::format("WalletParseRawTransaction txid:{} err:{}", txids[i], parsed[i].error()));
    }
  }

  const store::BlockRecord record{block.Difficulty, block.Hash,  block.Height,       block.Merkleroot,
                                  block.Nextblockhash, block.Nonce, block.Previousblockhash, block.Size,
                                  block.Time,          txids.size(), block.Tx,            block.Version};
  auto encoded = record.Encode();
  if (!encoded.ok()) {
    log::Print(fmt::format("Marshal err : {}", encoded.error()));
    return encoded.status();
  }

  PreparedBlock out;
  out.height = block.Height;
  out.tx_count = txids.size();
  out.batch.emplace(index_.NewBatch());
  out.records.reserve(parsed.size());
  for (size_t i = 0; i < parsed.size(); ++i) {
    TxEntries& tx = *parsed[i];
    for (const std::string& key : tx.address_keys) out.batch->Set(key, tx.key);
    out.batch->Set(tx.key, tx.value);
    if (options_.console.log_input_address_count) out.input_address_counts.emplace_back(txids[i], tx.input_address_count);
    out.records.insert_or_assign(std::move(tx.key), std::move(tx.value));
  }
  std::string key = store::BlockKey(block.Height);
  out.batch->Set(key, *encoded);
  out.batch->Set(store::kHeightKey, key);
  return out;
}

Result<std::string> Collector::TransactionRecord(const std::string& txid) const {
  std::string key = store::TxKey(txid);
  if (writing_) {
    auto it = writing_->records.find(key);
    if (it != writing_->records.end()) return it->second;
  }
  return index_.GetOrEmpty(key);
}

Result<const node::Rawtransactioninfo*> Collector::CurrentBlockTransaction(const std::string& txid,
                                                                           bool print_missing) const {
  const RawEntry* found = nullptr;
  if (trans_rawinfos_ != nullptr) {
    auto it = trans_rawinfos_->find(txid);
    if (it != trans_rawinfos_->end()) found = &it->second;
  }
  if (found == nullptr) {
    if (print_missing) log::Print(fmt::format("TransRawinfos is null txid: {}", txid));
    return Status::Error("TransRawinfos is null");
  }
  const RawEntry& entry = *found;
  if (!entry.reply) {
    log::Print(fmt::format("Unmarshal111 err : {}", entry.decode_error));
    return Status::Error(entry.decode_error);
  }
  if (!entry.reply->Error.Message.empty()) return Status::Error(entry.reply->Error.Message);
  return &entry.reply->Result;
}

Result<AddressInfo> Collector::GetTransactionVoutFromTransRawinfos(uint64_t voutindex, const std::string& txid) {
  auto tx = CurrentBlockTransaction(txid, /*print_missing=*/false);
  if (!tx.ok()) return tx.status();
  for (const node::Voutinfo& out : (*tx)->Vout) {
    if (out.N == voutindex) return AddressInfo{out.ScriptPubKey.Addresses, out.ScriptPubKey.Asm, out.Value};
  }
  return Status::Error("not find in TransRawinfos");
}

Result<AddressInfo> Collector::GetTransactionVoutFromIndex(uint64_t voutindex, const std::string& txid) {
  if (txid.empty()) {
    log::Print("input para err:");
    return Status::Error("input para err");
  }
  auto stored = TransactionRecord(txid);
  if (!stored.ok()) {
    log::Print(fmt::format("GettxInfo err txid : {}", txid));
    return stored.status();
  }
  auto spent = store::ReadSpentOutput(*stored, voutindex);
  if (!spent.ok()) {
    if (!spent.IsNotFound()) log::Print(fmt::format("NewJson err : {}", spent.error()));
    return spent.status();
  }
  return AddressInfo{std::move(spent->addresses), std::move(spent->asm_text), spent->value};
}

Result<TxEntries> Collector::ParseRawTransaction(uint64_t blockheight, const std::string& txid) {
  if (txid.empty()) {
    log::Print("input para err:");
    return Status::Error("input para err");
  }
  auto raw = CurrentBlockTransaction(txid, /*print_missing=*/true);
  if (!raw.ok()) return raw.status();
  const node::Rawtransactioninfo& tx = **raw;

  TxEntries out;
  out.key = store::TxKey(txid);
  auto add_addresses = [&](const std::optional<std::vector<std::string>>& addresses) {
    if (!addresses) return;
    for (const std::string& address : *addresses) out.address_keys.push_back(store::AddressKey(address, txid));
  };

  store::TransactionRecord record;
  record.blockheight = blockheight;
  record.confirmations = tx.Confirmations;
  record.size = tx.Size;
  record.time = tx.Time;
  record.txid = txid;
  record.vin.reserve(tx.Vin.size());
  double input_total = 0;
  size_t addrcount = 0;
  for (const node::Vininfo& in : tx.Vin) {
    if (in.Txid.empty()) {
      store::InputEntry& coinbase = record.vin.emplace_back();
      coinbase.is_coinbase = true;
      coinbase.coinbase = in.Coinbase;
      input_total = 0;
      continue;
    }
    auto spent = GetTransactionVoutFromTransRawinfos(in.Vout, in.Txid);
    if (!spent.ok()) spent = GetTransactionVoutFromIndex(in.Vout, in.Txid);
    if (!spent.ok()) {
      log::Print(fmt::format("{} {} {}", options_.console.vout_not_found_line, txid, in.Txid));
      return spent.status();
    }
    input_total += spent->Value;
    add_addresses(spent->Address);
    if (spent->Address) addrcount += spent->Address->size();
    store::InputEntry& spending = record.vin.emplace_back();
    spending.addresses = std::move(spent->Address);
    spending.asm_text = in.ScriptSig.Asm;
    spending.value = spent->Value;
  }

  record.vout.reserve(tx.Vout.size());
  double output_total = 0;
  for (const node::Voutinfo& o : tx.Vout) {
    record.vout.push_back({o.ScriptPubKey.Addresses, o.ScriptPubKey.Asm, o.N, o.Value});
    output_total += o.Value;
    add_addresses(o.ScriptPubKey.Addresses);
  }

  record.inputvalue = RoundTo8(input_total);
  record.outputvalue = RoundTo8(output_total);
  record.feevalue = record.inputvalue > record.outputvalue ? RoundTo8(record.inputvalue - record.outputvalue) : 0;
  auto encoded = record.Encode();
  if (!encoded.ok()) {
    log::Print(fmt::format("Marshal err : {}", encoded.error()));
    return encoded.status();
  }
  out.value = std::move(encoded).value();
  out.input_address_count = addrcount;
  return out;
}

}  // namespace txg::collector
