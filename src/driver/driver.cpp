#include "driver/driver.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/text.h"

namespace txg::driver {
namespace {

// Written during start-up (and by tests before they serve); read-only while
// requests are served, so lookups take no lock.
std::map<std::string, std::shared_ptr<Template>, std::less<>>& Registry() {
  static auto* drivers = new std::map<std::string, std::shared_ptr<Template>, std::less<>>();
  return *drivers;
}

}  // namespace

std::string ErrorReply(int code, std::string_view msg) {
  std::string out = "{\"errcode\":";
  out += std::to_string(code);
  out += ",\"msg\":\"";
  out += msg;
  out += "\"}";
  return out;
}

void Register(const std::string& name, std::shared_ptr<Template> driver) {
  if (!driver) {
    std::fputs("crypto: Register driver is nil\n", stderr);
    std::abort();
  }
  auto& drivers = Registry();
  if (drivers.count(name) != 0) {
    std::printf("crypto: Register called twice for driver %s\n", name.c_str());
    std::fflush(stdout);
    return;
  }
  drivers.emplace(name, std::move(driver));
}

Result<Template*> New(std::string_view name) {
  auto& drivers = Registry();
  auto it = drivers.find(name);
  if (it == drivers.end()) return Status::Error("unknown driver " + text::QuoteForMessage(name));
  return it->second.get();
}

QueryResult Template::QueryMempool(const json::Value&) {
  return Status::Error(ErrorReply(43, "inner error"));
}

std::optional<QueryResult> Template::QueryBlockInfoWithin(const json::Value&, const QuickBudget&) {
  return std::nullopt;
}
std::optional<QueryResult> Template::QueryByAddressWithin(const json::Value&, const QuickBudget&) {
  return std::nullopt;
}
std::optional<QueryResult> Template::QueryByBlockIdWithin(const json::Value&, const QuickBudget&) {
  return std::nullopt;
}
std::optional<QueryResult> Template::QueryByTransIdWithin(const json::Value&, const QuickBudget&) {
  return std::nullopt;
}
std::optional<QueryResult> Template::QueryTransInfoWithin(const json::Value&, const QuickBudget&) {
  return std::nullopt;
}
std::optional<QueryResult> Template::QueryMempoolWithin(const json::Value&, const QuickBudget&) {
  return std::nullopt;
}
std::optional<QueryResult> Template::QueryBalanceWithin(const json::Value&, const QuickBudget&) {
  return std::nullopt;
}
std::optional<QueryResult> Template::QueryOutspendWithin(const json::Value&, const QuickBudget&) {
  return std::nullopt;
}
std::optional<QueryResult> Template::QueryUtxoWithin(const json::Value&, const QuickBudget&) {
  return std::nullopt;
}
QueryResult Template::QueryBalance(const json::Value&) {
  return Status::Error(ErrorReply(50, "outputs index is not kept"));
}
QueryResult Template::QueryOutspend(const json::Value&) {
  return Status::Error(ErrorReply(50, "outputs index is not kept"));
}
QueryResult Template::QueryUtxo(const json::Value&) {
  return Status::Error(ErrorReply(50, "outputs index is not kept"));
}

namespace {

// The route table. Every request is dispatched by its row alone: the
// handler finds the row once, the answer without a worker is tried through
// `quick` and the worker runs `work`; nothing else knows the paths.
//
// To add a route:
//  1. declare its operation on Template (QueryResult Op(const json::Value&)),
//     and, when some of its requests can be answered without waiting on the
//     node or a large read, a default-declining OpWithin(request, budget)
//     beside the others;
//  2. implement them in coins::CoinDriver, through query::Queries;
//  3. add its row here, in path order: {path, &Template::Op,
//     &Template::OpWithin}, or nullptr as the third for a route that always
//     goes to a worker.
// The paths the handler accepts and the routes the metrics count follow
// from the table.
constexpr Route kRoutes[] = {
    {"/v1/txdepot/address", &Template::QueryByAddress, &Template::QueryByAddressWithin},
    {"/v1/txdepot/balance", &Template::QueryBalance, &Template::QueryBalanceWithin},
    {"/v1/txdepot/blockheight", &Template::QueryBlockHeight, nullptr},
    {"/v1/txdepot/blockid", &Template::QueryByBlockId, &Template::QueryByBlockIdWithin},
    {"/v1/txdepot/blockinfo", &Template::QueryBlockInfo, &Template::QueryBlockInfoWithin},
    {"/v1/txdepot/mempool", &Template::QueryMempool, &Template::QueryMempoolWithin},
    {"/v1/txdepot/outspend", &Template::QueryOutspend, &Template::QueryOutspendWithin},
    {"/v1/txdepot/transid", &Template::QueryByTransId, &Template::QueryByTransIdWithin},
    {"/v1/txdepot/transinfo", &Template::QueryTransInfo, &Template::QueryTransInfoWithin},
    {"/v1/txdepot/utxo", &Template::QueryUtxo, &Template::QueryUtxoWithin},
};

}  // namespace

std::span<const Route> Routes() {
  return kRoutes;
}

const Route* FindRoute(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

void ClearRegistryForTest() {
  Registry().clear();
}

}  // namespace txg::driver

namespace txg::driver {

const char* SyncStateName(SyncState state) {
  switch (state) {
    case SyncState::kWaitingForNode:
      return "waiting for the node";
    case SyncState::kSynchronising:
      return "synchronising";
    case SyncState::kInSync:
      return "in sync";
    case SyncState::kStopped:
      return "stopped";
    case SyncState::kAheadOfNode:
      return "ahead of the node";
  }
  return "stopped";
}

}  // namespace txg::driver
