// The readiness view of the started coins: each coin's lag behind its node,
// whether it counts as in sync, and the JSON of GET /health.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/sync_health.h"

namespace txg::admin {

// A coin counts as in sync within this many blocks of its node's count (the
// drivers mirror up to the count minus one, so one block is the rest state).
inline constexpr uint64_t kMaxInSyncLag = 2;

// One started coin's synchronisation, as its driver reported it.
struct CoinHealth {
  std::string coin;
  driver::SyncHealth health;
};

// The node's count minus the mirrored height (0 when ahead); unknown until
// both are known.
std::optional<uint64_t> Lag(const driver::SyncHealth& health);
// The blocks the outputs index is behind the index; none without one.
std::optional<uint64_t> OutputsLag(const driver::SyncHealth& health);

// In sync: the driver says so, the lag is known and at most kMaxInSyncLag,
// and the index is not above the node.
bool InSync(const driver::SyncHealth& health);

// A time as "2026-01-02T15:04:05Z" (UTC, whole seconds).
std::string Rfc3339(driver::WallTime t);

struct HealthReply {
  unsigned status = 0;  // 200 when every coin is in sync, else 503
  std::string body;     // JSON
};

// {"version":..,"uptime_seconds":..,"ready":..,"coins":{"<coin>":{"state":..,
// "reason":..,"mirrored_height":..,"node_count":..,"lag":..,"error":..,
// "last_error":..,"last_error_time":..,"last_pass_time":..}}} with null for
// what is not known yet (times as Rfc3339). No coins: ready.
HealthReply RenderHealth(const std::vector<CoinHealth>& coins, std::string_view version,
                         double uptime_seconds);

}  // namespace txg::admin
