// The real file system, with table files read by pread(2) into the caller's
// buffer instead of mapped into memory: the process then holds only what the
// store's caches hold, whatever the size of the index, and the kernel's page
// cache keeps the rest.
#pragma once

#include <leveldb/env.h>

#include <memory>

namespace txg::store {

// One instance for the process, never destroyed (as leveldb::Env::Default()),
// whose files keep their descriptors open up to a fifth of the process's
// descriptor limit.
leveldb::Env* PreadEnv();

// As PreadEnv(), with the kernel told that table files are read at random
// (POSIX_FADV_RANDOM: no read-ahead).
leveldb::Env* PreadEnvWithoutReadAhead();

// An instance whose first `kept_descriptors` files keep their descriptor
// open and later ones open themselves for each read; with `read_ahead`
// false, each file is opened with POSIX_FADV_RANDOM.
std::unique_ptr<leveldb::Env> NewPreadEnv(long kept_descriptors, bool read_ahead = true);

}  // namespace txg::store
