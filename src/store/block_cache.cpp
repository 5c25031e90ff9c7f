#include "store/block_cache.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace txg::store {
namespace {

using Deleter = void (*)(const leveldb::Slice& key, void* value);

struct Entry {
  std::string key;
  size_t hash = 0;
  void* value = nullptr;
  size_t charge = 0;
  Deleter deleter = nullptr;
  // One reference for each handle given out, and one for the cache itself
  // while the entry is listed. Look-ups add theirs under the shared lock, so
  // an entry is never unlisted while one is under way.
  std::atomic<uint32_t> refs{0};
  // Set by look-ups, cleared by the clock hand.
  std::atomic<bool> used{false};
  size_t slot = 0;  // index in the shard's ring
};

void Drop(Entry* e) {
  if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    e->deleter(leveldb::Slice(e->key), e->value);
    delete e;
  }
}

// Aligned so that the locks of neighbouring shards share no cache line.
class alignas(64) Shard {
 public:
  ~Shard() {
    for (Entry* e : ring_) Drop(e);
  }

  void SetCapacity(size_t capacity) { capacity_ = capacity; }

  Entry* Lookup(std::string_view key, size_t hash) {
    std::shared_lock lock(mu_);
    auto it = table_.find(Key{key, hash});
    if (it == table_.end()) return nullptr;
    Entry* e = it->second;
    e->refs.fetch_add(1, std::memory_order_relaxed);
    // A plain load first keeps a hot entry's line shared between readers.
    if (!e->used.load(std::memory_order_relaxed)) e->used.store(true, std::memory_order_relaxed);
    return e;
  }

  // Returns the entry with one reference for the caller.
  Entry* Insert(std::string_view key, size_t hash, void* value, size_t charge, Deleter deleter) {
    auto* e = new Entry;
    e->key.assign(key);
    e->hash = hash;
    e->value = value;
    e->charge = charge;
    e->deleter = deleter;
    if (capacity_ == 0) {
      e->refs.store(1, std::memory_order_relaxed);
      return e;
    }
    e->refs.store(2, std::memory_order_relaxed);
    std::vector<Entry*> unlisted;
    {
      std::unique_lock lock(mu_);
      if (auto it = table_.find(Key{key, hash}); it != table_.end()) {
        unlisted.push_back(it->second);
        Unlist(it->second);
      }
      e->slot = ring_.size();
      ring_.push_back(e);
      table_.emplace(Key{e->key, hash}, e);
      usage_ += charge;
      Evict(unlisted);
    }
    // Deleters run outside the lock: they may be slow, and may use the cache.
    for (Entry* old : unlisted) Drop(old);
    return e;
  }

  void Erase(std::string_view key, size_t hash) {
    Entry* unlisted = nullptr;
    {
      std::unique_lock lock(mu_);
      auto it = table_.find(Key{key, hash});
      if (it == table_.end()) return;
      unlisted = it->second;
      Unlist(unlisted);
    }
    Drop(unlisted);
  }

  void Prune() {
    std::vector<Entry*> unlisted;
    {
      std::unique_lock lock(mu_);
      for (size_t i = ring_.size(); i-- > 0;) {
        Entry* e = ring_[i];
        if (e->refs.load(std::memory_order_acquire) != 1) continue;
        unlisted.push_back(e);
        Unlist(e);
      }
    }
    for (Entry* e : unlisted) Drop(e);
  }

  size_t Usage() {
    std::shared_lock lock(mu_);
    return usage_;
  }

 private:
  // The hash is computed once, by the cache, to pick the shard.
  struct Key {
    std::string_view text;
    size_t hash;
    bool operator==(const Key& o) const { return text == o.text; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.hash; }
  };
  using Table = std::unordered_map<Key, Entry*, KeyHash>;

  // Under the exclusive lock; the caller drops the cache's reference.
  void Unlist(Entry* e) {
    table_.erase(Key{e->key, e->hash});
    Entry* last = ring_.back();
    ring_[e->slot] = last;
    last->slot = e->slot;
    ring_.pop_back();
    if (hand_ >= ring_.size()) hand_ = 0;
    usage_ -= e->charge;
  }

  // Under the exclusive lock. Two turns of the hand at most: the first may
  // only clear the marks of entries looked up since the last pass. Entries
  // in use are passed over, as they would stay in memory anyway.
  void Evict(std::vector<Entry*>& unlisted) {
    for (size_t steps = 2 * ring_.size(); usage_ > capacity_ && steps > 0 && !ring_.empty(); --steps) {
      if (hand_ >= ring_.size()) hand_ = 0;
      Entry* e = ring_[hand_];
      if (e->used.load(std::memory_order_relaxed)) {
        e->used.store(false, std::memory_order_relaxed);
      } else if (e->refs.load(std::memory_order_acquire) == 1) {
        unlisted.push_back(e);
        Unlist(e);
        continue;  // the last entry moved into this slot
      }
      ++hand_;
    }
  }

  std::shared_mutex mu_;
  Table table_;
  std::vector<Entry*> ring_;
  size_t hand_ = 0;
  size_t usage_ = 0;
  size_t capacity_ = 0;
};

class BlockCache final : public leveldb::Cache {
 public:
  explicit BlockCache(size_t capacity) {
    for (Shard& s : shards_) s.SetCapacity((capacity + kShards - 1) / kShards);
  }

  Handle* Insert(const leveldb::Slice& key, void* value, size_t charge, Deleter deleter) override {
    const std::string_view k(key.data(), key.size());
    const size_t h = std::hash<std::string_view>()(k);
    return ToHandle(ShardOf(h).Insert(k, h, value, charge, deleter));
  }

  Handle* Lookup(const leveldb::Slice& key) override {
    const std::string_view k(key.data(), key.size());
    const size_t h = std::hash<std::string_view>()(k);
    return ToHandle(ShardOf(h).Lookup(k, h));
  }

  void Release(Handle* handle) override { Drop(FromHandle(handle)); }

  void* Value(Handle* handle) override { return FromHandle(handle)->value; }

  void Erase(const leveldb::Slice& key) override {
    const std::string_view k(key.data(), key.size());
    const size_t h = std::hash<std::string_view>()(k);
    ShardOf(h).Erase(k, h);
  }

  uint64_t NewId() override { return last_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

  void Prune() override {
    for (Shard& s : shards_) s.Prune();
  }

  size_t TotalCharge() const override {
    size_t total = 0;
    for (Shard& s : shards_) total += s.Usage();
    return total;
  }

 private:
  // Enough shards that inserts of different blocks rarely meet.
  static constexpr size_t kShards = 64;

  static Handle* ToHandle(Entry* e) { return reinterpret_cast<Handle*>(e); }
  static Entry* FromHandle(Handle* h) { return reinterpret_cast<Entry*>(h); }
  // The high bits: the table within a shard uses the low ones.
  Shard& ShardOf(size_t hash) const { return shards_[(hash >> 58) % kShards]; }

  mutable std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> last_id_{0};
};

}  // namespace

leveldb::Cache* NewBlockCache(size_t capacity) { return new BlockCache(capacity); }

}  // namespace txg::store
