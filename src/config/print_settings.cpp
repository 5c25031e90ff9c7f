// Prints the table of the coin files' optional settings, as README.md and
// docs/operations.md hold it.
#include <cstdio>

#include "config/settings.h"

int main() {
  std::fputs(txg::config::CoinSettingsTable().c_str(), stdout);
  return 0;
}
