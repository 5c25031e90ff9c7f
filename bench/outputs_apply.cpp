// bench_outputs_apply: blocks applied to an outputs index on their own, for
// tuning its write path. Synthetic blocks of payments that spend outputs of
// recent blocks and pay addresses from a pool, as bench_synth_node's chain.
// Txids and addresses are hashes, as real ones are: keys that differ early.
//
//   bench_outputs_apply <directory> [blocks 200] [transactions per block 2000]
//
// The store is tuned as the service tunes the outputs index's (64 MiB table
// in memory, 32 MiB cache, 4 reading threads);
// WRITE_BUFFER_MIB, READ_THREADS, BLOCK_KIB and COMPRESS (0 or 1) override.
//
// Prints one JSON line: {"transactions":..,"seconds":..,"us_per_tx":..}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "outputs/outputs_index.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_outputs_apply <directory> [blocks] [transactions per block]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int blocks = argc > 2 ? std::atoi(argv[2]) : 200;
  const int per_block = argc > 3 ? std::atoi(argv[3]) : 2000;
  std::filesystem::remove_all(dir);
  txg::outputs::OutputsIndex index;
  txg::outputs::OutputsIndex::Options options;
  // The store's tuning, as the service sets it unless overridden here.
  options.store.write_buffer_bytes = size_t{64} << 20;
  options.store.block_cache_bytes = size_t{32} << 20;
  options.read_threads = 4;
  if (const char* mib = std::getenv("WRITE_BUFFER_MIB"))
    options.store.write_buffer_bytes = static_cast<size_t>(std::atoi(mib)) << 20;
  if (const char* threads = std::getenv("READ_THREADS"))
    options.read_threads = static_cast<size_t>(std::atoi(threads));
  if (const char* kib = std::getenv("BLOCK_KIB"))
    options.store.block_bytes = static_cast<size_t>(std::atoi(kib)) << 10;
  if (const char* compress = std::getenv("COMPRESS")) options.store.compress = *compress == '1';
  if (txg::Status s = index.Open(dir, options); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  std::mt19937_64 rng(1);
  std::vector<txg::outputs::TxInput> unspent;  // outpoints still unspent
  uint64_t next_tx = 0;
  // The splitmix64 finaliser, for texts that look random.
  auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  auto hash_text = [&](uint64_t n) {
    return fmt::format("{:016x}{:016x}{:016x}{:016x}", mix(n), mix(n + (1ULL << 62)),
                       mix(n + (2ULL << 62)), mix(n + (3ULL << 62)));
  };
  auto address = [&] { return "ltc1q" + hash_text(rng() % 200000).substr(0, 38); };
  double seconds = 0;
  uint64_t transactions = 0;
  for (int b = 1; b <= blocks; ++b) {
    std::vector<txg::outputs::BlockTx> txs;
    txs.push_back({hash_text(++next_tx), {}, {{0, {address()}, false, 50}}});
    for (int t = 1; t < per_block; ++t) {
      txg::outputs::BlockTx tx;
      tx.txid = hash_text(++next_tx);
      const int ins = 1 + static_cast<int>(rng() % 3), outs = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < ins && !unspent.empty(); ++i) {
        // Mostly recent outputs.
        const size_t back = std::min<size_t>(unspent.size() - 1, rng() % 20000);
        const size_t at = unspent.size() - 1 - back;
        tx.inputs.push_back({static_cast<uint32_t>(i), unspent[at].txid, unspent[at].vout});
        unspent[at] = unspent.back();
        unspent.pop_back();
      }
      for (int o = 0; o < outs; ++o)
        tx.outputs.push_back({static_cast<uint32_t>(o), {address()}, false, 0.1 * (o + 1)});
      txs.push_back(std::move(tx));
    }
    for (const auto& tx : txs)
      for (const auto& o : tx.outputs) unspent.push_back({0, tx.txid, o.n});
    const auto start = std::chrono::steady_clock::now();
    if (txg::Status s = index.ApplyBlock(b, hash_text(~uint64_t{0} - b), txs); !s.ok()) {
      std::fprintf(stderr, "block %d: %s\n", b, s.message().c_str());
      return 1;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    transactions += txs.size();
  }
  std::printf("{\"transactions\":%llu,\"seconds\":%.3f,\"us_per_tx\":%.2f}\n",
              static_cast<unsigned long long>(transactions), seconds, seconds * 1e6 / transactions);
  return 0;
}
