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

Collector::Collector(node::NodeApi& node, store::IndexStore& index, Options options)
    : node_(node),
      index_(index),
      options_(std::move(options)),
      parse_pool_(std::make_unique<ThreadPool>(
          options_.parse_threads != 0 ? options_.parse_threads
                                      : std::max(1u, std::thread::hardware_concurrency()),
          "txg-parse")),
      reclaim_pool_(std::make_unique<ThreadPool>(1, "txg-reclaim")),
      write_pool_(std::make_unique<ThreadPool>(1, "txg-write")),
      output_cache_(options_.output_cache_bytes),
      fetcher_(node, options_.fetch_mode, options_.fetch_concurrency, *parse_pool_,
               options_.console.log_fetch_done && !options_.quiet),
      builder_(index, *parse_pool_, output_cache_, options_.console,
               options_.console.log_input_address_count && !options_.quiet,
               /*gather_activity=*/options_.events != nullptr),
      follower_(node, index, output_cache_, options_.max_reorg_depth, options_.outputs),
      prefetcher_(
          std::make_unique<Prefetcher>(fetcher_, std::max<size_t>(1, options_.blocks_ahead))),
      progress_(std::make_unique<Progress>()) {
  if (options_.outputs != nullptr) {
    health_.outputs_height = options_.outputs->tip().height;
    outputs_commit_pool_ = std::make_unique<ThreadPool>(1, "txg-outs-commit");
    outputs_pool_ = std::make_unique<ThreadPool>(1, "txg-outs-prep");
    outputs_totals_pool_ = std::make_unique<ThreadPool>(1, "txg-outs-totals");
    outputs_read_pool_ = std::make_unique<ThreadPool>(1, "txg-outs-read");
    outputs_take_pool_ = std::make_unique<ThreadPool>(1, "txg-outs-take");
  }
}

// A pass always settles its write before it returns; this covers a pass cut
// short by an exception.
Collector::~Collector() {
  Stop();
  for (PendingWrite& pending : pending_) pending.outcome.wait();
  pending_.clear();
  WaitOutputs();
}

template <class T>
void Collector::Reclaim(T garbage) {
  reclaim_pool_->Post([held = std::make_shared<T>(std::move(garbage))] {});
}
// The outputs threads hand over the transactions of the blocks they prepared.
template void Collector::Reclaim(std::vector<outputs::BlockTx>);
// And a block's replies, once its transactions are taken from them.
template void Collector::Reclaim(FetchedBlock);
template void Collector::Reclaim(std::vector<decltype(FetchedBlock::raw)::node_type>);

void Collector::Start(std::function<bool()> ready, std::chrono::seconds interval) {
  if (thread_.joinable()) return;
  stop_requested_ = false;
  thread_ = std::thread([this, ready = std::move(ready), interval] {
    NameThisThread("txg-sync");
    Run(ready, interval);
  });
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
    (void)backupblockinfo();  // its outcome is in the health
    if (halted_) return;
    if (stop_requested_ || (interval.count() > 0 && !Pause(interval))) break;
  }
  std::lock_guard lock(health_mutex_);
  if (health_.reason.empty() || health_.state == driver::SyncState::kAheadOfNode)
    health_.reason = "the service is stopping";
  health_.state = driver::SyncState::kStopped;
}

void Collector::NoteStoredBlockTime(uint64_t height) {
  if (block_time_height_ == height) return;
  std::optional<uint64_t> time;
  if (auto stored = index_.GetOrEmpty(store::BlockKey(height)); stored.ok() && !stored->empty()) {
    if (auto block = store::BlockRecord::Decode(*stored); block.ok()) time = block->time;
  }
  block_time_height_ = height;
  std::lock_guard lock(health_mutex_);
  health_.mirrored_block_time = time;
}

Status Collector::backupblockinfo() {
  Status pass = Pass();
  if (!pass.ok()) {
    NoteFailure(pass);
  } else {
    std::lock_guard lock(health_mutex_);
    health_.error.clear();
    health_.last_pass_time = std::chrono::system_clock::now();
  }
  return pass;
}

