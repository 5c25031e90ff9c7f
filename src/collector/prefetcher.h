// Fetches and decodes the blocks of a pass while the pass parses and writes
// them, in three stages: a thread asks for the hashes in height order, fetch
// threads ask for the blocks of those hashes, and one thread decodes the
// fetched blocks in height order. A fetch reads its replies only once they
// are among the two that may be held (the pass releases a block's replies
// when it has parsed the block); the `ahead` blocks after those are asked
// for meanwhile, and in block mode the node works on them while their
// replies wait. No new fetch starts after a failure.
//
// The threads live as long as the prefetcher and wait, idle, between passes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/fetched.h"

namespace txg::collector {

class Prefetcher {
 public:
  // The three steps, run on the prefetcher's threads.
  struct Steps {
    std::function<Result<std::string>(uint64_t height)> hash;
    // Fetches a block's replies; they are read only once `before_read`
    // returns.
    std::function<Result<FetchedBlock>(uint64_t height, const std::string& hash,
                                       const std::function<void()>& before_read)>
        fetch;
    std::function<Status(FetchedBlock&)> decode;
  };

  Prefetcher(Steps steps, size_t ahead);
  ~Prefetcher();  // ends a pass still open, then joins the threads
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Opens a pass over the heights [from, to).
  void Begin(uint64_t from, uint64_t to);
  // The next height's block, once fetched and decoded; an "interrupted"
  // failure once Interrupt was called.
  Fetched Next();
  // The pass no longer holds the replies of height h.
  void Released(uint64_t h);
  // Makes Next return at once and the threads leave the pass's work.
  void Interrupt();
  // Closes the pass: returns once no thread works on it any more.
  void End();

 private:
  // Blocks whose replies may be in memory at once.
  static constexpr uint64_t kHeld = 2;

  // Waits for a pass not yet run by this thread; false when shutting down.
  bool AwaitPass(uint64_t& seen);
  void LeavePass();
  void HashLoop();
  void FetchLoop();
  void DecodeLoop();
  void Deliver(std::map<uint64_t, Fetched>& stage, uint64_t h, Fetched f);
  // Returns when the replies of height h may be held, or the pass is ending.
  void AwaitTurnToRead(uint64_t h);

  const Steps steps_;
  const size_t ahead_;
  std::mutex mutex_;
  std::condition_variable cv_;
  struct Hashed {
    uint64_t height;
    Result<std::string> hash;
    log::HeldLines lines;  // of the look-up, shown in the block's turn
  };
  // All guarded by mutex_:
  uint64_t pass_ = 0;   // the number of the current (or last) pass
  bool open_ = false;   // a pass is open
  size_t working_ = 0;  // threads working on the open pass
  bool shutdown_ = false;
  uint64_t from_ = 0, to_ = 0;
  uint64_t next_hash_ = 0;               // the next height whose hash is asked for
  uint64_t consumed_ = 0;                // the next height the pass takes
  uint64_t released_ = 0;                // the last height whose replies the pass released
  std::deque<Hashed> hashes_;            // asked, not yet fetched
  std::map<uint64_t, Fetched> fetched_;  // fetched, not yet decoded
  std::map<uint64_t, Fetched> decoded_;  // decoded, not yet taken
  bool hashing_done_ = false;
  bool failed_ = false;    // a height failed: the pass stops there
  bool stopping_ = false;  // the pass is being closed or interrupted
  std::vector<std::thread> threads_;
};

}  // namespace txg::collector
