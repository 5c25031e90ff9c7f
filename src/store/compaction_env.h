// A file system environment whose background work, LevelDB's memtable
// writes and compactions, runs on a thread of its own. leveldb::Env::Default()
// has one such thread for every store of the process, so without this a
// store's memtable write waits behind another store's long compaction, and
// its writers stall meanwhile.
#pragma once

#include <leveldb/env.h>

#include <memory>

namespace txg::store {

// Wraps `base` (not owned; it must outlive the result). The thread is
// joined when the environment is destroyed, after the work queued until
// then has run: destroy it only after every store that uses it is closed.
std::unique_ptr<leveldb::Env> NewCompactionThreadEnv(leveldb::Env* base);

}  // namespace txg::store
