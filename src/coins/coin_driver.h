// The one coin driver implementation, parameterised by a CoinParams: reads
// the coin's configuration file, configures its node client, opens its index,
// and runs its collector in the background until Stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "coins/params.h"
#include "collector/collector.h"
#include "config/settings.h"
#include "driver/driver.h"
#include "mempool/view.h"
#include "node/node.h"
#include "outputs/outputs_index.h"
#include "query/outputs_queries.h"
#include "query/query.h"
#include "rpc/rpc.h"
#include "store/store.h"

namespace txg::coins {

// The coin configuration file's record.
struct CoinConfig {
  std::string Title;
  std::string WalletKey;  // never printed
  std::string Fee;
  std::string Rpcuser;
  std::string Rpcpassword;  // never printed
  std::string Rpchost;
  int64_t Rpcport = 0;
  std::string DbPath;
  int64_t Blockinterval = 0;
  int64_t Transferinterval = 0;
  // [sync], [db] and [query]: the optional settings, whose defaults and
  // meanings are config::kCoinSettings (config/settings.h). An absent
  // setting, a number of 0 or less or an empty text keeps the default.
  std::string FetchMode;
  int64_t FetchConcurrency = 0;
  int64_t BlocksAhead = 0;
  int64_t MaxReorgDepth = 0;
  std::string Console;
  int64_t OutputCacheMiB = 0;
  int64_t BlockCacheMiB = 0;
  int64_t WriteBufferMiB = 0;
  int64_t NodeCallsInFlight = 0;
  // [mempool] Interval: seconds between two reads of the node's mempool
  // (default 2; 0 runs no mempool view). MaxMiB: the view's memory bound,
  // in MiB (default 300). FetchConcurrency: the view's calls in flight.
  int64_t MempoolInterval = config::kMempoolInterval.number;
  int64_t MempoolMaxMiB = config::kMempoolMaxMiB.number;
  int64_t MempoolFetchConcurrency = 0;
  // [outputs] Enabled: keep the outputs index (balances, unspent outputs and
  // spends) in a directory beside the index.
  bool OutputsEnabled = config::kOutputsEnabled.flag;
  bool ReadAhead = config::kReadAhead.flag;
  bool Compress = config::kCompress.flag;
};

// The collector options of the coin and its [sync] table, or an error for a
// fetch mode that does not exist.
Result<collector::Options> SyncOptions(const CoinParams& params, const CoinConfig& config);

// Reads the coin configuration file named by the params.
Result<CoinConfig> LoadCoinConfig(const CoinParams& params);
// The start-up dump: the record's fields by name, secrets masked.
std::string DumpCoinConfig(const CoinParams& params, const CoinConfig& config);

class CoinDriver : public driver::Template {
 public:
  explicit CoinDriver(const CoinParams& params);
  ~CoinDriver() override;

  bool InitDriver() override;
  bool Started() const override { return started_; }
  void Stop() override;
  void EndNodeCalls() override;
  driver::SyncHealth Health() const override;
  void SetEventSink(driver::ChainEventSink* sink) override { events_ = sink; }
  void SetMempoolEventSink(driver::MempoolEventSink* sink) override { mempool_events_ = sink; }

  driver::QueryResult QueryBlockHeight(const json::Value& request) override;
  driver::QueryResult QueryBlockInfo(const json::Value& request) override;
  driver::QueryResult QueryByAddress(const json::Value& request) override;
  driver::QueryResult QueryByBlockId(const json::Value& request) override;
  driver::QueryResult QueryByTransId(const json::Value& request) override;
  driver::QueryResult QueryTransInfo(const json::Value& request) override;
  driver::QueryResult QueryMempool(const json::Value& request) override;
  driver::QueryResult QueryBalance(const json::Value& request) override;
  driver::QueryResult QueryUtxo(const json::Value& request) override;
  driver::QueryResult QueryOutspend(const json::Value& request) override;
  // The block height and blocks by hash ask the node, and a block without
  // kept totals reads every one of its transactions: those stay on workers.
  std::optional<driver::QueryResult> QueryBlockInfoWithin(
      const json::Value& request, const driver::QuickBudget& budget) override;
  std::optional<driver::QueryResult> QueryByAddressWithin(
      const json::Value& request, const driver::QuickBudget& budget) override;
  std::optional<driver::QueryResult> QueryByBlockIdWithin(
      const json::Value& request, const driver::QuickBudget& budget) override;
  std::optional<driver::QueryResult> QueryByTransIdWithin(
      const json::Value& request, const driver::QuickBudget& budget) override;
  std::optional<driver::QueryResult> QueryTransInfoWithin(
      const json::Value& request, const driver::QuickBudget& budget) override;
  std::optional<driver::QueryResult> QueryMempoolWithin(const json::Value& request,
                                                        const driver::QuickBudget& budget) override;
  // The outputs routes read a few entries; a page of unspent outputs longer
  // than the budget goes to a worker.
  std::optional<driver::QueryResult> QueryBalanceWithin(const json::Value& request,
                                                        const driver::QuickBudget& budget) override;
  std::optional<driver::QueryResult> QueryOutspendWithin(
      const json::Value& request, const driver::QuickBudget& budget) override;
  std::optional<driver::QueryResult> QueryUtxoWithin(const json::Value& request,
                                                     const driver::QuickBudget& budget) override;

 private:
  bool initconfig();
  // Asks the node for its wallet information: true once the node can be
  // mirrored.
  bool NodeReady();

  const CoinParams& params_;
  CoinConfig config_;
  query::ErrorTable error_table_;
  rpc::Client client_;
  node::NodeApi node_;
  // The queries' own node client, with the same settings and a shorter
  // bound on each call.
  std::unique_ptr<rpc::Client> query_client_;
  std::unique_ptr<node::NodeApi> query_node_;
  store::IndexStore index_;
  std::string index_dir_;
  // The mempool view, on a node client of its own, when it runs.
  std::unique_ptr<rpc::Client> mempool_client_;
  std::unique_ptr<node::NodeApi> mempool_node_;
  std::unique_ptr<mempool::View> mempool_;
  // Null when the coin keeps no outputs index, or it could not be opened.
  std::unique_ptr<outputs::OutputsIndex> outputs_;
  std::string outputs_dir_;
  std::unique_ptr<collector::Collector> collector_;
  std::unique_ptr<query::Queries> queries_;
  std::unique_ptr<query::OutputsQueries> outputs_queries_;
  std::atomic<bool> started_{false};
  driver::ChainEventSink* events_ = nullptr;
  driver::MempoolEventSink* mempool_events_ = nullptr;
};

}  // namespace txg::coins
