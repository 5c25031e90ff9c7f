/*
 * Keeps one LevelDB database behind IndexStore and lets it be closed and opened again while other
 * threads use it. An access makes a Use, which counts itself in the shared Impl and then works on
 * the open handle; Replace turns new uses away, waits for the count to reach zero and swaps the
 * handle. Reads, scans, batch writes and snapshots all go through a Use, and a snapshot keeps its
 * own for as long as it lives. A failed batch write bars further writes until the database is
 * opened again, and batches made before the failure stay refused even then.
 */
#include "store/store.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "json/json.h"
#include "log/log.h"
#include "store/compaction_thread.h"
#include "store/pread_env.h"
#include "store/records.h"

namespace txg::store {
namespace {

constexpr std::string_view kNotOpen = "index store is not open";
constexpr std::string_view kReopening = "index store is being reopened";

// Neither conversion copies: the result points at the caller's bytes and is valid only as long as
// they are.
leveldb::Slice ToSlice(std::string_view s) {
  return leveldb::Slice(s.data(), s.size());
}
std::string_view ToView(const leveldb::Slice& s) {
  return std::string_view(s.data(), s.size());
}

Status NotOpen() {
  return Status::Error(std::string(kNotOpen));
}

// A diagnostic line: the label, a blank, the text.
void PrintLine(const LineSink& sink, std::string_view label, std::string_view text) {
  std::string line;
  line.reserve(label.size() + 1 + text.size());
  line.append(label).append(" ").append(text);
  log::Report(sink, line);
}

}  // namespace

// Adds a slash only where one is missing: "/data" and "/data/" with "index" both give
// "/data/index". An empty db_path adds none, so the result stays relative instead of starting at
// the root.
std::string StoreDirectory(std::string_view db_path, std::string_view dir_name) {
  std::string dir(db_path);
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  dir.append(dir_name);
  return dir;
}

namespace {

// An open database with the file system, cache and filter it uses. Members
// are destroyed in reverse order: the database before the cache, the filter
// and its compaction thread.
struct Handle {
  std::unique_ptr<leveldb::Env> env;
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  std::unique_ptr<leveldb::Cache> cache;
  std::unique_ptr<leveldb::DB> db;
};

Result<std::unique_ptr<Handle>> OpenHandle(const std::string& directory, const Options& options) {
  if (directory.empty()) return Status::Error("index store: empty directory");
  std::error_code ec;
  // Makes missing parent directories too. A directory that already exists is no error and leaves
  // ec clear.
  std::filesystem::create_directories(directory, ec);
  if (ec) return Status::Error("mkdir " + directory + ": " + ec.message());

  auto handle = std::make_unique<Handle>();
  leveldb::Options opts;
  opts.create_if_missing = true;
  leveldb::Env* files = leveldb::Env::Default();
  // An env given in the options wins over map_table_files and read_ahead, which then have no
  // effect. With mapping allowed and no env given, LevelDB's default env is used.
  if (options.env) {
    files = options.env;
  } else if (!options.map_table_files) {
    files = options.read_ahead ? PreadEnv() : PreadEnvWithoutReadAhead();
  }
  handle->env = NewCompactionThreadEnv(files);
  // LevelDB takes env, filter and cache as plain pointers and does not free them. The handle owns
  // them so that they last as long as the database does.
  opts.env = handle->env.get();
  if (options.bloom_bits_per_key > 0) {
    handle->filter.reset(leveldb::NewBloomFilterPolicy(options.bloom_bits_per_key));
    opts.filter_policy = handle->filter.get();
  }
  // For this and the sizes below, zero means that LevelDB's own default stays in force, not that
  // the feature is off.
  if (options.block_cache_bytes > 0) {
    handle->cache.reset(leveldb::NewLRUCache(options.block_cache_bytes));
    opts.block_cache = handle->cache.get();
  }
  if (options.write_buffer_bytes > 0) opts.write_buffer_size = options.write_buffer_bytes;
  if (options.max_file_bytes > 0) opts.max_file_size = options.max_file_bytes;
  if (options.max_open_files > 0) opts.max_open_files = options.max_open_files;
  if (options.block_bytes > 0) opts.block_size = options.block_bytes;
  if (!options.compress) opts.compression = leveldb::kNoCompression;

  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(opts, directory, &db);
  // On failure no database was handed over; the handle goes out of scope here and frees the env,
  // filter and cache made for it.
  if (!s.ok()) return Status::Error(s.ToString());
  handle->db.reset(db);
  return handle;
}

}  // namespace

// The store's state for its whole life, shared with its batches and
// snapshots. Every use of the database counts itself in `users` for its
// duration; a reopen first sets `closing`, which new uses see and fail on,
// then waits for `users` to drop to zero before it replaces the handle, so
// that no use ever meets a closed database.
struct IndexStore::Impl {
  // Kept from Open so that Reopen can use the same settings. An empty directory is how Reopen
  // knows that there was no Open.
  std::string directory;
  Options options;

