// Decoding cost of the node replies a sync reads: one verbose block
// ("getblock" verbosity 2) and one "getrawtransaction" reply, from files
// saved off a node: TXG_BLOCK_FILE and TXG_TX_FILE. A benchmark whose file
// is not set is skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "json/json.h"
#include "node/records.h"

namespace {

// A saved reply, or why there is none: the variable is unset or its file
// cannot be read or is empty.
struct Input {
  std::string text;
  std::string error;
};

Input ReadInput(const char* env) {
  const char* path = std::getenv(env);
  if (path == nullptr || *path == '\0') return {{}, std::string("set ") + env};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in || s.str().empty())
    return {{}, std::string(env) + "=" + path + ": missing or empty file"};
  return {s.str(), {}};
}

const Input& Block() {
  static const Input input = ReadInput("TXG_BLOCK_FILE");
  return input;
}
const Input& Tx() {
  static const Input input = ReadInput("TXG_TX_FILE");
  return input;
}

// False, with the benchmark skipped, when its input is missing.
bool Ready(benchmark::State& state, const Input& input) {
  if (input.error.empty()) return true;
  state.SkipWithError(input.error.c_str());
  return false;
}

void BM_ParseBlock(benchmark::State& state) {
  if (!Ready(state, Block())) return;
  const std::string& text = Block().text;
  for (auto _ : state) benchmark::DoNotOptimize(txg::json::Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBlock)->Unit(benchmark::kMillisecond);

// The part of a verbose block read by one thread: the block's own fields,
// with each transaction object only delimited.
void BM_SplitVerboseBlock(benchmark::State& state) {
  if (!Ready(state, Block())) return;
  const std::string& text = Block().text;
  for (auto _ : state) benchmark::DoNotOptimize(txg::node::SplitVerboseBlock(text, {}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitVerboseBlock)->Unit(benchmark::kMillisecond);

// The part shared out to the parse threads: each transaction object parsed
// and decoded (here one after the other).
void BM_DecodeVerboseBlock(benchmark::State& state) {
  if (!Ready(state, Block())) return;
  auto split = txg::node::SplitVerboseBlock(Block().text, {});
  if (!split.ok()) {
    state.SkipWithError(("TXG_BLOCK_FILE is not a verbose block: " + split.error()).c_str());
    return;
  }
  for (auto _ : state) {
    for (std::string_view tx : split->txs) {
      txg::node::Rawtransactioninfo decoded;
      benchmark::DoNotOptimize(txg::node::DecodeBlockTransaction(tx, split->block, decoded));
    }
  }
}
BENCHMARK(BM_DecodeVerboseBlock)->Unit(benchmark::kMillisecond);

void BM_DecodeRawTransaction(benchmark::State& state) {
  if (!Ready(state, Tx())) return;
  std::string_view text = Tx().text;
  for (auto _ : state) benchmark::DoNotOptimize(txg::node::DecodeRawTransaction(text));
}
BENCHMARK(BM_DecodeRawTransaction)->Unit(benchmark::kMicrosecond);

void BM_ParseTransaction(benchmark::State& state) {
  if (!Ready(state, Tx())) return;
  const std::string& text = Tx().text;
  for (auto _ : state) benchmark::DoNotOptimize(txg::json::Parse(text));
}
BENCHMARK(BM_ParseTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
