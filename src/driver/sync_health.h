// What a driver tells operators about its synchronisation: a snapshot taken
// on demand by the admin listener (health and metrics). Plain values only,
// so that a reader never holds a driver's lock.
#pragma once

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
};

// "waiting for the node", "synchronising", "in sync" or "stopped".
const char* SyncStateName(SyncState state);

struct SyncHealth {
  SyncState state = SyncState::kWaitingForNode;
  std::string reason;                       // why it stopped; empty otherwise
  std::string last_error;                   // the last failed pass or node call; empty when none
  std::optional<uint64_t> mirrored_height;  // last mirrored block, once read
  std::optional<uint64_t> node_count;       // the node's block count, once known
  uint64_t blocks_mirrored = 0;             // since start
  uint64_t transactions_mirrored = 0;       // since start
  std::map<std::string, uint64_t> node_failures;  // failed node calls by method
  uint64_t reorganisations = 0;
  uint64_t blocks_undone = 0;
  std::optional<uint64_t> index_bytes;  // on disk, when known
};

}  // namespace txg::driver
