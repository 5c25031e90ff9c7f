// The index store: one ordered key-value store (LevelDB format, bytewise key
// order) per coin. Point reads that tell an absent key from a failure, atomic
// write batches, and forward scans over the keys of a prefix.
//
// An IndexStore is opened once and then shared by any number of threads: the
// underlying store is safe for concurrent reads and writes. Open is called
// before the store is shared; Reopen may run while others read. A write that
// fails may leave a damaged tail in the store's log, which the next open
// drops; so after one the store takes no more writes until it is reopened,
// and then serves what a restart would see.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "core/result.h"
#include "core/sink.h"

namespace leveldb {
class Env;
}

namespace txg::store {

// The store directory of a coin under its configured path: "<db_path><dir>"
// when db_path ends with "/", else "<db_path>/<dir>". An empty db_path gives
// the directory name alone, relative to the working directory.
std::string StoreDirectory(std::string_view db_path, std::string_view dir_name);

// Tuning that never changes the on-disk format: a store written with any
// Options opens and reads with any other, LevelDB's defaults included. A zero
// field keeps LevelDB's own default for it.
struct Options {
  // Cache of uncompressed blocks, for point reads of records (LevelDB: 8 MiB).
  size_t block_cache_bytes = config::MiB(config::kBlockCacheMiB);
  // Bloom filter bits per key; spares a block read per table for absent keys
  // (LevelDB: no filter).
  int bloom_bits_per_key = 10;
  // Memory table size before it is written out (LevelDB: 4 MiB); up to two
  // are held. Records arrive at random txid keys, so every level below the
  // memory table is rewritten as it fills: a large one sorts more before
  // any rewrite (bench_store_tool replay-blocks compares sizes), a small one
  // leaves the memory to the page cache and makes the inserts cheaper
  // (bench/scale compares the sync with both).
  size_t write_buffer_bytes = config::MiB(config::kWriteBufferMiB);
  // Target size of a table file (LevelDB: 2 MiB). Larger files make fewer,
  // larger rewrites of the levels below. Each open table holds its index
  // and filter blocks in memory, about 1.2 % of its bytes.
  size_t max_file_bytes = size_t{64} << 20;
  // Open table files kept (LevelDB: 1000): with the file size above, the
  // memory of their index and filter blocks stays below about 200 MiB and
  // an index of up to 16 GB is held open whole.
  int max_open_files = 250;
  // Uncompressed size of a table block (LevelDB: 4 KiB). Every block a read
  // touches is one look-up under a lock of the block cache, where concurrent
  // scans of one address contend: larger blocks mean fewer of them, at the
  // price of point reads that miss the cache (bench/query measures both).
  size_t block_bytes = size_t{16} << 10;
  // Snappy compression of table blocks (LevelDB's default). Off trades disk
  // bytes for the compaction's CPU time.
  bool compress = config::kCompress.flag;
  // LevelDB maps up to a thousand table files into memory, which the
  // process's resident size then counts as the index grows; off (the
  // default), table files are read with pread and only the caches above
  // stay resident. Ignored when `env` is given.
  bool map_table_files = false;
  // The kernel's read-ahead on table files (on: as the file system does by
  // default). Off, each read of a block reads that block alone
  // (POSIX_FADV_RANDOM): on an index far larger than the memory left for
  // its pages, read-ahead fills that memory with neighbours of random point
  // reads, at the price of compactions reading their tables a block at a
  // time. Applies to files read with pread (map_table_files off).
  bool read_ahead = config::kReadAhead.flag;
  // Receives the store's own lines: the directory it opens, a failure to
  // open, a value a scan cannot decode.
  LineSink info_log;
  // The file system the store uses; null for the real one. Tests put one
  // here that fails writes.
  leveldb::Env* env = nullptr;

  // LevelDB's defaults, every size field zero.
  static Options LevelDbDefaults() {
    return Options{0, 0, 0, 0, 0, 0, true, true, true, {}, nullptr};
  }
};

// Visits one entry of a scan; a non-ok status stops the scan and is returned
// by it. The views are valid only during the call.
using ScanVisitor = std::function<Status(std::string_view key, std::string_view value)>;

class IndexStore {
  struct Impl;
  class Use;

