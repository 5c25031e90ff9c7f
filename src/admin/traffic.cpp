#include "admin/traffic.h"

#include <string>

#include "driver/driver.h"

namespace txg::admin {

const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                  0.1,    0.25,  0.5,    1,     2.5,  5,     10, 20};
  return buckets;
}

Traffic::Traffic()
    : requests_(prometheus::BuildCounter()
                    .Name("txgleaner_requests_total")
                    .Help("Answered query requests by route and the errcode of the reply (0: success).")
                    .Register(registry_)),
      durations_(prometheus::BuildHistogram()
                     .Name("txgleaner_request_duration_seconds")
                     .Help("Seconds from a request's first byte to its reply being handed over, by route.")
                     .Register(registry_)),
      connections_(prometheus::BuildGauge()
                       .Name("txgleaner_open_connections")
                       .Help("Client connections open on the query listener.")
                       .Register(registry_)
                       .Add({})) {}

void Traffic::ConnectionOpened() { connections_.Increment(); }

void Traffic::ConnectionClosed() { connections_.Decrement(); }

void Traffic::RequestDone(std::string_view route, int errcode, double seconds) {
  const auto& routes = driver::Handler();
  const std::string label(routes.find(route) != routes.end() ? route : std::string_view("other"));
  requests_.Add({{"route", label}, {"errcode", std::to_string(errcode)}}).Increment();
  durations_.Add({{"route", label}}, LatencyBuckets()).Observe(seconds < 0 ? 0 : seconds);
}

std::vector<prometheus::MetricFamily> Traffic::Collect() const { return registry_.Collect(); }

}  // namespace txg::admin
