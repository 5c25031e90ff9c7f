// A file system for one store whose background work (LevelDB's memory-table
// writes and compactions) runs on a thread of that store's own. LevelDB's
// own Env runs the background work of every store of the process on one
// thread, so that the index, its outputs index and the other coins' stores
// take turns compacting; with this each compacts on its own.
#pragma once

#include <leveldb/env.h>

#include <memory>

namespace txg::store {

// Wraps `target` (not owned; it must outlive the result), whose file system
// calls it forwards. The thread starts at the first background job and is
// joined when the result is destroyed, which must be after the store using
// it is closed (closing a LevelDB store waits for its scheduled work).
std::unique_ptr<leveldb::Env> NewCompactionThreadEnv(leveldb::Env* target);

}  // namespace txg::store
