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

// An instance whose first `kept_descriptors` files keep their descriptor
// open and later ones open themselves for each read.
std::unique_ptr<leveldb::Env> NewPreadEnv(long kept_descriptors);

}  // namespace txg::store
