// What a coin's collector tells about its chain as it mirrors it: a block
// whose batch is durable in the index, and a reorganisation whose undo is
// done. Whoever listens (the subscriptions) implements the sink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace txg::driver {

// An address that a transaction of a block pays or spends from, as the
// index records it (one entry per address and transaction).
struct AddressActivity {
  std::string address;
  std::string txid;
};

struct BlockMirrored {
  uint64_t height = 0;
  std::string hash;
  std::vector<AddressActivity> activity;  // in block order
};

struct ChainUndone {
  uint64_t forkheight = 0;       // the highest block kept
  std::string hash;              // its hash; empty below every mirrored block
  std::vector<uint64_t> undone;  // the heights undone, ascending
};

// Called on the collector's thread: an implementation must return at once,
// never waiting on anything a reader of it controls.
class ChainEventSink {
 public:
  virtual ~ChainEventSink() = default;
  // After the block's write returned.
  virtual void BlockWritten(BlockMirrored block) = 0;
  // After the undo of the replaced blocks, before the new branch's blocks.
  // An undo that failed part of the way tells the blocks it undid, with the
  // highest block still stored as the fork; the next pass tells the rest.
  virtual void Reorganised(ChainUndone undone) = 0;
};

}  // namespace txg::driver
