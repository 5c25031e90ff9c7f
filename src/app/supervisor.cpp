#include "app/supervisor.h"

#include <algorithm>

namespace txg::app {
namespace {

std::string Height(const std::optional<uint64_t>& h) {
  return h ? std::to_string(*h) : std::string("?");
}

}  // namespace

std::string StatusText(const std::vector<admin::CoinHealth>& coins) {
  std::string out;
  for (const admin::CoinHealth& c : coins) {
    if (!out.empty()) out += "; ";
    out += c.coin + ": " + driver::SyncStateName(c.health.state) + ", mirrored " +
           Height(c.health.mirrored_height) + ", node " + Height(c.health.node_count);
    if (!c.health.reason.empty()) out += " (" + c.health.reason + ")";
  }
  // One assignment per line in a notification.
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out.empty() ? "no coins" : out;
}

bool AllRunning(const std::vector<admin::CoinHealth>& coins) {
  return std::none_of(coins.begin(), coins.end(), [](const admin::CoinHealth& c) {
    return c.health.state == driver::SyncState::kStopped;
  });
}

Supervisor::Supervisor(std::vector<admin::Coin> coins, const Notifier& notifier)
    : coins_(std::move(coins)), notifier_(notifier) {}

Supervisor::~Supervisor() {
  Stopping();
}

std::vector<admin::CoinHealth> Supervisor::Snapshot() const {
  std::vector<admin::CoinHealth> out;
  for (const admin::Coin& c : coins_) {
    driver::SyncHealth h;
    if (c.driver != nullptr && c.driver->Started()) {
      h = c.driver->Health();
    } else {
      h.state = driver::SyncState::kStopped;
      h.reason = "not started";
    }
    out.push_back(admin::CoinHealth{c.name, std::move(h)});
  }
  return out;
}

void Supervisor::Ready() {
  if (!notifier_.enabled() || thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void Supervisor::Stopping() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
    notifier_.Send("STOPPING=1\nSTATUS=stopping");
  }
}

void Supervisor::Run() {
  const std::chrono::microseconds period =
      notifier_.watchdog() ? *notifier_.watchdog() / 2
                           : std::chrono::duration_cast<std::chrono::microseconds>(kStatusPeriod);
  std::string last_status;
  bool ready_sent = false;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const std::vector<admin::CoinHealth> coins = Snapshot();
    std::string message;
    if (!ready_sent) message = "READY=1\n";
    if (std::string status = StatusText(coins); status != last_status || !ready_sent) {
      message += "STATUS=" + status + "\n";
      last_status = std::move(status);
    }
    if (notifier_.watchdog() && AllRunning(coins)) message += "WATCHDOG=1\n";
    if (!message.empty()) notifier_.Send(message);
    ready_sent = true;
    lock.lock();
    cv_.wait_for(lock, period, [this] { return stopping_; });
  }
}

}  // namespace txg::app
