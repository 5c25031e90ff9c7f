// What a driver tells operators about its synchronisation: a snapshot taken
// on demand by the admin listener (health and metrics). Plain values only,
// so that a reader never holds a driver's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace txg::driver {

enum class SyncState {
  kWaitingForNode,  // the node has not answered yet (or answers errors)
  kSynchronising,   // behind the node
  kInSync,          // within a block or two of the node
  kStopped,         // not synchronising any more; `reason` says why
  kAheadOfNode,     // the index holds blocks above the node's best one; `reason` says so
};

// "waiting for the node", "synchronising", "in sync", "stopped" or "ahead of
// the node".
const char* SyncStateName(SyncState state);

using WallTime = std::chrono::system_clock::time_point;

// A coin's mempool view, when it runs.
struct MempoolHealth {
  uint64_t mempool_transactions = 0;
  uint64_t block_transactions = 0;  // of the blocks above the mirrored height
  uint64_t held_blocks = 0;
  uint64_t bytes = 0;
  uint64_t max_bytes = 0;
  // Mempool transactions left out because the view is at its bound; while
  // non-zero the view is incomplete.
  uint64_t dropped = 0;
  // Mempool transactions whose inputs could not be resolved yet.
  uint64_t unresolved = 0;
  uint64_t failed_polls = 0;               // since start
  std::string error;                       // of the last poll; empty when it succeeded
  std::optional<WallTime> last_poll_time;  // of the last successful poll
};

struct SyncHealth {
  SyncState state = SyncState::kWaitingForNode;
  std::string reason;  // why it stopped or is ahead of the node; empty otherwise
  // The failure of the last pass, while no pass has completed since; empty
  // when none holds.
  std::string error;
  std::string last_error;                   // the last failed pass, kept; empty when none yet
  std::optional<WallTime> last_error_time;  // when it failed
  std::optional<WallTime> last_pass_time;   // when a pass last completed
  std::optional<uint64_t> mirrored_height;  // last mirrored block, once read
  std::optional<uint64_t> node_count;       // the node's block count, once known
  // The header time of the last mirrored block, in seconds since the epoch,
  // once read.
  std::optional<uint64_t> mirrored_block_time;
  uint64_t blocks_mirrored = 0;                   // since start
  uint64_t transactions_mirrored = 0;             // since start
  std::map<std::string, uint64_t> node_failures;  // failed node calls by method
  uint64_t reorganisations = 0;
  uint64_t blocks_undone = 0;
  std::optional<uint64_t> index_bytes;  // on disk, when known
  // The outputs index's last applied block, when the coin keeps one; at
  // most mirrored_height.
  std::optional<uint64_t> outputs_height;
  std::optional<MempoolHealth> mempool;  // when the coin's mempool view runs
};

}  // namespace txg::driver
