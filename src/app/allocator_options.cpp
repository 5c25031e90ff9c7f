// The options jemalloc reads at the process's first allocation, linked into
// the service with jemalloc itself (MALLOC_CONF in the environment still
// overrides them, for a trial). A background thread returns freed pages to
// the kernel on a clock, after one second instead of ten, instead of on
// whichever thread allocates next: the memory tables that the stores drop
// while syncing (tens of MiB at a time) then leave the resident size before
// the next ones are full. Measured side by side over a 1M-transaction sync:
// 811 against 884 MiB peak resident at the same rate (docs/operations.md,
// "Memory").
extern "C" {
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): jemalloc's name
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
