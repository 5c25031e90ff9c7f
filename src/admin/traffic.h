// The front end's traffic as Prometheus metrics: requests by route, coin and
// errcode, a latency histogram by route and the open connections. The server
// calls it from its I/O threads; every update is a lock-light counter update.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/observer.h"

namespace txg::admin {

class Traffic : public service::RequestObserver {
 public:
  // `coins`: the coin names that get a label of their own.
  explicit Traffic(std::vector<std::string> coins = {});

  void ConnectionOpened() override;
  void ConnectionClosed() override;
  // A route outside the six is counted as "other", and so is a coin outside
  // those given; a request whose coin was not read (or named none) as coin
  // "none". No route or coin a client makes up becomes a series of its own.
  void RequestDone(std::string_view route, std::string_view coin, int errcode,
                   double seconds) override;

  std::vector<prometheus::MetricFamily> Collect() const;

 private:
  // Errcodes below this have their counter kept per route and coin once
  // made, so a request takes no family lookup (which builds and hashes a
  // label set).
  static constexpr int kCachedErrcodes = 64;
  struct Route {
    std::string label;
    prometheus::Histogram* duration = nullptr;
  };

  size_t RouteOf(std::string_view route) const;
  size_t CoinOf(std::string_view coin) const;
  prometheus::Counter& Requests(size_t route, size_t coin, int errcode);

  prometheus::Registry registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& durations_;
  prometheus::Gauge& connections_;
  std::vector<Route> routes_;       // one per route, "other" last; never resized
  std::vector<std::string> coins_;  // the coins given, then "other" and "none"
  // The counters of errcodes below kCachedErrcodes, by route, coin and
  // errcode.
  std::unique_ptr<std::atomic<prometheus::Counter*>[]> cached_;
};

// The upper bounds of the latency buckets, in seconds: from half a
// millisecond to the 20 seconds the front end waits for a reply.
const prometheus::Histogram::BucketBoundaries& LatencyBuckets();

}  // namespace txg::admin
