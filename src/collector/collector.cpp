#include "collector/collector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "collector/prefetcher.h"
#include "core/text.h"
#include "json/json.h"
#include "log/log.h"
#include "store/keys.h"
#include "store/records.h"

namespace txg::collector {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct Collector::Progress {
  Clock::time_point pass_start;
  Clock::time_point last_line;
  uint64_t blocks = 0;
  uint64_t transactions = 0;
  uint64_t target = 0;  // the last height of the pass
};

Collector::Collector(node::NodeApi& node, store::IndexStore& index, const Options& options)
    : node_(node),
      index_(index),
      options_(options),
      fetch_mode_(options.fetch_mode),
      fetch_pool_(std::make_unique<ThreadPool>(
          options.fetch_concurrency == 0 ? 1 : options.fetch_concurrency)),
      parse_pool_(std::make_unique<ThreadPool>(
          options.parse_threads != 0 ? options.parse_threads
                                     : std::max(1u, std::thread::hardware_concurrency()))),
      write_pool_(std::make_unique<ThreadPool>(1)),
      output_cache_(options.output_cache_bytes),
      progress_(std::make_unique<Progress>()) {
  Prefetcher::Steps steps;
  steps.hash = [this](uint64_t h) { return node_.WalletGetBlockHash(h); };
  steps.fetch = [this](uint64_t h, const std::string& hash,
                       const std::function<void()>& before_read) {
    return FetchBlock(h, hash, before_read);
  };
  steps.decode = [this](FetchedBlock& block) { return DecodeReplies(block); };
  prefetcher_ =
      std::make_unique<Prefetcher>(std::move(steps), std::max<size_t>(1, options_.blocks_ahead));
}

// A pass always settles its write before it returns; this covers a pass cut
// short by an exception.
Collector::~Collector() {
  Stop();
  (void)SettleWrite(/*in_pass=*/false);
}

void Collector::Start(std::function<bool()> ready, std::chrono::seconds interval) {
  if (thread_.joinable()) return;
  stop_requested_ = false;
  thread_ = std::thread([this, ready = std::move(ready), interval] { Run(ready, interval); });
}

void Collector::Stop() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

void Collector::RequestStop() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  prefetcher_->Interrupt();
}

bool Collector::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stop_requested_.load(); });
}

void Collector::Run(const std::function<bool()>& ready, std::chrono::seconds interval) {
  while (!stop_requested_ && !ready()) {
    if (!Pause(std::chrono::seconds(1))) break;
  }
  while (!stop_requested_ && !halted_) {
    Status pass = backupblockinfo();
    if (!pass.ok()) NoteFailure(pass);
    if (halted_) return;
    if (stop_requested_ || (interval.count() > 0 && !Pause(interval))) break;
  }
  std::lock_guard lock(health_mutex_);
  health_.state = driver::SyncState::kStopped;
  if (health_.reason.empty()) health_.reason = "the service is stopping";
}

void Collector::NoteFailure(const Status& failure) {
  if (stop_requested_ || halted_) return;
  std::lock_guard lock(health_mutex_);
  health_.last_error = failure.message();
}

driver::SyncHealth Collector::Health() const {
  std::lock_guard lock(health_mutex_);
  return health_;
}

Result<uint64_t> Collector::GetCoinDbBlockHeight() {
  auto record = store::ReadHeightRecord(index_);
  if (!record.ok()) {
    log::Print(fmt::format("{} {}", options_.console.db_get_label, record.error()));
    return record.status();
  }
  if (!record->stored.empty() && options_.console.print_stored_height && !options_.quiet)
    log::Print(fmt::format("db.Get BACKUPBLOCKHEIGHT: {}", record->stored));
  if (!record->height.ok()) {
    log::Print(fmt::format("Unmarshal err : {}", record->height.error()));
    return record->height.status();
  }
  if (!options_.quiet) log::Print(fmt::format("record backup block count: {}", *record->height));
  return record->height;
}

