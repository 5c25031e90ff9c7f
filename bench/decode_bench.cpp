// Decoding cost of the node replies a sync reads: one verbose block
// ("getblock" verbosity 2) and one "getrawtransaction" reply, from files
// saved off a node: TXG_BLOCK_FILE and TXG_TX_FILE.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "json/json.h"
#include "node/records.h"

namespace {

std::string ReadFile(const char* env) {
  const char* path = std::getenv(env);
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string& Block() {
  static const std::string text = ReadFile("TXG_BLOCK_FILE");
  return text;
}
const std::string& Tx() {
  static const std::string text = ReadFile("TXG_TX_FILE");
  return text;
}

void BM_ParseBlock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(txg::json::Parse(Block()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block().size()));
}
BENCHMARK(BM_ParseBlock)->Unit(benchmark::kMillisecond);

// The part of a verbose block read by one thread: the block's own fields,
// with each transaction object only delimited.
void BM_SplitVerboseBlock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(txg::node::SplitVerboseBlock(Block(), {}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block().size()));
}
BENCHMARK(BM_SplitVerboseBlock)->Unit(benchmark::kMillisecond);

// The part shared out to the parse threads: each transaction object parsed
// and decoded (here one after the other).
void BM_DecodeVerboseBlock(benchmark::State& state) {
  auto split = txg::node::SplitVerboseBlock(Block(), {});
  for (auto _ : state) {
    for (std::string_view tx : split->txs) {
      txg::node::Rawtransactioninfo decoded;
      benchmark::DoNotOptimize(txg::node::DecodeBlockTransaction(tx, split->block, decoded));
    }
  }
}
BENCHMARK(BM_DecodeVerboseBlock)->Unit(benchmark::kMillisecond);

void BM_DecodeRawTransaction(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(txg::node::DecodeRawTransaction(std::string_view(Tx())));
}
BENCHMARK(BM_DecodeRawTransaction)->Unit(benchmark::kMicrosecond);

void BM_ParseTransaction(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(txg::json::Parse(Tx()));
}
BENCHMARK(BM_ParseTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