  std::atomic<uint32_t> users{0};
  std::atomic<bool> closing{false};
  // Replaced only while `closing` is set and `users` is zero.
  std::unique_ptr<Handle> handle;

  // Failed writes so far, and whether one awaits a reopen.
  std::atomic<uint64_t> failed_writes{0};
  std::atomic<bool> reopen_due{false};

  std::mutex open_mutex;  // one Open or Reopen at a time
  std::atomic<bool> open{false};
  mutable std::mutex error_mutex;
  std::string open_error;  // guarded by error_mutex

  // Replaces the handle with one opened from `directory` and `options`,
  // under open_mutex.
  Status Replace() {
    // The order matters. Replace sets closing and then reads users, while a Use raises users and
    // then reads closing, so at least one of them sees the other: either the use backs out or this
    // loop waits for it. Live snapshots count as uses, so a thread that holds one must drop it
    // before it calls Reopen, or this wait never ends.
    closing.store(true);
    for (uint32_t n; (n = users.load()) != 0;) users.wait(n);
    // The old database has to be closed before the new one is opened, because LevelDB locks its
    // directory and would refuse a second open. If opening then fails, handle stays null and later
    // uses report that the store is not open.
    handle.reset();
    auto opened = OpenHandle(directory, options);
    Status s = opened.ok() ? Status::Ok() : opened.status();
    if (opened.ok()) handle = std::move(opened).value();
    {
      std::lock_guard lock(error_mutex);
      open_error = s.message();
    }
    open.store(s.ok());
    // Cleared last: a use that sees closing unset goes straight on to read handle, which must be
    // final by then.
    closing.store(false);
    return s;
  }
};

// One use of the database: while it lives the database stays open. A use
// begun while the store is being reopened, or is not open, fails at once.
class IndexStore::Use {
 public:
  explicit Use(Impl& impl) : impl_(impl) {
    // Counted before closing is looked at. The other way round, Replace could find users at zero
    // and close the database between the check and the count.
    impl_.users.fetch_add(1);
    if (impl_.closing.load()) {
      Leave();
      status_ = Status::Error(std::string(kReopening));
    } else if (!impl_.handle) {
      Leave();
      status_ = NotOpen();
    } else {
      db_ = impl_.handle->db.get();
    }
  }
  ~Use() {
    // A use that was turned away has already left in the constructor and has no db_, so it must
    // not be counted down twice.
    if (db_) Leave();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  bool ok() const { return db_ != nullptr; }
  const Status& status() const { return status_; }
  leveldb::DB& db() const { return *db_; }

  Result<std::string> Get(const leveldb::ReadOptions& read, std::string_view key) const {
    if (!db_) return status_;
    std::string value;
    leveldb::Status s = db_->Get(read, ToSlice(key), &value);
    if (s.ok()) return value;
    if (s.IsNotFound()) return Status::NotFound("leveldb: not found");
    return Status::Error(s.ToString());
  }

  // Visits the keys of `prefix`; with `start_after`, only those that sort
  // strictly after it.
  Status Scan(const leveldb::ReadOptions& read, std::string_view prefix,
              std::optional<std::string_view> start_after, const ScanVisitor& visit) const {
    if (!db_) return status_;
    // Without an explicit snapshot the iterator takes its own, so a scan
    // never mixes states.
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(read));
    // Starts at the later of the two keys. With prefix "ab", a start_after of "aa" starts at "ab",
    // and "abc" starts at "abc", which the next line skips if it exists. A start_after beyond the
    // prefix, such as "b", meets no matching key and the scan ends with Ok.
    it->Seek(ToSlice(start_after ? std::max(prefix, *start_after) : prefix));
    if (start_after && it->Valid() && ToView(it->key()) == *start_after) it->Next();
    for (; it->Valid(); it->Next()) {
      std::string_view key = ToView(it->key());
      if (!key.starts_with(prefix)) break;
      // The views passed to the visitor point into the iterator and hold only until it moves on,
      // so a visitor has to copy what it keeps. An error from the visitor ends the scan and is
      // returned as it is.
      Status s = visit(key, ToView(it->value()));
      if (!s.ok()) return s;
    }
    // The iterator becomes invalid on a read error just as it does at the end of the keys. Without
    // this check a damaged table would look like a shorter result.
    if (leveldb::Status s = it->status(); !s.ok()) return Status::Error(s.ToString());
    return Status::Ok();
  }

