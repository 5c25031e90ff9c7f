#include <malloc.h>

#include "app/startup.h"
#include "coins/coins.h"

int main(int argc, char** argv) {
  // Replies of addresses with many transactions are megabytes each, built on
  // whichever worker thread serves them. A fixed mmap threshold hands such
  // buffers back to the system when they are freed, instead of letting the
  // allocator raise its threshold and keep them in every worker's arena.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  txg::coins::RegisterDrivers();
  return txg::app::Run(argc, argv);
}