 public:
  // One unit of atomic writing: queued puts and deletes, applied in order by
  // one Write. A batch of a store that is not open fails on Write, and so
  // does one made before a failed write of its store (its contents may rest
  // on that write).
  class Batch {
   public:
    Batch(Batch&&) noexcept;
    Batch& operator=(Batch&&) noexcept;
    ~Batch();

    void Set(std::string_view key, std::string_view value);
    void Delete(std::string_view key);
    // Queues the operations of `other` (of the same store) after these.
    void Append(const Batch& other);
    // Applies every queued operation at once, or none of them; no forced
    // flush to disk. The batch is left as it was (write it once).
    Status Write();

   private:
    friend class IndexStore;
    struct Rep;
    explicit Batch(std::shared_ptr<Impl> impl);
    std::unique_ptr<Rep> rep_;
  };

  // A consistent read view: the store as it was when the snapshot was taken.
  // A live snapshot holds the store open: Reopen waits for it to be dropped.
  class Snapshot {
   public:
    Snapshot(Snapshot&&) noexcept;
    Snapshot& operator=(Snapshot&&) noexcept;
    ~Snapshot();

    Result<std::string> Get(std::string_view key) const;
    Result<std::string> PrefixScan(std::string_view prefix) const;
    Status ScanPrefix(std::string_view prefix, const ScanVisitor& visit) const;
    // As IndexStore::ScanPrefixFrom, in the snapshot.
    Status ScanPrefixFrom(std::string_view prefix, std::string_view start_after,
                          const ScanVisitor& visit) const;

   private:
    friend class IndexStore;
    struct Rep;
    explicit Snapshot(std::shared_ptr<Impl> impl);
    std::unique_ptr<Rep> rep_;
  };

  IndexStore();
  ~IndexStore();
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  // Opens the store at `directory`, creating it (and missing parents) when
  // absent. Fails when the directory cannot be made, the store is damaged or
  // another handle, in this process or another, holds it.
  Status Open(const std::string& directory, const Options& options = Options());

  // Closes the store and opens its directory again with the same options,
  // once the reads in progress and the live snapshots are done; reads made
  // meanwhile fail with "index store is being reopened". On failure the
  // store is left not open (and needs_reopen stays true). Called by the
  // store's writer (the collector, before a pass) while needs_reopen() is
  // true; the caller must hold no snapshot of this store.
  Status Reopen();
  // True after a write failed, until a Reopen succeeds; writes fail
  // meanwhile.
  bool needs_reopen() const;

  // Opens StoreDirectory(db_path, dir_name) after printing "<label> <dir>"
  // on standard output; on failure prints the error's text on a line of its
  // own and returns false, leaving the handle not open.
  bool InitGoleveldb(std::string_view db_path, std::string_view dir_name, std::string_view label,
                     const Options& options = Options());

  // True once an Open succeeded, until a Reopen fails; a Reopen in progress
  // leaves it true.
  bool is_open() const;
  // The error of the last failed Open or Reopen; empty while the store is
  // open or was never opened.
  std::string open_error() const;

  // The value of `key`; a NotFound status when the key is absent.
  Result<std::string> Get(std::string_view key) const;
  // The read the index's readers make: an absent key reads as an empty value,
  // so that only a failure is an error.
  Result<std::string> GetOrEmpty(std::string_view key) const;

  // The JSON array text of the values of every key that begins with
  // `prefix`, each decoded as a JSON string, in ascending key order ("[]"
  // when nothing matches). A value that is not a JSON string fails the whole
  // scan with the decoding error, printed as "Unmarshal err : <text>".
  Result<std::string> PrefixScan(std::string_view prefix) const;

  // Visits every entry whose key begins with `prefix`, in ascending key
  // order, as the store was when the scan began.
  Status ScanPrefix(std::string_view prefix, const ScanVisitor& visit) const;

  // As ScanPrefix, but only the keys that sort strictly after `start_after`
  // (a whole key, compared bytewise): the scan seeks there rather than
  // walking from the prefix, so a page costs the same wherever it lies. A
  // `start_after` below the prefix visits every key of the prefix.
  Status ScanPrefixFrom(std::string_view prefix, std::string_view start_after,
                        const ScanVisitor& visit) const;

  Batch NewBatch() const;
  Snapshot NewSnapshot() const;

  // Merges every level of the store into its last and returns when done,
  // so that no compaction is left pending (for tools that then read or
  // measure beside it). A failure of the merge shows in the next write.
  Status CompactAll() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace txg::store