  // Gives the values under the prefix, each a JSON string, as one JSON array in key order. No
  // matching key gives an empty array. One value that does not decode fails the whole call, and
  // what was gathered so far is dropped.
  Result<std::string> PrefixScan(const leveldb::ReadOptions& read, std::string_view prefix) const {
    json::Writer out;
    out.BeginArray();
    Status s = Scan(read, prefix, std::nullopt, [&](std::string_view, std::string_view value) {
      auto item = DecodeStringValue(value);
      if (!item.ok()) {
        PrintLine(impl_.options.info_log, "Unmarshal err :", item.error());
        return item.status();
      }
      out.String(*item);
      return Status::Ok();
    });
    if (!s.ok()) return s;
    out.EndArray();
    if (!out.status().ok()) {
      PrintLine(impl_.options.info_log, "Marshal err :", out.status().message());
      return out.status();
    }
    return out.Take();
  }

 private:
  void Leave() {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last use.
    // Only Replace waits on the count, and it sets closing first, so no wake-up is needed while
    // closing is unset.
    if (impl_.users.fetch_sub(1) == 1 && impl_.closing.load()) impl_.users.notify_all();
  }

  Impl& impl_;
  leveldb::DB* db_ = nullptr;
  Status status_;
};

IndexStore::IndexStore() : impl_(std::make_shared<Impl>()) {}
IndexStore::~IndexStore() = default;

Status IndexStore::Open(const std::string& directory, const Options& options) {
  std::lock_guard lock(impl_->open_mutex);
  // Only a store that is open refuses. After a failed Open or Reopen the flag is unset, so Open
  // may be tried again, with another directory if need be.
  if (impl_->open.load()) return Status::Error("index store is already open");
  impl_->directory = directory;
  impl_->options = options;
  impl_->reopen_due = false;
  return impl_->Replace();
}

Status IndexStore::Reopen() {
  std::lock_guard lock(impl_->open_mutex);
  if (impl_->directory.empty()) return Status::Error("index store was never opened");
  Status s = impl_->Replace();
  // If the reopen fails, a pending reopen_due stays set, so needs_reopen keeps telling the caller
  // to try again.
  if (s.ok()) impl_->reopen_due = false;
  return s;
}

bool IndexStore::needs_reopen() const {
  return impl_->reopen_due.load();
}

// Changes only at the end of Replace. During a reopen it still gives the earlier answer, although
// uses fail in that time.
bool IndexStore::is_open() const {
  return impl_->open.load();
}

std::string IndexStore::open_error() const {
  std::lock_guard lock(impl_->error_mutex);
  return impl_->open_error;
}

bool IndexStore::InitGoleveldb(std::string_view db_path, std::string_view dir_name,
                               std::string_view label, const Options& options) {
  std::string dir = StoreDirectory(db_path, dir_name);
  // Printed before the attempt, so the log names the directory even when opening it fails.
  PrintLine(options.info_log, label, dir);
  Status s = Open(dir, options);
  if (!s.ok()) {
    log::Report(options.info_log, s.message());
    return false;
  }
  return true;
}

Result<std::string> IndexStore::Get(std::string_view key) const {
  // The temporary Use lives to the end of the full expression, so the database stays open until
  // the result has been built. The one-line scans below rely on the same rule.
  return Use(*impl_).Get(leveldb::ReadOptions(), key);
}

Result<std::string> IndexStore::GetOrEmpty(std::string_view key) const {
  auto value = Get(key);
  // Only a missing key turns into the empty string; a store that is closed or cannot be read still
  // gives its error. The caller cannot tell a missing key from a stored empty value.
  if (value.IsNotFound()) return std::string();
  return value;
}

Result<std::string> IndexStore::PrefixScan(std::string_view prefix) const {
  return Use(*impl_).PrefixScan(leveldb::ReadOptions(), prefix);
}

Status IndexStore::CompactAll() const {
  Use use(*impl_);
  if (!use.ok()) return use.status();
  // Two null bounds mean the whole key range. The call returns when the compaction is done, and a
  // reopen has to wait for it that long.
  use.db().CompactRange(nullptr, nullptr);
  return Status::Ok();
}

Status IndexStore::ScanPrefix(std::string_view prefix, const ScanVisitor& visit) const {
  return Use(*impl_).Scan(leveldb::ReadOptions(), prefix, std::nullopt, visit);
}

Status IndexStore::ScanPrefixFrom(std::string_view prefix, std::string_view start_after,
                                  const ScanVisitor& visit) const {
  return Use(*impl_).Scan(leveldb::ReadOptions(), prefix, start_after, visit);
}

// --- Batch ---

struct IndexStore::Batch::Rep {
  std::shared_ptr<Impl> impl;
  uint64_t failed_writes = 0;  // the store's count when the batch was made
  leveldb::WriteBatch batch;
};

IndexStore::Batch::Batch(std::shared_ptr<Impl> impl) : rep_(std::make_unique<Rep>()) {
  rep_->impl = std::move(impl);
  rep_->failed_writes = rep_->impl->failed_writes.load();
}
IndexStore::Batch::Batch(Batch&&) noexcept = default;
IndexStore::Batch& IndexStore::Batch::operator=(Batch&&) noexcept = default;
IndexStore::Batch::~Batch() = default;

void IndexStore::Batch::Set(std::string_view key, std::string_view value) {
  // LevelDB copies key and value into the batch, so the caller's views need to last only for this
  // call.
  rep_->batch.Put(ToSlice(key), ToSlice(value));
}

void IndexStore::Batch::Delete(std::string_view key) {
  rep_->batch.Delete(ToSlice(key));
}

// Copies the other batch's entries behind the ones already here and leaves the other batch as it
// was. Entries apply in order, so for a key in both the appended one wins.
void IndexStore::Batch::Append(const Batch& other) {
  rep_->batch.Append(other.rep_->batch);
}

Status IndexStore::Batch::Write() {
  Impl& impl = *rep_->impl;
  Use use(impl);
  if (!use.ok()) return use.status();
  if (impl.reopen_due.load())
    return Status::Error("index store: a write failed; it takes no writes until reopened");
  // Catches what reopen_due no longer shows once a reopen has cleared it. A batch made at count 0
  // is refused after one failed write, as 1 differs from 0, since it may build on data that was
  // not stored. The caller has to make a new batch.
  if (impl.failed_writes.load() != rep_->failed_writes) {
    return Status::Error("index store: the batch was made before a failed write");
  }
  leveldb::WriteOptions write;
  // Write returns without waiting for the disk. A crash of the process loses nothing that was
  // written, but a crash of the machine may lose the latest batches.
  write.sync = false;
  leveldb::Status s = use.db().Write(write, &rep_->batch);
  if (!s.ok()) {
    impl.failed_writes.fetch_add(1);
    impl.reopen_due.store(true);
    return Status::Error(s.ToString());
  }
  return Status::Ok();
}

IndexStore::Batch IndexStore::NewBatch() const {
  return Batch(impl_);
}

// --- Snapshot ---

struct IndexStore::Snapshot::Rep {
  std::shared_ptr<Impl> impl;
  std::optional<Use> use;
  const leveldb::Snapshot* snapshot = nullptr;

