/*
 * Moves each height of a pass through three shared containers: the hash thread fills hashes_, the
 * fetch threads turn its entries into fetched_, and the decode thread turns those into decoded_,
 * from which Next takes them in height order. One mutex guards them all, and one condition
 * variable wakes every waiter, as each waits for something different. The fetcher's calls run
 * outside the lock. A caller uses Begin, then Next and Released for the heights, then End.
 */
#include "collector/prefetcher.h"

#include <utility>

#include "core/thread_pool.h"

namespace txg::collector {

Prefetcher::Prefetcher(BlockFetcher& fetcher, size_t ahead) : fetcher_(fetcher), ahead_(ahead) {
  threads_.emplace_back([this] {
    NameThisThread("txg-hash");
    HashLoop();
  });
  // One fetch thread for each block that may be held or asked for ahead: with ahead 3 that is
  // five, so two can read while three wait in AwaitTurnToRead.
  for (size_t i = 0; i < ahead + kHeld; ++i) {
    threads_.emplace_back([this] {
      NameThisThread("txg-fetch");
      FetchLoop();
    });
  }
  threads_.emplace_back([this] {
    NameThisThread("txg-decode");
    DecodeLoop();
  });
}

Prefetcher::~Prefetcher() {
  End();
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Prefetcher::Begin(uint64_t from, uint64_t to) {
  End();
  {
    std::lock_guard lock(mutex_);
    ++pass_;
    open_ = true;
    from_ = from;
    to_ = to;
    next_hash_ = consumed_ = from;
    // Counts the heights below the pass as released, which opens the window: from 100 gives 99, so
    // 100 and 101 may be read and, with ahead 3, heights up to 104 asked for.
    released_ = from - 1;
    hashes_.clear();
    fetched_.clear();
    decoded_.clear();
    hashing_done_ = failed_ = stopping_ = false;
  }
  cv_.notify_all();
}

PrefetchOutcome Prefetcher::Next() {
  std::unique_lock lock(mutex_);
  // A block already decoded is still handed over after an interrupt. Released(h) must be called
  // before waiting here for h + 2, whose replies are held back until then.
  cv_.wait(lock, [this] { return stopping_ || decoded_.count(consumed_) != 0; });
  auto it = decoded_.find(consumed_);
  if (it == decoded_.end()) {
    PrefetchOutcome interrupted;
    interrupted.hash = Status::Error("interrupted");
    return interrupted;
  }
  PrefetchOutcome f = std::move(it->second);
  decoded_.erase(it);
  ++consumed_;
  cv_.notify_all();
  return f;
}

void Prefetcher::Released(uint64_t h) {
  {
    std::lock_guard lock(mutex_);
    released_ = h;
  }
  cv_.notify_all();
}

void Prefetcher::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void Prefetcher::End() {
  std::unique_lock lock(mutex_);
  if (!open_) return;
  stopping_ = true;
  open_ = false;
  cv_.notify_all();
  // The wait gives up the lock, so threads can reach LeavePass; open_ is already false, so none
  // can join the pass meanwhile.
  cv_.wait(lock, [this] { return working_ == 0; });
  hashes_.clear();
  fetched_.clear();
  decoded_.clear();
}

bool Prefetcher::AwaitPass(uint64_t& seen) {
  std::unique_lock lock(mutex_);
  // The pass number keeps a thread that has finished its share from entering the same open pass
  // again.
  cv_.wait(lock, [&] { return shutdown_ || (open_ && pass_ != seen); });
  if (shutdown_) return false;
  seen = pass_;
  ++working_;
  return true;
}

void Prefetcher::LeavePass() {
  {
    std::lock_guard lock(mutex_);
    --working_;
  }
  cv_.notify_all();
}

void Prefetcher::HashLoop() {
  for (uint64_t seen = 0; AwaitPass(seen); LeavePass()) {
    for (;;) {
      uint64_t h;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || hashes_.size() <= ahead_ + kHeld; });
        if (stopping_ || next_hash_ >= to_) break;
        h = next_hash_++;
      }
      Hashed hashed{h, Status::Error("not fetched"), {}};
      hashed.hash = fetcher_.Hash(h, hashed.lines);
      const bool failed = !hashed.hash.ok();
      {
        std::lock_guard lock(mutex_);
        // A failed hash is queued too, so that it reaches Next at its own height, after the blocks
        // below it.
        hashes_.push_back(std::move(hashed));
      }
      cv_.notify_all();
      if (failed) break;
    }
    std::lock_guard lock(mutex_);
    hashing_done_ = true;
    cv_.notify_all();
  }
}

void Prefetcher::FetchLoop() {
  for (uint64_t seen = 0; AwaitPass(seen); LeavePass()) {
    for (;;) {
      uint64_t h;
      PrefetchOutcome f;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] {
          return stopping_ || failed_ || (hashes_.empty() && hashing_done_) ||
                 (!hashes_.empty() && hashes_.front().height <= released_ + kHeld + ahead_);
        });
        // Heights leave the queue in order, so those below a failed one are already with a thread
        // and still get delivered, which leaves the decode thread no gap.
        if (stopping_ || failed_ || hashes_.empty()) break;
        h = hashes_.front().height;
        f.hash = std::move(hashes_.front().hash);
        f.lines = std::move(hashes_.front().lines);
        hashes_.pop_front();
      }
      cv_.notify_all();
      if (f.hash.ok())
        f.block = fetcher_.Fetch(h, *f.hash, f.lines, [this, h] { AwaitTurnToRead(h); });
      Deliver(fetched_, h, std::move(f));
    }
  }
}

void Prefetcher::DecodeLoop() {
  for (uint64_t seen = 0; AwaitPass(seen); LeavePass()) {
    uint64_t h;
    {
      std::lock_guard lock(mutex_);
      h = from_;
    }
    for (;; ++h) {
      PrefetchOutcome f;
      {
        std::unique_lock lock(mutex_);
        // Nothing here compares h with to_: after the last height the thread waits until End or
        // Interrupt sets stopping_.
        cv_.wait(lock, [&] { return stopping_ || fetched_.count(h) != 0; });
        if (stopping_) break;
        auto it = fetched_.find(h);
        f = std::move(it->second);
        fetched_.erase(it);
      }
      if (f.block.ok()) {
        auto decoded = fetcher_.Decode(*f.block, f.lines);
        if (decoded.ok() && *decoded == BlockFetcher::Decoded::kFetchAgain) {
          // The fetcher has dropped to transaction mode: the block is
          // fetched again so, here, in its turn.
          f.block = fetcher_.Fetch(h, *f.hash, f.lines);
          decoded = f.block.ok() ? fetcher_.Decode(*f.block, f.lines)
                                 : Result<BlockFetcher::Decoded>(f.block.status());
        }
        if (!decoded.ok()) f.block = decoded.status();
      }
      const bool failed = !f.hash.ok() || !f.block.ok();
      Deliver(decoded_, h, std::move(f));
      if (failed) break;
    }
  }
}

void Prefetcher::Deliver(std::map<uint64_t, PrefetchOutcome>& stage, uint64_t h,
                         PrefetchOutcome f) {
  {
    std::lock_guard lock(mutex_);
    if (!f.hash.ok() || !f.block.ok()) failed_ = true;
    stage.emplace(h, std::move(f));
  }
  cv_.notify_all();
}

void Prefetcher::AwaitTurnToRead(uint64_t h) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return stopping_ || failed_ || h <= released_ + kHeld; });
}

}  // namespace txg::collector
