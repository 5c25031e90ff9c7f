// The front end's traffic as Prometheus metrics: requests by route and
// errcode, a latency histogram by route and the open connections. The server
// calls it from its I/O threads; every update is a lock-light counter update.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "service/observer.h"

namespace txg::admin {

class Traffic : public service::RequestObserver {
 public:
  Traffic();

  void ConnectionOpened() override;
  void ConnectionClosed() override;
  // A route outside the six is counted as "other", so that no path a client
  // makes up becomes a series of its own.
  void RequestDone(std::string_view route, int errcode, double seconds) override;

  std::vector<prometheus::MetricFamily> Collect() const;

 private:
  // Errcodes below this have their counter kept per route once made, so a
  // request takes no family lookup (which builds and hashes a label set).
  static constexpr int kCachedErrcodes = 64;
  struct Route {
    std::string label;
    prometheus::Histogram* duration = nullptr;
    std::array<std::atomic<prometheus::Counter*>, kCachedErrcodes> requests{};
  };

  Route& RouteOf(std::string_view route);
  prometheus::Counter& Requests(Route& route, int errcode);

  prometheus::Registry registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& durations_;
  prometheus::Gauge& connections_;
  std::vector<Route> routes_;  // one per route, "other" last; never resized
};

// The upper bounds of the latency buckets, in seconds: from half a
// millisecond to the 20 seconds the front end waits for a reply.
const prometheus::Histogram::BucketBoundaries& LatencyBuckets();

}  // namespace txg::admin
