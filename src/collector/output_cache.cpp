#include "collector/output_cache.h"

#include <utility>

namespace txg::collector {

size_t OutputCache::EntryBytes(const std::string& txid, const CachedOutputs& outputs) {
  size_t bytes = 96 + txid.size();  // the map node and the key
  for (const CachedOutput& out : outputs) {
    bytes += sizeof(CachedOutput);
    for (const std::string& a : out.addresses) bytes += sizeof(std::string) + a.size();
  }
  return bytes;
}

// The outputs are moved out of the block's list, which is taken by value.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void OutputCache::AddBlock(BlockOutputs outputs) {
  if (max_bytes_ == 0) return;
  Block block{next_block_++, {}};
  block.txids.reserve(outputs.size());
  for (auto& [txid, outs] : outputs) {
    const size_t cost = EntryBytes(txid, outs);
    auto [it, inserted] = entries_.try_emplace(txid);
    if (!inserted) bytes_ -= EntryBytes(txid, it->second.outputs);
    it->second.outputs = std::move(outs);
    it->second.block = block.number;
    bytes_ += cost;
    block.txids.push_back(txid);
  }
  blocks_.push_back(std::move(block));
  while (bytes_ > max_bytes_ && !blocks_.empty()) {
    Block& oldest = blocks_.front();
    for (const std::string& txid : oldest.txids) {
      auto it = entries_.find(txid);
      // A later block may have taken the txid over; its entry stays.
      if (it == entries_.end() || it->second.block != oldest.number) continue;
      bytes_ -= EntryBytes(txid, it->second.outputs);
      entries_.erase(it);
    }
    blocks_.pop_front();
  }
}

const CachedOutputs* OutputCache::Find(const std::string& txid) const {
  auto it = entries_.find(txid);
  return it == entries_.end() ? nullptr : &it->second.outputs;
}

void OutputCache::Clear() {
  entries_.clear();
  blocks_.clear();
  bytes_ = 0;
}

const CachedOutput* FindOutput(const CachedOutputs& outputs, uint64_t n) {
  for (const CachedOutput& out : outputs) {
    if (out.n == n) return &out;
  }
  return nullptr;
}

}  // namespace txg::collector
