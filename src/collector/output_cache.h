// The outputs of recently mirrored blocks, as an input that spends one needs
// them: its addresses and value, exactly as reading the stored transaction
// record back gives them. Most inputs spend recent outputs, and this spares
// them reading and parsing the whole record of the transaction. Bounded in
// bytes: the oldest blocks leave first.
//
// Used by the synchronisation thread and, while it waits for them, by its
// parse tasks, which only read: it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace txg::collector {

struct CachedOutput {
  uint64_t n = 0;
  std::vector<std::string> addresses;  // a missing list reads as empty
  double value = 0;
};

// A transaction's outputs in record order: the first one numbered n is the
// one an input spending n resolves to, as in the stored record.
using CachedOutputs = std::vector<CachedOutput>;
using BlockOutputs = std::unordered_map<std::string, CachedOutputs>;  // by txid

class OutputCache {
 public:
  explicit OutputCache(size_t max_bytes) : max_bytes_(max_bytes) {}

  // Adds the outputs of a block now in the index; a txid seen before takes
  // its new outputs, as its record in the index does.
  void AddBlock(BlockOutputs outputs);
  // The cached outputs of a transaction, or nullptr.
  const CachedOutputs* Find(const std::string& txid) const;
  // Forgets everything (the index lost blocks, or may have).
  void Clear();

  size_t bytes() const { return bytes_; }

  // What an entry costs, roughly: its strings and the containers' overhead.
  static size_t EntryBytes(const std::string& txid, const CachedOutputs& outputs);

 private:
  struct Entry {
    CachedOutputs outputs;
    uint64_t block = 0;  // the AddBlock that put it here
  };
  struct Block {
    uint64_t number;
    std::vector<std::string> txids;
  };

  const size_t max_bytes_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<Block> blocks_;  // oldest first
  uint64_t next_block_ = 0;
  size_t bytes_ = 0;
};

// The output numbered `n` of `outputs`, if any.
const CachedOutput* FindOutput(const CachedOutputs& outputs, uint64_t n);

}  // namespace txg::collector
