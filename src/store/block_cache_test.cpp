#include "store/block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace txg::store {
namespace {

// Values are heap ints; every deletion is counted, so a test can tell an
// entry freed too early, twice, or never.
std::atomic<int> deleted{0};

void DeleteInt(const leveldb::Slice&, void* value) {
  delete static_cast<int*>(value);
  deleted.fetch_add(1);
}

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { deleted = 0; }

  leveldb::Cache::Handle* Insert(leveldb::Cache& cache, const std::string& key, int value, size_t charge = 1) {
    return cache.Insert(key, new int(value), charge, &DeleteInt);
  }
  // The value cached under the key, or -1.
  int Get(leveldb::Cache& cache, const std::string& key) {
    leveldb::Cache::Handle* h = cache.Lookup(key);
    if (h == nullptr) return -1;
    int v = *static_cast<int*>(cache.Value(h));
    cache.Release(h);
    return v;
  }
};

TEST_F(BlockCacheTest, EntriesLiveWhileListedOrHeld) {
  std::unique_ptr<leveldb::Cache> cache(NewBlockCache(1 << 20));
  cache->Release(Insert(*cache, "a", 1));
  leveldb::Cache::Handle* held = Insert(*cache, "b", 2);
  EXPECT_EQ(Get(*cache, "a"), 1);
  EXPECT_EQ(Get(*cache, "b"), 2);
  EXPECT_EQ(Get(*cache, "c"), -1);
  EXPECT_EQ(cache->TotalCharge(), 2u);

  // Replacing or erasing unlists at once, and frees once no handle is left.
  cache->Release(Insert(*cache, "b", 3));
  EXPECT_EQ(Get(*cache, "b"), 3);
  EXPECT_EQ(*static_cast<int*>(cache->Value(held)), 2);
  EXPECT_EQ(deleted, 0);
  cache->Release(held);
  EXPECT_EQ(deleted, 1);
  cache->Erase("a");
  EXPECT_EQ(Get(*cache, "a"), -1);
  EXPECT_EQ(deleted, 2);
  cache->Erase("a");  // absent: nothing happens
  EXPECT_EQ(deleted, 2);

  EXPECT_NE(cache->NewId(), cache->NewId());
  cache.reset();
  EXPECT_EQ(deleted, 3);
}

TEST_F(BlockCacheTest, EvictsUnusedEntriesToStayWithinCapacity) {
  const size_t capacity = 1024;
  std::unique_ptr<leveldb::Cache> cache(NewBlockCache(capacity));
  leveldb::Cache::Handle* held = Insert(*cache, "held", 7, 10);
  const int n = 20000;
  for (int i = 0; i < n; ++i) cache->Release(Insert(*cache, "k" + std::to_string(i), i, 10));
  // Shards round their part of the capacity up; an entry in use stays.
  EXPECT_LE(cache->TotalCharge(), capacity + 64 * 10);
  EXPECT_GT(cache->TotalCharge(), capacity / 2);
  EXPECT_EQ(Get(*cache, "held"), 7);
  EXPECT_EQ(Get(*cache, "k" + std::to_string(n - 1)), n - 1);
  const int listed = static_cast<int>(cache->TotalCharge() / 10);
  EXPECT_EQ(deleted, n + 1 - listed);

  cache->Prune();  // drops every entry not in use
  EXPECT_EQ(cache->TotalCharge(), 10u);
  EXPECT_EQ(deleted, n);
  cache->Release(held);
  EXPECT_EQ(Get(*cache, "held"), 7);
}

TEST_F(BlockCacheTest, ZeroCapacityCachesNothing) {
  std::unique_ptr<leveldb::Cache> cache(NewBlockCache(0));
  leveldb::Cache::Handle* h = Insert(*cache, "a", 1);
  EXPECT_EQ(*static_cast<int*>(cache->Value(h)), 1);
  EXPECT_EQ(Get(*cache, "a"), -1);
  cache->Release(h);
  EXPECT_EQ(deleted, 1);
}

// Readers, writers and evictions on a few hot keys at once: every look-up
// must see the value its key was last given (the value encodes the key), and
// every value must be freed exactly once (ASan tells a use after free).
TEST_F(BlockCacheTest, ConcurrentUseFreesEachValueOnce) {
  std::atomic<int> inserted{0};
  {
    std::unique_ptr<leveldb::Cache> cache(NewBlockCache(64 * 2));
    std::vector<std::thread> threads;
    std::atomic<bool> wrong{false};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int i = 0; i < 20000; ++i) {
          const int k = static_cast<int>(rng() % 200);
          const std::string key = std::to_string(k);
          switch (rng() % 4) {
            case 0:
              cache->Release(Insert(*cache, key, k * 1000 + t));
              inserted.fetch_add(1);
              break;
            case 1:
              cache->Erase(key);
              break;
            default:
              if (leveldb::Cache::Handle* h = cache->Lookup(key)) {
                if (*static_cast<int*>(cache->Value(h)) / 1000 != k) wrong = true;
                cache->Release(h);
              }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(wrong);
  }
  EXPECT_EQ(deleted, inserted);
}

}  // namespace
}  // namespace txg::store
