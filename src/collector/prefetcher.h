// Fetches and decodes the blocks of a pass while the pass parses and writes
// them, in the block fetcher's three steps: a thread asks for the hashes in
// height order, fetch threads ask for the blocks of those hashes, and one
// thread decodes the fetched blocks in height order. A fetch reads its replies only once they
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/block_lines.h"
#include "collector/fetch.h"
#include "collector/fetched.h"
#include "core/result.h"

namespace txg::collector {

// A block of a pass as the prefetcher hands it over: its hash and its
// fetched and decoded replies, or the failure of the step that stopped it,
// with the console lines of those steps, held until the pass reaches it.
struct PrefetchOutcome {
  Result<std::string> hash = Status::Error("not fetched");
  Result<FetchedBlock> block = Status::Error("not fetched");
  BlockLines lines;
};

class Prefetcher {
 public:
  // Runs the steps of `fetcher`.
  Prefetcher(BlockFetcher& fetcher, size_t ahead);
  ~Prefetcher();  // ends a pass still open, then joins the threads
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Opens a pass over the heights [from, to).
  void Begin(uint64_t from, uint64_t to);
  // The next height's block, once fetched and decoded; an "interrupted"
  // failure once Interrupt was called.
  PrefetchOutcome Next();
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
  void Deliver(std::map<uint64_t, PrefetchOutcome>& stage, uint64_t h, PrefetchOutcome f);
  // Returns when the replies of height h may be held, or the pass is ending.
  void AwaitTurnToRead(uint64_t h);

  BlockFetcher& fetcher_;
  const size_t ahead_;
  std::mutex mutex_;
  std::condition_variable cv_;
  struct Hashed {
    uint64_t height;
    Result<std::string> hash;
    BlockLines lines;  // from the look-up on
  };
  // All guarded by mutex_:
  uint64_t pass_ = 0;   // the number of the current (or last) pass
  bool open_ = false;   // a pass is open
  size_t working_ = 0;  // threads working on the open pass
  bool shutdown_ = false;
  uint64_t from_ = 0, to_ = 0;
  uint64_t next_hash_ = 0;                       // the next height whose hash is asked for
  uint64_t consumed_ = 0;                        // the next height the pass takes
  uint64_t released_ = 0;                        // the last height whose replies the pass released
  std::deque<Hashed> hashes_;                    // asked, not yet fetched
  std::map<uint64_t, PrefetchOutcome> fetched_;  // fetched, not yet decoded
  std::map<uint64_t, PrefetchOutcome> decoded_;  // decoded, not yet taken
  bool hashing_done_ = false;
  bool failed_ = false;    // a height failed: the pass stops there
  bool stopping_ = false;  // the pass is being closed or interrupted
  std::vector<std::thread> threads_;
};

}  // namespace txg::collector
