// The operators' view of the service: GET /metrics (Prometheus), GET
// /health (readiness, JSON) and GET /live, served on a listener of their own
// with no signature. It reads the started drivers' Health() snapshots and
// counts the front end's traffic as its request observer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admin/listener.h"
#include "admin/readiness.h"
#include "admin/traffic.h"
#include "core/result.h"
#include "driver/driver.h"
#include "service/observer.h"

namespace txg::admin {

struct Coin {
  std::string name;
  const driver::Template* driver = nullptr;
};

// The registered drivers among `names`, each once, in the order named; names
// that are not registered are left out.
std::vector<Coin> ConfiguredCoins(const std::vector<std::string>& names);

class Admin {
 public:
  // Only the coins whose driver has started count, in /health as in /metrics.
  explicit Admin(std::vector<Coin> coins, ListenerLimits limits = {});

  // What the front end reports its traffic to.
  service::RequestObserver& observer() { return traffic_; }

  // The reply to GET `path`: /metrics, /health, /live, or 404.
  Reply Answer(std::string_view path) const;

  // Serves Answer on `bind_addr` (see Listener::Start); an empty address
  // serves nothing.
  Status Start(std::string_view bind_addr);
  uint16_t port() const { return listener_.port(); }
  void Stop() { listener_.Stop(); }

 private:
  std::vector<CoinHealth> Snapshot() const;
  double UptimeSeconds() const;

  const std::vector<Coin> coins_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point started_wall_ = std::chrono::system_clock::now();
  Traffic traffic_;
  Listener listener_;  // last: its thread ends before the rest goes
};

}  // namespace txg::admin
