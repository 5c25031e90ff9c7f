// A coin's synchronisation health as the health and watchdog tests state it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "driver/sync_health.h"

namespace txg::testing {

inline driver::SyncHealth Health(driver::SyncState state, std::optional<uint64_t> mirrored,
                                 std::optional<uint64_t> count, std::string reason = "") {
  driver::SyncHealth h;
  h.state = state;
  h.mirrored_height = mirrored;
  h.node_count = count;
  h.reason = std::move(reason);
  return h;
}

}  // namespace txg::testing
