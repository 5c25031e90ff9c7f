#include "admin/traffic.h"

#include <string>

#include "driver/driver.h"

namespace txg::admin {

const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20};
  return buckets;
}

Traffic::Traffic(std::vector<std::string> coins)
    : requests_(prometheus::BuildCounter()
                    .Name("txgleaner_requests_total")
                    .Help("Answered query requests by route, coin and the errcode of the reply "
                          "(0: success).")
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
      routes_(driver::Routes().size() + 1),
      coins_(std::move(coins)) {
  size_t i = 0;
  for (const driver::Route& route : driver::Routes()) routes_[i++].label = route.path;
  routes_.back().label = "other";
  for (Route& r : routes_) r.duration = &durations_.Add({{"route", r.label}}, LatencyBuckets());
  coins_.push_back("other");
  coins_.push_back("none");
  const size_t slots = routes_.size() * coins_.size() * kCachedErrcodes;
  cached_ = std::make_unique<std::atomic<prometheus::Counter*>[]>(slots);
  for (size_t s = 0; s < slots; ++s) cached_[s].store(nullptr, std::memory_order_relaxed);
}

void Traffic::ConnectionOpened() {
  connections_.Increment();
}

void Traffic::ConnectionClosed() {
  connections_.Decrement();
}

size_t Traffic::RouteOf(std::string_view route) const {
  for (size_t i = 0; i + 1 < routes_.size(); ++i) {
    if (routes_[i].label == route) return i;
  }
  return routes_.size() - 1;
}

size_t Traffic::CoinOf(std::string_view coin) const {
  const size_t given = coins_.size() - 2;
  if (coin.empty()) return given + 1;  // "none"
  for (size_t i = 0; i < given; ++i) {
    if (coins_[i] == coin) return i;
  }
  return given;  // "other"
}

prometheus::Counter& Traffic::Requests(size_t route, size_t coin, int errcode) {
  std::atomic<prometheus::Counter*>* slot = nullptr;
  if (errcode >= 0 && errcode < kCachedErrcodes) {
    slot = &cached_[(route * coins_.size() + coin) * kCachedErrcodes + errcode];
    if (prometheus::Counter* c = slot->load(std::memory_order_acquire)) return *c;
  }
  // The family hands out the same counter for the same labels, so two
  // threads that both get here store the same pointer.
  prometheus::Counter& c = requests_.Add({{"route", routes_[route].label},
                                          {"coin", coins_[coin]},
                                          {"errcode", std::to_string(errcode)}});
  if (slot != nullptr) slot->store(&c, std::memory_order_release);
  return c;
}

void Traffic::RequestDone(std::string_view route, std::string_view coin, int errcode,
                          double seconds) {
  const size_t r = RouteOf(route);
  Requests(r, CoinOf(coin), errcode).Increment();
  routes_[r].duration->Observe(seconds >= 0 ? seconds : 0);  // NaN too
}

std::vector<prometheus::MetricFamily> Traffic::Collect() const {
  return registry_.Collect();
}

}  // namespace txg::admin
