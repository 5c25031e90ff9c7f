// GET /metrics: the Prometheus text exposition of one scrape, serialised by
// prometheus-cpp's text serializer.
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <string_view>
#include <vector>

#include "admin/process.h"
#include "admin/readiness.h"

namespace txg::admin {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Everything one scrape shows, gathered at the moment of the scrape.
struct Scrape {
  std::string version;
  double uptime_seconds = 0;
  double start_time_seconds = 0;  // since the epoch
  ProcessStats process;
  std::vector<CoinHealth> coins;  // the started coins
  std::vector<prometheus::MetricFamily> traffic;
};

// The exposition: txgleaner_build_info, txgleaner_uptime_seconds, the
// process_* figures that are known, per coin (label coin) the sync figures,
// then the traffic families. A figure a driver does not know yet has no
// sample.
std::string RenderMetrics(const Scrape& scrape);

}  // namespace txg::admin