// A pass cut short by a stop, or one after the synchronisation was stopped,
// is no failure of the node or the index.
void Collector::NoteFailure(const Status& failure) {
  if (stop_requested_ || halted_) return;
  std::lock_guard lock(health_mutex_);
  health_.error = health_.last_error = failure.message();
  health_.last_error_time = std::chrono::system_clock::now();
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
Status Collector::Pass() {
  // The outputs index is not written by a pass's other steps while its
  // thread applies a block, and a pass leaves it applied.
  WaitOutputs();
  struct OutputsSettled {
    Collector& c;
    ~OutputsSettled() { c.WaitOutputs(); }
  } outputs_settled{*this};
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
  Result<ChainFollower::Tip> tip =
      *count >= *recorded ? FollowNodeChain(*recorded) : follower_.Stored(*recorded);
  if (!tip.ok()) return tip.status();
  const uint64_t mirrored = tip->height;
  NoteStoredBlockTime(mirrored);
  if (options_.outputs != nullptr) SettleOutputs(mirrored);
  {
    std::lock_guard lock(health_mutex_);
    health_.node_count = *count;
    health_.mirrored_height = mirrored;
    if (mirrored > *count) {
      // The node's chain is shorter than the index (a node restarted on
      // another chain, or one that lost blocks): nothing is mirrored or
      // undone until it is back above the index.
      health_.state = driver::SyncState::kAheadOfNode;
      health_.reason = fmt::format("the index stands at height {}, above the node's block count {}",
                                   mirrored, *count);
    } else {
      health_.state =
          mirrored + 1 < *count ? driver::SyncState::kSynchronising : driver::SyncState::kInSync;
      health_.reason.clear();
    }
  }

  progress_->pass_start = progress_->last_line = Clock::now();
  progress_->blocks = progress_->transactions = 0;
  progress_->target = *count - 1;
  write_failed_ = false;

  // Block h is parsed while the blocks before it are written, and later
  // blocks are fetched meanwhile; the console lines of each block are held
  // in its lines and shown in the order of its steps, after those of the
  // block before.
  const uint64_t from = mirrored + 1;
  // Each block must lead on from the one below it: a node that changes
  // branch during the pass fails the pass there, and the next one undoes.
  std::string below = tip->hash;
  if (from < *count) prefetcher_->Begin(from, *count);
  struct EndPass {
    Prefetcher& p;
    ~EndPass() { p.End(); }
  } end_pass{*prefetcher_};
  std::vector<const BlockOutputs*> writing;
  for (uint64_t h = from; h < *count && !stop_requested_; ++h) {
    Status ended = CollectWrites(kMaxPendingWrites);
    if (!ended.ok()) return ended;
    PrefetchOutcome current = prefetcher_->Next();
    if (stop_requested_) break;
    const bool parsed = current.hash.ok() && current.block.ok();
    const bool follows =
        !parsed || below.empty() || text::EqualFold(current.block->block.Previousblockhash, below);
    writing.clear();
    for (const PendingWrite& pending : pending_) writing.push_back(&pending.block->outputs);
    Result<PreparedBlock> prepared =
        !follows            ? Result<PreparedBlock>(Status::Error(fmt::format(
                                  "block {} at height {} follows {}, not the mirrored block {}: the node "
                                             "changed branch",
                                  *current.hash, h, current.block->block.Previousblockhash, below)))
        : parsed            ? builder_.Build(*current.block, writing, current.lines)
        : current.hash.ok() ? Result<PreparedBlock>(current.block.status())
                            : Result<PreparedBlock>(current.hash.status());
    // The block below the pass's first one names it as its next block (after
    // a reorganisation it named the block replaced).
    if (prepared.ok() && h == from) {
      Status linked = follower_.Relink(*tip, *current.hash, *prepared->batch);
      if (!linked.ok()) prepared = linked;
    }
    if (prepared.ok()) Reclaim(std::move(prepared->spent_entries));
    if (parsed) below = *current.hash;
    const size_t tx_count = parsed ? current.block->txids.size() : 0;
    const uint64_t tasks_counted = builder_.TasksCounted();
    // The block's replies are parsed: the outputs index takes its
    // transactions from them, then they are freed.
    if (prepared.ok() && options_.outputs != nullptr) {
      prepared->hash = current.block->block.Hash;
      TakeOutputsTxs(std::move(*current.block), *prepared);
    } else if (parsed) {
      Reclaim(std::move(*current.block));
    }
    prefetcher_->Released(h);
    if (!current.hash.ok() || !prepared.ok()) {
      // The lines of the blocks before come first.
      Status previous = CollectWrites(0);
      if (!previous.ok()) return previous;
    }
    if (!current.hash.ok()) {
      current.lines.Show();
      log::Print(fmt::format("WalletGetBlockHash err: {}", current.hash.error()));
      return current.hash.status();
    }
    current.lines.Head([&] {
      if (!options_.quiet) LOG("DEBUG", "Blockheigt:{} Hash:{}", h, *current.hash);
    });
    if (!prepared.ok()) {
      current.lines.Show();
      if (parsed) LogTaskCount(tasks_counted, tx_count);
      log::Print(fmt::format("WalletParseBlockInfo err: {}", prepared.error()));
      return prepared.status();
    }
    prepared->tasks_counted = tasks_counted;
    Status previous = CollectWrites(kMaxPendingWrites - 1);
    if (!previous.ok()) return previous;
    auto block = std::make_unique<PreparedBlock>(std::move(prepared).value());
    auto lines = std::make_shared<BlockLines>(std::move(current.lines));
    auto outcome = std::make_shared<std::promise<WriteOutcome>>();
    write_pool_->Post([this, outcome, lines, written = block.get()] {
      outcome->set_value(WriteBlock(*written, *lines));
    });
    pending_.push_back({std::move(block), outcome->get_future()});
  }
  return CollectWrites(0);
}

Result<ChainFollower::Tip> Collector::FollowNodeChain(uint64_t recorded) {
  auto followed = follower_.Follow(recorded);
  if (!followed.ok()) return followed.status();
  std::lock_guard lock(health_mutex_);
  if (!followed->too_deep.empty()) {
    halted_ = true;
    health_.state = driver::SyncState::kStopped;
    health_.reason = followed->too_deep;
    return Status::Error(std::move(followed->too_deep));
  }
  if (followed->undone != 0) {
    // A reorganisation counts once its undo is done; blocks undone before
    // a failure count, and are told, at once.
    if (followed->failed.ok()) ++health_.reorganisations;
    health_.blocks_undone += followed->undone;
    health_.mirrored_height = followed->tip.height;
    if (options_.events != nullptr) {
      driver::ChainUndone undone{followed->tip.height, followed->tip.hash, {}};
      for (uint64_t h = 1; h <= followed->undone; ++h)
        undone.undone.push_back(undone.forkheight + h);
      options_.events->Reorganised(std::move(undone));
    }
  }
  if (!followed->failed.ok()) return std::move(followed->failed);
  return std::move(followed->tip);
}

Collector::WriteOutcome Collector::WriteBlock(PreparedBlock& block, BlockLines& lines) {
  // After a failure or a stop, nothing of the block is shown.
  if (write_failed_ || stop_requested_) return {};
  lines.Show();
  Status s = block.batch->Write();
  if (!s.ok()) {
    write_failed_ = true;
    LogTaskCount(block.tasks_counted, block.tx_count);
    log::Print(fmt::format("WalletParseBlockInfo err: {}", s.message()));
    return {false, std::move(s)};
  }
  PrintWritten(block);
  LogTaskCount(block.tasks_counted, block.tx_count);
  progress_->transactions += block.tx_count;
  if (!options_.quiet) LOG("DEBUG", "Parse Blockheight:{} Info success,write in db!", block.height);
  LogProgress(block.height, progress_->target, block.height == progress_->target);
  return {true, Status::Ok()};
}

Status Collector::CollectWrites(size_t left) {
  Status failure = Status::Ok();
  while (!pending_.empty()) {
    PendingWrite& oldest = pending_.front();
    if (failure.ok() && pending_.size() <= left &&
        oldest.outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      break;
    WriteOutcome outcome = oldest.outcome.get();
    std::unique_ptr<PreparedBlock> block = std::move(oldest.block);
    pending_.pop_front();
    if (!outcome.status.ok() && failure.ok()) failure = std::move(outcome.status);
    if (outcome.written) NoteWritten(*block);
    block->batch.reset();
    Reclaim(std::move(block));
  }
  return failure;
}

void Collector::NoteWritten(PreparedBlock& block) {
  // The outputs index takes the hash over; the event keeps a copy.
  std::string hash = options_.events != nullptr ? block.hash : std::string();
  if (options_.outputs != nullptr) PostOutputs(block);
  output_cache_.AddBlock(std::move(block.outputs));
  {
    std::lock_guard lock(health_mutex_);
    health_.mirrored_height = block.height;
    health_.mirrored_block_time = block.time;
    block_time_height_ = block.height;
    ++health_.blocks_mirrored;
    health_.transactions_mirrored += block.tx_count;
    if (health_.node_count && block.height + 1 >= *health_.node_count)
      health_.state = driver::SyncState::kInSync;
  }
  if (options_.events != nullptr)
    options_.events->BlockWritten({block.height, std::move(hash), std::move(block.activity)});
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
