#include "admin/metrics.h"

#include <prometheus/text_serializer.h>

#include <chrono>
#include <deque>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <utility>

namespace txg::admin {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

class Families {
 public:
  MetricFamily& Add(std::string name, std::string help, MetricType type) {
    families_.push_back(MetricFamily{std::move(name), std::move(help), type, {}});
    return families_.back();
  }

  static void Sample(MetricFamily& family, std::initializer_list<ClientMetric::Label> labels,
                     double value) {
    ClientMetric m;
    m.label = labels;
    if (family.type == MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    family.metric.push_back(std::move(m));
  }

  static void Sample(MetricFamily& family, std::initializer_list<ClientMetric::Label> labels,
                     const std::optional<uint64_t>& value) {
    if (value) Sample(family, labels, static_cast<double>(*value));
  }

  // The families with samples, then `more`.
  std::vector<MetricFamily> Take(const std::vector<MetricFamily>& more) && {
    std::vector<MetricFamily> out;
    for (auto& f : families_) {
      if (!f.metric.empty()) out.push_back(std::move(f));
    }
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

 private:
  std::deque<MetricFamily> families_;  // keeps the references Add hands out
};

constexpr driver::SyncState kStates[] = {
    driver::SyncState::kWaitingForNode, driver::SyncState::kSynchronising,
    driver::SyncState::kInSync, driver::SyncState::kStopped, driver::SyncState::kAheadOfNode};

}  // namespace

std::string RenderMetrics(const Scrape& scrape) {
  Families f;
  const auto gauge = MetricType::Gauge;
  const auto counter = MetricType::Counter;

  Families::Sample(
      f.Add("txgleaner_build_info", "The running build; its version is in the label.", gauge),
      {{"version", scrape.version}}, 1.0);
  Families::Sample(f.Add("txgleaner_uptime_seconds", "Seconds since the service started.", gauge),
                   {}, scrape.uptime_seconds);
  Families::Sample(f.Add("process_start_time_seconds",
                         "Start time of the process since the epoch, in seconds.", gauge),
                   {}, scrape.start_time_seconds);
  Families::Sample(f.Add("process_resident_memory_bytes", "Resident memory size in bytes.", gauge),
                   {}, scrape.process.resident_bytes);
  Families::Sample(f.Add("process_open_fds", "Number of open file descriptors.", gauge), {},
                   scrape.process.open_fds);
  Families::Sample(f.Add("process_max_fds", "Maximum number of open file descriptors.", gauge), {},
                   scrape.process.max_fds);

  auto& mirrored = f.Add("txgleaner_mirrored_height",
                         "Height of the last block mirrored into the index.", gauge);
  auto& node =
      f.Add("txgleaner_node_blocks", "The node's block count (getblockcount) as last read.", gauge);
  auto& last_pass = f.Add("txgleaner_last_pass_timestamp_seconds",
                          "When the last synchronisation pass completed, since the epoch.", gauge);
  auto& block_time = f.Add(
      "txgleaner_mirrored_block_timestamp_seconds",
      "Header time of the last mirrored block (the node's \"time\"), since the epoch.", gauge);
  auto& state = f.Add("txgleaner_sync_state",
                      "1 for the coin's current synchronisation state, 0 for the others.", gauge);
  auto& blocks = f.Add("txgleaner_blocks_mirrored_total", "Blocks mirrored since start.", counter);
  auto& txs =
      f.Add("txgleaner_transactions_mirrored_total", "Transactions mirrored since start.", counter);
  auto& failures = f.Add("txgleaner_node_call_failures_total",
                         "Failed node calls since start, by method.", counter);
  auto& reorgs = f.Add("txgleaner_reorganisations_total",
                       "Reorganisations of the node's chain followed since start.", counter);
  auto& undone = f.Add("txgleaner_blocks_undone_total",
                       "Mirrored blocks undone by reorganisations since start.", counter);
  auto& index = f.Add("txgleaner_index_size_bytes", "Size of the coin's index on disk.", gauge);
  auto& outputs = f.Add("txgleaner_outputs_height",
                        "Height of the last block applied to the coin's outputs index.", gauge);
  auto& outputs_lag = f.Add("txgleaner_outputs_lag_blocks",
                            "Blocks of the index not yet applied to the outputs index.", gauge);
  for (const CoinHealth& c : scrape.coins) {
    const driver::SyncHealth& h = c.health;
    Families::Sample(mirrored, {{"coin", c.coin}}, h.mirrored_height);
    Families::Sample(node, {{"coin", c.coin}}, h.node_count);
    if (h.last_pass_time) {
      Families::Sample(last_pass, {{"coin", c.coin}},
                       std::chrono::duration<double>(h.last_pass_time->time_since_epoch()).count());
    }
    Families::Sample(block_time, {{"coin", c.coin}}, h.mirrored_block_time);
    for (driver::SyncState s : kStates) {
      Families::Sample(state, {{"coin", c.coin}, {"state", driver::SyncStateName(s)}},
                       s == h.state ? 1.0 : 0.0);
    }
    Families::Sample(blocks, {{"coin", c.coin}}, static_cast<double>(h.blocks_mirrored));
    Families::Sample(txs, {{"coin", c.coin}}, static_cast<double>(h.transactions_mirrored));
    for (const auto& [method, count] : h.node_failures) {
      Families::Sample(failures, {{"coin", c.coin}, {"method", method}},
                       static_cast<double>(count));
    }
    Families::Sample(reorgs, {{"coin", c.coin}}, static_cast<double>(h.reorganisations));
    Families::Sample(undone, {{"coin", c.coin}}, static_cast<double>(h.blocks_undone));
    Families::Sample(index, {{"coin", c.coin}}, h.index_bytes);
    Families::Sample(outputs, {{"coin", c.coin}}, h.outputs_height);
    Families::Sample(outputs_lag, {{"coin", c.coin}}, OutputsLag(h));
  }

  // The mempool families, only where a coin runs its view.
  bool any_mempool = false;
  for (const CoinHealth& c : scrape.coins) any_mempool = any_mempool || c.health.mempool;
  if (any_mempool) {
    auto& held = f.Add("txgleaner_mempool_transactions",
                       "Transactions the mempool view holds, by part (mempool, or the blocks "
                       "above the mirrored height).",
                       gauge);
    auto& bytes =
        f.Add("txgleaner_mempool_bytes", "Memory the mempool view holds, roughly.", gauge);
    auto& bound = f.Add("txgleaner_mempool_max_bytes", "The mempool view's memory bound.", gauge);
    auto& dropped = f.Add("txgleaner_mempool_dropped_transactions",
                          "Mempool transactions left out of the view by its memory bound.", gauge);
    auto& failed = f.Add("txgleaner_mempool_failed_polls_total",
                         "Reads of the node's mempool that failed since start.", counter);
    for (const CoinHealth& c : scrape.coins) {
      if (!c.health.mempool) continue;
      const driver::MempoolHealth& m = *c.health.mempool;
      Families::Sample(held, {{"coin", c.coin}, {"part", "mempool"}},
                       static_cast<double>(m.mempool_transactions));
      Families::Sample(held, {{"coin", c.coin}, {"part", "blocks"}},
                       static_cast<double>(m.block_transactions));
      Families::Sample(bytes, {{"coin", c.coin}}, static_cast<double>(m.bytes));
      Families::Sample(bound, {{"coin", c.coin}}, static_cast<double>(m.max_bytes));
      Families::Sample(dropped, {{"coin", c.coin}}, static_cast<double>(m.dropped));
      Families::Sample(failed, {{"coin", c.coin}}, static_cast<double>(m.failed_polls));
    }
  }

  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, std::move(f).Take(scrape.traffic));
  return out.str();
}

}  // namespace txg::admin
