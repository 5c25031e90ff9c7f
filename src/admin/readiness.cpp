#include "admin/readiness.h"

#include "json/json.h"

namespace txg::admin {
namespace {

void OptionalUint(json::Writer& w, const std::optional<uint64_t>& v) {
  if (v) {
    w.Uint(*v);
  } else {
    w.Null();
  }
}

}  // namespace

std::optional<uint64_t> Lag(const driver::SyncHealth& health) {
  if (!health.mirrored_height || !health.node_count) return std::nullopt;
  return *health.node_count > *health.mirrored_height ? *health.node_count - *health.mirrored_height
                                                      : 0;
}

bool InSync(const driver::SyncHealth& health) {
  const auto lag = Lag(health);
  return health.state == driver::SyncState::kInSync && lag && *lag <= kMaxInSyncLag;
}

HealthReply RenderHealth(const std::vector<CoinHealth>& coins, std::string_view version,
                         double uptime_seconds) {
  bool ready = true;
  for (const CoinHealth& c : coins) ready = ready && InSync(c.health);

  json::Writer w;
  w.BeginObject();
  w.Key("version");
  w.String(version);
  w.Key("uptime_seconds");
  w.Uint(uptime_seconds > 0 ? static_cast<uint64_t>(uptime_seconds) : 0);
  w.Key("ready");
  w.Bool(ready);
  w.Key("coins");
  w.BeginObject();
  for (const CoinHealth& c : coins) {
    const driver::SyncHealth& h = c.health;
    w.Key(c.coin);
    w.BeginObject();
    w.Key("state");
    w.String(driver::SyncStateName(h.state));
    w.Key("reason");
    w.String(h.reason);
    w.Key("mirrored_height");
    OptionalUint(w, h.mirrored_height);
    w.Key("node_count");
    OptionalUint(w, h.node_count);
    w.Key("lag");
    OptionalUint(w, Lag(h));
    w.Key("last_error");
    w.String(h.last_error);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return HealthReply{ready ? 200u : 503u, w.Take()};
}

}  // namespace txg::admin