// Fetches and decodes the blocks of a pass while the pass parses and writes
// them, in three stages: a thread asks for the hashes in height order, fetch
// threads ask for the blocks of those hashes, and one thread decodes the
// fetched blocks in height order. A fetch reads its replies only once they
// are among the two that may be held (the pass releases a block's replies
// when it has parsed the block); the `ahead` blocks after those are asked
// for meanwhile, and in block mode the node works on them while their
// replies wait. No new fetch starts after a failure.
Status Collector::backupblockinfo() {
  // A failed write may have left a torn tail in the index's log, which the
  // next open drops: reopen first, so that the pass goes on from what a
  // restart would see, as queries then do.
  if (index_.needs_reopen()) {
    Status reopened = index_.Reopen();
    if (!reopened.ok()) {
      LOG("ERROR", "reopening the index after a failed write: {}", reopened.message());
      return reopened;
    }
    LOG("INFO", "index reopened after a failed write");
  }
  auto recorded = GetCoinDbBlockHeight();
  if (!recorded.ok()) return recorded.status();
  auto count = node_.WalleGetBlockCount();
  if (!count.ok()) {
    std::lock_guard lock(health_mutex_);
    health_.state = driver::SyncState::kWaitingForNode;
    return count.status();
  }
  if (!options_.quiet) log::Print(fmt::format("current  block count: {}", *count));
  if (halted_) return Status::Error("the synchronisation is stopped");
  // The block at the recorded height must still be the node's: after a
  // reorganisation the pass mirrors the node's branch from the fork on.
  Result<MirroredTip> tip = MirroredTip{*recorded, std::string()};
  if (*count >= *recorded) {
    tip = FollowNodeChain(*recorded);
  } else if (auto hash = StoredHash(*recorded); hash.ok()) {
    tip->hash = std::move(*hash);
  } else {
    tip = hash.status();
  }
  if (!tip.ok()) return tip.status();
  const uint64_t mirrored = tip->height;
  {
    std::lock_guard lock(health_mutex_);
    health_.node_count = *count;
    health_.mirrored_height = mirrored;
    health_.state =
        mirrored + 1 < *count ? driver::SyncState::kSynchronising : driver::SyncState::kInSync;
  }

  progress_->pass_start = progress_->last_line = Clock::now();
  progress_->blocks = progress_->transactions = 0;
  progress_->target = *count - 1;

  // Block h is parsed while block h - 1 is written, and later blocks are
  // fetched meanwhile; the console lines of each block are held back and
  // shown in the order of its steps, after those of the block before.
  const uint64_t from = mirrored + 1;
  // Each block must lead on from the one below it: a node that changes
  // branch during the pass fails the pass there, and the next one undoes.
  std::string below = std::move(tip->hash);
  if (from < *count) prefetcher_->Begin(from, *count);
  struct EndPass {
    Prefetcher& p;
    ~EndPass() { p.End(); }
  } end_pass{*prefetcher_};
  for (uint64_t h = from; h < *count && !stop_requested_; ++h) {
    Fetched current = prefetcher_->Next();
    if (stop_requested_) break;
    const bool parsed = current.hash.ok() && current.block.ok();
    const bool follows =
        !parsed || below.empty() || text::EqualFold(current.block->block.Previousblockhash, below);
    log::HeldLines parse_lines;
    Result<PreparedBlock> prepared = Status::Error("not parsed");
    {
      log::ConsoleCapture capture(parse_lines);
      prepared = !follows            ? Result<PreparedBlock>(Status::Error(fmt::format(
                                           "block {} at height {} follows {}, not the mirrored block {}: the "
                                                      "node changed branch",
                                           *current.hash, h, current.block->block.Previousblockhash, below)))
                 : parsed            ? PrepareBlock(*current.block)
                 : current.hash.ok() ? Result<PreparedBlock>(current.block.status())
                                     : Result<PreparedBlock>(current.hash.status());
    }
    if (parsed) below = *current.hash;
    const size_t tx_count = parsed ? current.block->txids.size() : 0;
    const uint64_t tasks_counted = txid_count_cache_.Get();
    if (parsed) *current.block = FetchedBlock{};  // its replies are parsed
    prefetcher_->Released(h);
    Status previous = SettleWrite(/*in_pass=*/true);
    if (!previous.ok()) return previous;
    log::WriteConsole(current.hash_lines);
    if (!current.hash.ok()) {
      log::Print(fmt::format("WalletGetBlockHash err: {}", current.hash.error()));
      return current.hash.status();
    }
    if (!options_.quiet) LOG("DEBUG", "Blockheigt:{} Hash:{}", h, *current.hash);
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
  output_cache_.AddBlock(std::move(block->outputs));
  PrintWritten(*block);
  LogTaskCount(block->tasks_counted, block->tx_count);
  progress_->transactions += block->tx_count;
  {
    std::lock_guard lock(health_mutex_);
    health_.mirrored_height = block->height;
    ++health_.blocks_mirrored;
    health_.transactions_mirrored += block->tx_count;
    if (health_.node_count && block->height + 1 >= *health_.node_count)
      health_.state = driver::SyncState::kInSync;
  }
  if (!options_.quiet)
    LOG("DEBUG", "Parse Blockheight:{} Info success,write in db!", block->height);
  LogProgress(block->height, progress_->target, block->height == progress_->target);
  return s;
}

// The block's tasks have ended: the counter's value and the tasks started.
void Collector::LogTaskCount(uint64_t counted, size_t started) {
  if (!options_.quiet) LOG("DEBUG", "TxidCount:{} txidcount:{}", counted, started);
}

void Collector::PrintWritten(const PreparedBlock& block) {
  if (!options_.console.log_input_address_count || options_.quiet) return;
  std::vector<std::string> lines;
  lines.reserve(block.input_address_counts.size());
  for (const auto& [txid, count] : block.input_address_counts) {
    lines.push_back(
        fmt::format("WalletParseRawTransaction: end vinaddrcount: {},txid:{}", count, txid));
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
  double left =
      blocks_per_second > 0 ? static_cast<double>(target - height) / blocks_per_second : 0;
  LOG("DEBUG", "sync progress: height {} of {}, {:.1f} blocks/s, {:.0f} tx/s, about {:.0f}s left",
      height, target, blocks_per_second, tx_per_second, left);
}

}  // namespace txg::collector
