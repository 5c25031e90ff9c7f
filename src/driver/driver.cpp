#include "driver/driver.h"

#include <cstdio>
#include <cstdlib>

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
  if (it == drivers.end()) return Status::Error("unknown driver " + text::GoQuote(name));
  return it->second.get();
}

QueryResult Template::QueryBalance(const json::Value&) {
  return Status::Error(ErrorReply(50, "outputs index is not kept"));
}
QueryResult Template::QueryUtxo(const json::Value&) {
  return Status::Error(ErrorReply(50, "outputs index is not kept"));
}
QueryResult Template::QueryOutspend(const json::Value&) {
  return Status::Error(ErrorReply(50, "outputs index is not kept"));
}

const std::map<std::string, Route, std::less<>>& Handler() {
  static const std::map<std::string, Route, std::less<>> routes = {
      {"/v1/txdepot/transid", &Template::QueryByTransId},
      {"/v1/txdepot/blockid", &Template::QueryByBlockId},
      {"/v1/txdepot/address", &Template::QueryByAddress},
      {"/v1/txdepot/blockinfo", &Template::QueryBlockInfo},
      {"/v1/txdepot/blockheight", &Template::QueryBlockHeight},
      {"/v1/txdepot/transinfo", &Template::QueryTransInfo},
      {"/v1/txdepot/balance", &Template::QueryBalance},
      {"/v1/txdepot/utxo", &Template::QueryUtxo},
      {"/v1/txdepot/outspend", &Template::QueryOutspend},
  };
  return routes;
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
  }
  return "stopped";
}

}  // namespace txg::driver
