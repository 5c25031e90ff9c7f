// reply_bench: the processor time of an outputs route's reply in the
// service's own process, without the HTTP path: an outputs index of one
// address holding `range` unspent outputs (100: the hoarding address of
// bench/outputs), read and written as the utxo and balance routes do.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "json/json.h"
#include "outputs/outputs_index.h"
#include "query/outputs_queries.h"

namespace {

using txg::outputs::BlockTx;
using txg::outputs::TxOutput;

std::string Txid(uint64_t block, uint64_t n) {
  return fmt::format("{:016x}{:048x}", block * 7919 + n, block * 104729 + n * 31);
}

struct Fixture {
  explicit Fixture(int outputs) {
    dir = std::filesystem::temp_directory_path() /
          fmt::format("reply_bench_{}_{}", ::getpid(), outputs);
    std::filesystem::remove_all(dir);
    if (!index.Open(dir.string(), {}).ok()) std::abort();
    // One output to the address per block, beside others' outputs.
    for (int h = 1; h <= outputs; ++h) {
      std::vector<BlockTx> txs;
      for (int t = 0; t < 20; ++t) {
        const std::string address = t == 7 ? "hoard" : fmt::format("other{}", t);
        txs.push_back(
            BlockTx{Txid(h, t), {}, {TxOutput{0, {address}, false, 0.12345678 * (t + 1)}}});
      }
      if (!index.ApplyBlock(h, Txid(h, 99), txs).ok()) std::abort();
    }
  }
  ~Fixture() {
    queries.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  txg::outputs::OutputsIndex index;
  std::unique_ptr<txg::query::OutputsQueries> queries =
      std::make_unique<txg::query::OutputsQueries>("LTC", &index);
};

void BM_Utxo(benchmark::State& state) {
  static Fixture fixture(static_cast<int>(state.range(0)));
  const txg::json::Value request = *txg::json::Parse(R"({"address":"hoard"})");
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = fixture.queries->QueryUtxo(request);
    if (!reply.ok()) state.SkipWithError("no reply");
    bytes = reply->size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Utxo)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_Balance(benchmark::State& state) {
  static Fixture fixture(static_cast<int>(state.range(0)));
  const txg::json::Value request = *txg::json::Parse(R"({"address":"hoard"})");
  for (auto _ : state) {
    auto reply = fixture.queries->QueryBalance(request);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_Balance)->Arg(101)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
