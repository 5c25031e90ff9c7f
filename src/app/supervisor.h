// What the service manager is told about the coins: STATUS= with each coin's
// state and heights, and the watchdog fed (WATCHDOG=1 at half its period)
// only while no configured driver has stopped, so that a driver stopped for
// good (an index that cannot be opened, a fork deeper than MaxReorgDepth)
// gets the process restarted while the other coins' drivers go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "admin/readiness.h"
#include "app/notify.h"

namespace txg::app {

// One line, e.g. "BTC: in sync, mirrored 112, node 113; LTC: stopped,
// mirrored ?, node ? (the index could not be opened: ...)"; "?" for what is
// not known yet.
std::string StatusText(const std::vector<admin::CoinHealth>& coins);

// True while every coin's driver runs: none has stopped.
bool AllRunning(const std::vector<admin::CoinHealth>& coins);

class Supervisor {
 public:
  // How often STATUS is refreshed when the manager expects no watchdog pings.
  static constexpr std::chrono::seconds kStatusPeriod{5};

  // `coins`: every configured coin; `notifier` must outlive the supervisor.
  Supervisor(std::vector<admin::Coin> coins, const Notifier& notifier);
  ~Supervisor();  // Stopping, if not called
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The listeners are up: READY=1 with the first STATUS, then STATUS on
  // every change and WATCHDOG=1 while every driver runs, from a thread of
  // its own. Nothing without a manager to tell.
  void Ready();
  // The process is stopping: STOPPING=1, and the thread ends (the drivers'
  // own stop must not starve the watchdog into a kill). Idempotent.
  void Stopping();

 private:
  std::vector<admin::CoinHealth> Snapshot() const;
  void Run();

  const std::vector<admin::Coin> coins_;
  const Notifier& notifier_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace txg::app
