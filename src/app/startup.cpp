#include "app/startup.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "app/notify.h"
#include "app/signals.h"
#include "app/supervisor.h"
#include "config/config.h"
#include "core/version.h"
#include "driver/driver.h"
#include "log/log.h"
#include "push/hub.h"
#include "service/dispatch.h"
#include "service/server.h"

namespace txg::app {
namespace {

using service::Service;
using service::ServiceOptions;

// One line on standard output, flushed at once: the service log writes to the
// same descriptor without going through stdio.
void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Each index keeps up to 250 table files open (store::Options'
// max_open_files) besides its log and manifest, and each connection is a
// descriptor: take all the descriptors the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// The exit status of every start-up failure and of a server that cannot
// serve; a clean stop ends with 0, a bad command line with 2.
constexpr int kFailed = 1;
// How long the requests in flight may take to finish at a stop.
constexpr std::chrono::seconds kShutdownGrace{5};

// Every driver start-up has tried to start, stopped (at a block boundary,
// its index closed) when Run ends: after the service, declared later, has
// gone, so no request reaches a stopped driver.
class StartedDrivers {
 public:
  StartedDrivers() = default;
  StartedDrivers(const StartedDrivers&) = delete;
  StartedDrivers& operator=(const StartedDrivers&) = delete;
  ~StartedDrivers() {
    for (auto it = drivers_.rbegin(); it != drivers_.rend(); ++it) (*it)->Stop();
  }
  void Add(driver::Template* driver) { drivers_.push_back(driver); }
  void EndNodeCalls() {
    for (driver::Template* driver : drivers_) driver->EndNodeCalls();
  }

 private:
  std::vector<driver::Template*> drivers_;
};

// Serves until SIGTERM or SIGINT, reopening the service log on SIGHUP, then
// ends in order: no new connection, the requests in flight finished (those
// still waiting on a node once the grace is over get its failure).
int ServeUntilStopped(Service& service, ServiceSignals& signals, StartedDrivers& drivers,
                      Supervisor& supervisor) {
  for (;;) {
    const int sig = signals.Wait();
    if (sig != SIGHUP) {
      MLOG_DEBUG("{}: stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
    if (Status s = log::ServiceLogger().Reopen(); !s.ok()) MLOG_ERROR("{}", s.message());
  }
  supervisor.Stopping();
  signals.LetTheNextStopEndAtOnce();
  service.Shutdown(kShutdownGrace, [&drivers] { drivers.EndNodeCalls(); });
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  // Before any thread is started, so that only ServeUntilStopped takes them.
  ServiceSignals signals;
  RaiseDescriptorLimit();
  const std::string options = config::OptionList();
  std::fputs(options.c_str(), stderr);
  std::fflush(stderr);

  auto config_path = config::ParseCommandLine(argc, argv);
  if (!config_path.ok()) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "txgleaner";
    const std::string usage = config_path.error() + "\nUsage of " + program + ":\n" + options;
    std::fputs(usage.c_str(), stderr);
    std::fflush(stderr);
    return 2;
  }

  if (config_path->version) {
    PrintLine(std::string("txgleaner ") + kVersion);
    return 0;
  }

  auto loaded = config::LoadServiceConfig(config_path->config_path);
  if (!loaded.ok()) {
    PrintLine(loaded.error());
    return kFailed;
  }
  const config::ServiceConfig& cfg = *loaded;
  PrintLine(config::DumpServiceConfig(cfg));

  auto logger = log::New(cfg.Log.Logpath, cfg.Log.Loglevel);
  if (!logger.ok()) {
    log::SetServiceLogger(log::DefaultLogger());
    MLOG_ERROR("{}", logger.error());
    return kFailed;
  }
  log::SetServiceLogger(*logger);

  if (cfg.HttpServer.SignatureKey.empty()) {
    MLOG_ERROR("httpserver.SignatureKey is not set: refusing to start without a signing key");
    return kFailed;
  }

  // The subscriptions: the collectors tell it their blocks, the front end's
  // subscribed connections read from it. Made before both, gone after both.
  push::Hub hub(push::HubOptions{static_cast<size_t>(cfg.Subscribe.MaxConnections),
                                 static_cast<size_t>(cfg.Subscribe.MaxAddresses),
                                 static_cast<size_t>(cfg.Subscribe.MaxQueuedEvents)});
  StartedDrivers drivers;
  // Operators' health and metrics. Made before the service, which reports
  // its traffic to it up to its last connection.
  admin::Admin admin(admin::ConfiguredCoins(cfg.CoinType.Type));
  admin.SetHub(&hub);
  ServiceOptions service_options;
  service_options.signature_max_age = cfg.HttpServer.SignatureMaxAge;
  service_options.hub = &hub;
  Service service(cfg.HttpServer.SignatureKey, service_options);
  service.SetObserver(&admin.observer());

  // A driver is initialised once, however often the list names it.
  std::set<std::string> initialised;
  for (const std::string& name : cfg.CoinType.Type) {
    if (!initialised.insert(name).second) continue;
    auto drv = driver::New(name);
    if (!drv.ok()) {
      MLOG_ERROR("{}", drv.error());
      return kFailed;
    }
    drivers.Add(*drv);
    (*drv)->SetEventSink(&hub.SinkFor(name));
    (*drv)->SetMempoolEventSink(&hub.MempoolSinkFor(name));
    if (!(*drv)->InitDriver()) {
      MLOG_ERROR("InitDriver error.driver name:{}", name);
      return kFailed;
    }
  }

  // What the service manager (systemd) is told, once the listeners are up.
  const Notifier notifier;
  Supervisor supervisor(admin::ConfiguredCoins(cfg.CoinType.Type), notifier);

  // The operators' listener, once the drivers have started.
  if (Status s = admin.Start(cfg.Admin.BindAddr); !s.ok()) {
    MLOG_ERROR("{}", s.message());
    return kFailed;
  }

  if (Status s = service.Start(cfg.HttpServer.HttpBindAddr); !s.ok()) {
    MLOG_ERROR("{}", s.message());
    return kFailed;
  }
  supervisor.Ready();
  return ServeUntilStopped(service, signals, drivers, supervisor);
}

}  // namespace txg::app
