#include "admin/traffic.h"

#include <string>

#include "driver/driver.h"

namespace txg::admin {

const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20};
  return buckets;
}

Traffic::Traffic()
    : requests_(
          prometheus::BuildCounter()
              .Name("txgleaner_requests_total")
              .Help("Answered query requests by route and the errcode of the reply (0: success).")
              .Register(registry_)),
      durations_(
          prometheus::BuildHistogram()
              .Name("txgleaner_request_duration_seconds")
              .Help("Seconds from a request's first byte to its reply being handed over, by route.")
              .Register(registry_)),
      connections_(prometheus::BuildGauge()
                       .Name("txgleaner_open_connections")
                       .Help("Client connections open on the query listener.")
                       .Register(registry_)
                       .Add({})),
      routes_(driver::Routes().size() + 1) {
  size_t i = 0;
  for (const driver::Route& route : driver::Routes()) routes_[i++].label = route.path;
  routes_.back().label = "other";
  for (Route& r : routes_) r.duration = &durations_.Add({{"route", r.label}}, LatencyBuckets());
}

void Traffic::ConnectionOpened() {
  connections_.Increment();
}

void Traffic::ConnectionClosed() {
  connections_.Decrement();
}

Traffic::Route& Traffic::RouteOf(std::string_view route) {
  for (size_t i = 0; i + 1 < routes_.size(); ++i) {
    if (routes_[i].label == route) return routes_[i];
  }
  return routes_.back();
}

prometheus::Counter& Traffic::Requests(Route& route, int errcode) {
  const bool cached = errcode >= 0 && errcode < kCachedErrcodes;
  if (cached) {
    if (prometheus::Counter* c = route.requests[errcode].load(std::memory_order_acquire)) return *c;
  }
  // The family hands out the same counter for the same labels, so two
  // threads that both get here store the same pointer.
  prometheus::Counter& c =
      requests_.Add({{"route", route.label}, {"errcode", std::to_string(errcode)}});
  if (cached) route.requests[errcode].store(&c, std::memory_order_release);
  return c;
}

void Traffic::RequestDone(std::string_view route, int errcode, double seconds) {
  Route& r = RouteOf(route);
  Requests(r, errcode).Increment();
  r.duration->Observe(seconds >= 0 ? seconds : 0);  // NaN too
}

std::vector<prometheus::MetricFamily> Traffic::Collect() const {
  return registry_.Collect();
}

}  // namespace txg::admin
