#include "query/node_calls.h"

#include <algorithm>
#include <optional>

namespace txg::query {

struct NodeCalls::Flight {
  std::optional<Result<uint64_t>> result;  // set once the call is done
};

NodeCalls::NodeCalls(node::NodeApi& node, size_t limit)
    : node_(node), limit_(std::max<size_t>(1, limit)) {}

template <class F>
auto NodeCalls::Bounded(F&& call) {
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return in_flight_ < limit_; });
    ++in_flight_;
  }
  auto result = call();
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  cv_.notify_all();
  return result;
}

Result<uint64_t> NodeCalls::BlockCount() {
  std::unique_lock lock(mutex_);
  if (!next_count_) next_count_ = std::make_shared<Flight>();
  std::shared_ptr<Flight> mine = next_count_;
  for (;;) {
    if (mine->result) return *mine->result;
    // The first asker to find no count call in flight makes the call for
    // everyone who asked since the last one started.
    if (!counting_ && in_flight_ < limit_) break;
    cv_.wait(lock);
  }
  counting_ = mine;
  next_count_ = nullptr;
  ++in_flight_;
  lock.unlock();
  Result<uint64_t> count = node_.WalleGetBlockCount();
  lock.lock();
  --in_flight_;
  mine->result = std::move(count);
  counting_ = nullptr;
  lock.unlock();
  cv_.notify_all();
  return *mine->result;
}

Result<uint64_t> NodeCalls::BlockHeight(const std::string& hash) {
  return Bounded([&] { return node_.WalletGetBlockHeight(hash); });
}

}  // namespace txg::query
