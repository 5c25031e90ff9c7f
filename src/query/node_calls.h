// The node calls of one coin's queries. Their number in flight has a bound
// of its own, so that a flood of queries never takes the node's share that
// the synchronisation needs; and concurrent block-height requests share one
// "getblockcount" call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"
#include "node/node.h"

namespace txg::query {

class NodeCalls {
 public:
  // At most `limit` calls in flight (at least one).
  NodeCalls(node::NodeApi& node, size_t limit);

  // The node's block count as of a moment during this call: a request joins
  // the call that starts after it arrived, which every request that arrives
  // while another call is in flight then shares.
  Result<uint64_t> BlockCount();
  // The height of the block with `hash`.
  Result<uint64_t> BlockHeight(const std::string& hash);

 private:
  struct Flight;
  // Waits for a place among the calls in flight, then runs `call`.
  template <class F>
  auto Bounded(F&& call);

  node::NodeApi& node_;
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t in_flight_ = 0;                // guarded by mutex_
  std::shared_ptr<Flight> counting_;    // the count call in flight; guarded
  std::shared_ptr<Flight> next_count_;  // the one its later askers share; guarded
};

}  // namespace txg::query
