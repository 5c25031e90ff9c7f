// The index store's block cache: LevelDB's cache interface, built so that
// threads reading the same blocks do not queue behind one another.
//
// LevelDB's own cache takes a shard mutex for every look-up and every
// release, and readers of a hot block (one long address, one block's
// transactions) all land on the same shard: with a dozen threads they spend
// more time asleep on that mutex than reading. Here a look-up takes its shard's
// lock shared and a release takes no lock; only inserts, erases and evictions
// take it exclusively. Eviction is by the clock algorithm (a second chance for
// each entry looked up since the hand last passed), close to LRU for a cache
// whose entries are blocks of equal size.
//
// Private to the store: nothing outside it includes LevelDB.
#pragma once

#include <leveldb/cache.h>

#include <cstddef>

namespace txg::store {

// A cache of `capacity` bytes of charge in all. As with LevelDB's own cache,
// entries still held by a handle are not evicted, so the total can run over
// the capacity while they are; a capacity of 0 caches nothing.
leveldb::Cache* NewBlockCache(size_t capacity);

}  // namespace txg::store
