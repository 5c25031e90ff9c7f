/*
 * Answers each path from figures read at the moment of the request. The health and metrics replies
 * share one walk over the configured coins, which passes over a driver until it has started;
 * metrics add the process and traffic figures. The listener calls back into Answer, and the front
 * end feeds the traffic counter that Answer collects from.
 */
#include "admin/admin.h"

#include <set>

#include "admin/metrics.h"
#include "admin/process.h"
#include "admin/readiness.h"
#include "core/version.h"

namespace txg::admin {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

}  // namespace

std::vector<Coin> ConfiguredCoins(const std::vector<std::string>& names) {
  std::vector<Coin> coins;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    // The insert fails for a name already seen, so BTC, LTC, BTC gives BTC, LTC.
    if (!seen.insert(name).second) continue;
    auto drv = driver::New(name);
    if (drv.ok()) coins.push_back(Coin{name, *drv});
  }
  return coins;
}

namespace {

std::vector<std::string> Names(const std::vector<Coin>& coins) {
  std::vector<std::string> names;
  for (const Coin& c : coins) names.push_back(c.name);
  return names;
}

}  // namespace

// The names must come from coins_, since the parameter has been moved from; this relies on coins_
// being declared before traffic_.
Admin::Admin(std::vector<Coin> coins, ListenerLimits limits)
    : coins_(std::move(coins)),
      traffic_(Names(coins_)),
      listener_([this](std::string_view path) { return Answer(path); }, limits) {}

std::vector<CoinHealth> Admin::Snapshot() const {
  std::vector<CoinHealth> out;
  for (const Coin& c : coins_) {
    if (c.driver != nullptr && c.driver->Started())
      out.push_back(CoinHealth{c.name, c.driver->Health()});
  }
  return out;
}

// Measured on the steady clock, so setting the system clock does not shift it.
double Admin::UptimeSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

Reply Admin::Answer(std::string_view path) const {
  if (path == "/live") return Reply{200, std::string(kPlainText), "ok\n"};
  if (path == "/health") {
    HealthReply h = RenderHealth(Snapshot(), kVersion, UptimeSeconds());
    return Reply{h.status, "application/json", std::move(h.body)};
  }
  if (path == "/metrics") {
    Scrape scrape;
    scrape.version = kVersion;
    scrape.uptime_seconds = UptimeSeconds();
    scrape.start_time_seconds =
        std::chrono::duration<double>(started_wall_.time_since_epoch()).count();
    scrape.process = ReadProcessStats();
    scrape.coins = Snapshot();
    scrape.traffic = traffic_.Collect();
    return Reply{200, std::string(kMetricsContentType), RenderMetrics(scrape)};
  }
  return Reply{404, std::string(kPlainText), "not found\n"};
}

Status Admin::Start(std::string_view bind_addr) {
  if (bind_addr.empty()) return Status::Ok();
  return listener_.Start(bind_addr);
}

}  // namespace txg::admin
