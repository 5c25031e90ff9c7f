#include <cstdio>
#include <cstdlib>

#include "coins/coins.h"
#include "service/startup.h"

int main(int argc, char** argv) {
  txg::coins::RegisterDrivers();
  int status = txg::service::Run(argc, argv);
  // Driver threads may still run: end without tearing down static state
  // under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