  // The snapshot is released while the use still keeps the database open. Members then go in
  // reverse order, so the use leaves before its reference to impl is dropped; the order of the
  // fields must stay as it is.
  ~Rep() {
    if (snapshot) use->db().ReleaseSnapshot(snapshot);
  }
  leveldb::ReadOptions Read() const {
    leveldb::ReadOptions read;
    read.snapshot = snapshot;
    return read;
  }
};

IndexStore::Snapshot::Snapshot(std::shared_ptr<Impl> impl) : rep_(std::make_unique<Rep>()) {
  rep_->impl = std::move(impl);
  rep_->use.emplace(*rep_->impl);
  // If the store is not open, no snapshot is taken and construction still succeeds. The reads then
  // return the status kept in the use, and go on doing so even after the store opens.
  if (rep_->use->ok()) rep_->snapshot = rep_->use->db().GetSnapshot();
}
IndexStore::Snapshot::Snapshot(Snapshot&&) noexcept = default;
IndexStore::Snapshot& IndexStore::Snapshot::operator=(Snapshot&&) noexcept = default;
IndexStore::Snapshot::~Snapshot() = default;

Result<std::string> IndexStore::Snapshot::Get(std::string_view key) const {
  return rep_->use->Get(rep_->Read(), key);
}

Result<std::string> IndexStore::Snapshot::PrefixScan(std::string_view prefix) const {
  return rep_->use->PrefixScan(rep_->Read(), prefix);
}

Status IndexStore::Snapshot::ScanPrefix(std::string_view prefix, const ScanVisitor& visit) const {
  return rep_->use->Scan(rep_->Read(), prefix, std::nullopt, visit);
}

Status IndexStore::Snapshot::ScanPrefixFrom(std::string_view prefix, std::string_view start_after,
                                            const ScanVisitor& visit) const {
  return rep_->use->Scan(rep_->Read(), prefix, start_after, visit);
}

IndexStore::Snapshot IndexStore::NewSnapshot() const {
  return Snapshot(impl_);
}

}  // namespace txg::store
