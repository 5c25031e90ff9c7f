// A deterministic synthetic chain for the scale benchmarks: N transactions
// in blocks of about `block_size` (coinbases included), rendered as the JSON
// results a regtest litecoind gives for "getblock" (verbosity 1 and 2) and
// "getrawtransaction" verbose.
//
// Everything but the spending graph is derived from a transaction's position
// with a seeded hash. The spending graph (which outputs each payment spends)
// and each transaction's output total are computed once, in chain order, so
// that every input spends an existing, unspent output and a transaction's
// outputs never exceed its inputs: 21 bytes per transaction. A chain is a
// prefix of every longer chain of the same seed and block size.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace txg::bench {

struct ChainParams {
  uint64_t transactions = 1000;  // in the heights 1..mirrored_tip
  uint64_t block_size = 2000;    // average transactions per block
  uint64_t seed = 1;
  // Every hoard_every-th transaction (a payment) pays its first output to
  // one address whose outputs are never spent: an address with many unspent
  // outputs (about transactions / hoard_every). 0: none, and the chain is
  // the one of the other parameters alone.
  uint64_t hoard_every = 0;
};

// What the benchmark asks about: facts of the chain, not node replies.
struct ChainSample {
  std::string txid;           // a payment in the middle of the first million
  std::string address;        // an address paid repeatedly in one stretch
  uint64_t small_block = 0;   // a height whose block has block_size / 4 + 1 transactions
  uint64_t large_block = 0;   // a full-size block near it
  std::string hoard_address;  // the hoarding address; empty without one
};

class SynthChain {
 public:
  explicit SynthChain(const ChainParams& params);

  // Heights 0 (genesis) to tip(); the transactions of heights 1..tip() - 1
  // are the N of the parameters (a service mirrors up to count - 1), the
  // genesis and the tip hold only a coinbase.
  uint64_t tip() const { return blocks_ - 1; }
  uint64_t TxCount(uint64_t height) const { return start_[height + 1] - start_[height]; }
  uint64_t FirstTx(uint64_t height) const { return start_[height]; }
  uint64_t total_transactions() const { return start_.back(); }

  std::string BlockHash(uint64_t height) const;
  std::string Txid(uint64_t tx) const;
  // Upper or lower case; nullopt when no block or transaction has it.
  std::optional<uint64_t> HeightOfHash(std::string_view hash) const;
  std::optional<uint64_t> TxOfTxid(std::string_view txid) const;

  // The "result" member of the node's replies, appended to `out`.
  void AppendBlock(uint64_t height, bool verbose_transactions, std::string& out) const;
  void AppendTransaction(uint64_t tx, std::string& out) const;  // "getrawtransaction" verbose
  void AppendRawHex(uint64_t tx, std::string& out) const;       // its "hex", quoted
  static void AppendWalletInfo(std::string& out);

  ChainSample Sample() const;

 private:
  struct Sizes {
    uint64_t size = 0, base = 0;  // serialised bytes, and without the witness
  };
  // Renders one transaction object; with `block_fields` the members that
  // "getrawtransaction" adds after "hex". Returns its sizes.
  Sizes RenderTransaction(uint64_t tx, bool block_fields, std::string& out) const;
  std::string HashText(uint64_t index, uint64_t key, uint64_t tag) const;
  uint64_t HeightOf(uint64_t tx) const;
  bool IsCoinbase(uint64_t tx) const { return start_[HeightOf(tx)] == tx; }
  unsigned ValueOutputs(uint64_t tx) const;
  unsigned ValueOutputs(uint64_t tx, bool coinbase) const;
  uint64_t Hash(uint64_t tag, uint64_t a, uint64_t b = 0) const;
  uint64_t OutputValue(uint64_t tx, unsigned n) const;
  uint64_t AddressId(uint64_t tx, unsigned n) const;
  bool Hoarded(uint64_t tx, unsigned n) const;  // paid to the hoarding address
  void Build();

  ChainParams params_;
  uint64_t blocks_ = 0;
  std::vector<uint64_t> start_;   // first transaction of each height, and the end
  std::vector<uint64_t> total_;   // each transaction's output total, in satoshis
  std::vector<uint32_t> inputs_;  // three spent-output slots per transaction (tx * 3 + n); 0: none
  // Serialised size << 32 | size without witness, per block, once known (0 before).
  mutable std::vector<std::atomic<uint64_t>> block_sizes_;
};

}  // namespace txg::bench
