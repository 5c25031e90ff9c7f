#include <malloc.h>

#include "app/signals.h"
#include "app/startup.h"
#include "coins/coins.h"

int main(int argc, char** argv) {
  // Replies of addresses with many transactions are megabytes each, built on
  // whichever worker thread serves them. A fixed mmap threshold hands such
  // buffers back to the system when they are freed, instead of letting the
  // allocator raise its threshold and keep them in every worker's arena.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Registering the drivers starts their node clients' threads: the stop
  // signals are blocked first, so that those threads inherit the mask and
  // only the thread that waits for the signals takes them (a SIGTERM
  // delivered to one of them would end the process at once).
  const txg::app::ServiceSignals blocked_before_any_thread;
  txg::coins::RegisterDrivers();
  return txg::app::Run(argc, argv);
}
