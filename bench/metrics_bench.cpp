// Cost of the operators' metrics: one request counted by the front end's
// observer (prometheus-cpp's counter family and histogram) next to a
// hand-written counter table under one mutex, and one whole /metrics scrape
// of three coins and a populated traffic registry.
#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "admin/admin.h"
#include "admin/traffic.h"

namespace {

// Route labels fed to both counters and to the scrape. The request benchmarks wrap their index
// with a literal 7, the length of this list, so a change in its size must be made in those loops
// too.
constexpr std::string_view kRoutes[] = {"/v1/txdepot/transid",
                                        "/v1/txdepot/blockid",
                                        "/v1/txdepot/address",
                                        "/v1/txdepot/blockinfo",
                                        "/v1/txdepot/blockheight",
                                        "/v1/txdepot/transinfo",
                                        "other"};

// The registry is a function-local static, built once and never freed, so the threads of a run
// contend for the same one and its counts carry over from run to run. Starting at the thread's
// index puts four threads on routes 0, 1, 2 and 3 at first rather than all on the same label.
void BM_TrafficRequestDone(benchmark::State& state) {
  static txg::admin::Traffic* traffic = new txg::admin::Traffic({"BTC", "BCC", "LTC"});
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    traffic->RequestDone(kRoutes[i++ % 7], "LTC", 0, 0.002);
  }
}
BENCHMARK(BM_TrafficRequestDone)->Threads(1)->Threads(4);

// What writing the format by hand would keep: a map of counters and bucket
// arrays under one lock.
struct HandTraffic {
  std::mutex mu;
  std::map<std::tuple<std::string, std::string, int>, uint64_t, std::less<>> requests;
  std::map<std::string, std::array<uint64_t, 16>, std::less<>> buckets;
  void RequestDone(std::string_view route, std::string_view coin, int errcode, double seconds) {
    const auto& bounds = txg::admin::LatencyBuckets();
    // Finds the first bound not below the latency, so a value equal to a bound falls in that
    // bound's bucket. A value above them all ends at bounds.size(), so the 16 slots must number at
    // least one more than the bounds. The search runs before the lock is taken to keep the locked
    // part short.
    size_t b = 0;
    while (b < bounds.size() && seconds > bounds[b]) ++b;
    std::lock_guard<std::mutex> lock(mu);
    ++requests[{std::string(route), std::string(coin), errcode}];
    // The transparent comparator lets the string_view be looked up directly; a string is built
    // only when a route is first seen.
    auto it = buckets.find(route);
    if (it == buckets.end())
      it = buckets.emplace(std::string(route), std::array<uint64_t, 16>{}).first;
    // Only the one matching bucket grows, so cumulative counts would have to be summed when read.
    ++it->second[b];
  }
};

void BM_HandWrittenRequestDone(benchmark::State& state) {
  static HandTraffic* traffic = new HandTraffic();
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    traffic->RequestDone(kRoutes[i++ % 7], "LTC", 0, 0.002);
  }
}
BENCHMARK(BM_HandWrittenRequestDone)->Threads(1)->Threads(4);

// Stands in for a coin's driver with fixed health figures, so a scrape needs no node or index.
class FullDriver : public txg::driver::Template {
 public:
  bool InitDriver() override { return true; }
  bool Started() const override { return true; }
  txg::driver::SyncHealth Health() const override {
    txg::driver::SyncHealth h;
    h.state = txg::driver::SyncState::kInSync;
    h.mirrored_height = 840000;
    h.node_count = 840001;
    h.blocks_mirrored = 1000;
    h.transactions_mirrored = 3000000;
    h.node_failures = {{"getblock", 2}, {"getblockhash", 1}, {"getrawtransaction", 9}};
    // The 64-bit operand matters: 600 << 30 would overflow an int.
    h.index_bytes = uint64_t{600} << 30;
    return h;
  }
  txg::driver::QueryResult QueryBlockHeight(const txg::json::Value&) override {
    return std::string();
  }
  txg::driver::QueryResult QueryBlockInfo(const txg::json::Value&) override {
    return std::string();
  }
  txg::driver::QueryResult QueryByAddress(const txg::json::Value&) override {
    return std::string();
  }
  txg::driver::QueryResult QueryByBlockId(const txg::json::Value&) override {
    return std::string();
  }
  txg::driver::QueryResult QueryByTransId(const txg::json::Value&) override {
    return std::string();
  }
  txg::driver::QueryResult QueryTransInfo(const txg::json::Value&) override {
    return std::string();
  }
};

void BM_Scrape(benchmark::State& state) {
  FullDriver btc, bcc, ltc;
  // Admin is given pointers to the drivers, which are declared first and so outlive it.
  txg::admin::Admin admin({{"BTC", &btc}, {"BCC", &bcc}, {"LTC", &ltc}});
  for (std::string_view route : kRoutes) {
    for (std::string_view coin : {"BTC", "BCC", "LTC"}) {
      // Seven routes, three coins and four codes give 84 label combinations, recorded before the
      // timed loop.
      for (int errcode : {0, 7, 42, 45}) admin.observer().RequestDone(route, coin, errcode, 0.01);
    }
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const txg::admin::Reply reply = admin.Answer("/metrics");
    bytes = reply.body.size();
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
