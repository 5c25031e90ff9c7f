#include "service/startup.h"

#include <sys/resource.h>

#include <cstdio>
#include <set>
#include <string>

#include "config/config.h"
#include "driver/driver.h"
#include "log/log.h"
#include "service/dispatch.h"
#include "service/server.h"

namespace txg::service {
namespace {

// One line on standard output, flushed at once: the service log writes to the
// same descriptor without going through stdio.
void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Each index keeps up to a thousand table files open and each connection is
// a descriptor: take all the descriptors the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int Run(int argc, char** argv) {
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

  auto loaded = config::LoadServiceConfig(*config_path);
  if (!loaded.ok()) {
    PrintLine(loaded.error());
    return 0;
  }
  const config::ServiceConfig& cfg = *loaded;
  PrintLine(config::DumpServiceConfig(cfg));

  auto logger = log::New(cfg.Log.Logpath, cfg.Log.Loglevel);
  if (!logger.ok()) {
    log::SetServiceLogger(log::DefaultLogger());
    MLOG_ERROR("{}", logger.error());
    return 0;
  }
  log::SetServiceLogger(*logger);

  if (cfg.HttpServer.SignatureKey.empty()) {
    MLOG_ERROR("httpserver.SignatureKey is not set: refusing to start without a signing key");
    return 0;
  }

  Service service(cfg.HttpServer.SignatureKey);

  // A driver is initialised once, however often the list names it.
  std::set<std::string> initialised;
  for (const std::string& name : cfg.CoinType.Type) {
    if (!initialised.insert(name).second) continue;
    auto drv = driver::New(name);
    if (!drv.ok()) {
      MLOG_ERROR("{}", drv.error());
      return 0;
    }
    if (!(*drv)->InitDriver()) {
      MLOG_ERROR("InitDriver error.driver name:{}", name);
      return 0;
    }
  }

  if (Status s = service.Start(cfg.HttpServer.HttpBindAddr); !s.ok()) {
    MLOG_ERROR("{}", s.message());
    return 0;
  }
  service.Wait();
  return 0;
}

}  // namespace txg::service
