// The seam between the service core and the coin drivers: the driver
// interface, the registry of drivers by coin name and the route table.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "driver/chain_events.h"
#include "driver/mempool_events.h"
#include "driver/sync_health.h"
#include "json/json.h"

namespace txg::driver {

// A query operation's result: the reply body, or an error whose text is the
// complete JSON error reply that goes to the client unchanged.
using QueryResult = Result<std::string>;

// The most work an operation may do on a thread that must not wait.
struct QuickBudget {
  size_t index_entries = 0;  // entries a scan may read
  size_t record_bytes = 0;   // stored bytes a record it parses may have
};

// Every coin driver implements this. The query operations are called
// concurrently from any number of workers.
class Template {
 public:
  virtual ~Template() = default;

  // Reads the driver's configuration, opens its index and starts its
  // background work. False when the driver cannot start.
  virtual bool InitDriver() = 0;
  // True once InitDriver succeeded; requests for a driver that the
  // configuration did not start are answered like an unknown coin.
  virtual bool Started() const = 0;
  // Stops the driver's background work at a block boundary and closes its
  // index; returns once nothing of it runs. Idempotent.
  virtual void Stop() {}
  // Ends the node calls that requests are waiting on, and fails later ones
  // at once: for a stop whose grace is over, so that it does not wait on a
  // node that does not answer. For good.
  virtual void EndNodeCalls() {}
  // The synchronisation as it stands now, for operators.
  virtual SyncHealth Health() const { return {}; }
  // Where the collector tells of mirrored blocks and reorganisations; set
  // before InitDriver, it must outlive the driver's Stop. By default no
  // driver tells anything.
  virtual void SetEventSink(ChainEventSink* /*sink*/) {}
  // Where the mempool view tells of the transactions it admits; the same
  // rules as the event sink.
  virtual void SetMempoolEventSink(MempoolEventSink* /*sink*/) {}

  virtual QueryResult QueryBlockHeight(const json::Value& request) = 0;
  virtual QueryResult QueryBlockInfo(const json::Value& request) = 0;
  virtual QueryResult QueryByAddress(const json::Value& request) = 0;
  virtual QueryResult QueryByBlockId(const json::Value& request) = 0;
  virtual QueryResult QueryByTransId(const json::Value& request) = 0;
  virtual QueryResult QueryTransInfo(const json::Value& request) = 0;
  // The txids of the coin's mempool view. By default the coin has none:
  // the inner error reply.
  virtual QueryResult QueryMempool(const json::Value& request);
  // The routes of the outputs index; a driver that keeps none answers each
  // with the error code 50.
  virtual QueryResult QueryBalance(const json::Value& request);
  virtual QueryResult QueryOutspend(const json::Value& request);
  virtual QueryResult QueryUtxo(const json::Value& request);

  // The answers without a worker: the operation's reply when it can be
  // computed on the calling thread without waiting on anything outside the
  // process and within `budget`; std::nullopt otherwise, having logged and
  // changed nothing, and the caller then runs the operation on a worker. They
  // let light requests skip the hand-off to a worker. By default every
  // request goes to a worker.
  virtual std::optional<QueryResult> QueryBlockInfoWithin(const json::Value& request,
                                                          const QuickBudget& budget);
  virtual std::optional<QueryResult> QueryByAddressWithin(const json::Value& request,
                                                          const QuickBudget& budget);
  virtual std::optional<QueryResult> QueryByBlockIdWithin(const json::Value& request,
                                                          const QuickBudget& budget);
  virtual std::optional<QueryResult> QueryByTransIdWithin(const json::Value& request,
                                                          const QuickBudget& budget);
  virtual std::optional<QueryResult> QueryTransInfoWithin(const json::Value& request,
                                                          const QuickBudget& budget);
  virtual std::optional<QueryResult> QueryMempoolWithin(const json::Value& request,
                                                        const QuickBudget& budget);
  virtual std::optional<QueryResult> QueryBalanceWithin(const json::Value& request,
                                                        const QuickBudget& budget);
  virtual std::optional<QueryResult> QueryOutspendWithin(const json::Value& request,
                                                         const QuickBudget& budget);
  virtual std::optional<QueryResult> QueryUtxoWithin(const json::Value& request,
                                                     const QuickBudget& budget);
};

// One row of the route table: a URL path, the operation a worker runs for
// it, and, where the operation has one, its answer without a worker.
struct Route {
  std::string_view path;
  QueryResult (Template::*work)(const json::Value& request);
  // Null: every request of the path goes to a worker.
  std::optional<QueryResult> (Template::*quick)(const json::Value& request,
                                                const QuickBudget& budget);
};

// The error reply {"errcode":<code>,"msg":"<msg>"}; the message is inserted
// unchanged, without JSON escaping (no table message needs any).
std::string ErrorReply(int code, std::string_view msg);

// Adds a driver under a coin name. A second registration under the same name
// prints "crypto: Register called twice for driver <name>" and keeps the
// first. A null driver is a programming error and ends the program.
void Register(const std::string& name, std::shared_ptr<Template> driver);

// The registered driver of a coin name (compared exactly), or the error
// `unknown driver "<name>"` with the name quoted and escaped.
Result<Template*> New(std::string_view name);

// The route table, one row per path, in path order. Read-only. A new route
// is one new row: driver.cpp says how, above the table.
std::span<const Route> Routes();

// The row of a path, compared exactly (no case folding, no trailing slash
// dropped); null for a path that is not routed.
const Route* FindRoute(std::string_view path);

// The registry is process-wide; tests that register their own drivers may
// clear it first.
void ClearRegistryForTest();

}  // namespace txg::driver
