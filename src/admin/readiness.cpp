#include "admin/readiness.h"

#include <ctime>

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

void OptionalTime(json::Writer& w, const std::optional<driver::WallTime>& t) {
  if (t) {
    w.String(Rfc3339(*t));
  } else {
    w.Null();
  }
}

}  // namespace

std::string Rfc3339(driver::WallTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::optional<uint64_t> Lag(const driver::SyncHealth& health) {
  if (!health.mirrored_height || !health.node_count) return std::nullopt;
  return *health.node_count > *health.mirrored_height ? *health.node_count - *health.mirrored_height
                                                      : 0;
}

std::optional<uint64_t> OutputsLag(const driver::SyncHealth& health) {
  if (!health.outputs_height || !health.mirrored_height) return std::nullopt;
  return *health.mirrored_height > *health.outputs_height
             ? *health.mirrored_height - *health.outputs_height
             : 0;
}

bool InSync(const driver::SyncHealth& health) {
  const auto lag = Lag(health);
  // An index above the node's chain serves blocks the node no longer has.
  return health.state == driver::SyncState::kInSync && lag && *lag <= kMaxInSyncLag &&
         *health.mirrored_height <= *health.node_count;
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
    w.Key("error");
    w.String(h.error);
    w.Key("last_error");
    w.String(h.last_error);
    w.Key("last_error_time");
    OptionalTime(w, h.last_error_time);
    w.Key("last_pass_time");
    OptionalTime(w, h.last_pass_time);
    if (h.outputs_height) {
      // The coin's outputs index: its height and how far it is behind the
      // index.
      w.Key("outputs_height");
      w.Uint(*h.outputs_height);
      w.Key("outputs_lag");
      OptionalUint(w, OutputsLag(h));
    }
    if (h.mempool) {
      // "complete" is false while the bound leaves transactions out.
      const driver::MempoolHealth& m = *h.mempool;
      w.Key("mempool");
      w.BeginObject();
      w.Key("transactions");
      w.Uint(m.mempool_transactions);
      w.Key("block_transactions");
      w.Uint(m.block_transactions);
      w.Key("held_blocks");
      w.Uint(m.held_blocks);
      w.Key("bytes");
      w.Uint(m.bytes);
      w.Key("max_bytes");
      w.Uint(m.max_bytes);
      w.Key("dropped");
      w.Uint(m.dropped);
      w.Key("complete");
      w.Bool(m.dropped == 0);
      w.Key("unresolved");
      w.Uint(m.unresolved);
      w.Key("error");
      w.String(m.error);
      w.Key("last_poll_time");
      OptionalTime(w, m.last_poll_time);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return HealthReply{ready ? 200u : 503u, w.Take()};
}

}  // namespace txg::admin
