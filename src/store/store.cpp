#include "store/store.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "json/json.h"
#include "log/log.h"
#include "store/records.h"

namespace txg::store {
namespace {

constexpr std::string_view kNotOpen = "index store is not open";

leveldb::Slice ToSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }
std::string_view ToView(const leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }

Status NotOpen() { return Status::Error(std::string(kNotOpen)); }

// A diagnostic line: the label, a blank, the text.
void PrintLine(const LineSink& sink, std::string_view label, std::string_view text) {
  std::string line;
  line.reserve(label.size() + 1 + text.size());
  line.append(label).append(" ").append(text);
  log::Report(sink, line);
}

}  // namespace

std::string StoreDirectory(std::string_view db_path, std::string_view dir_name) {
  std::string dir(db_path);
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  dir.append(dir_name);
  return dir;
}

// Members are destroyed in reverse order: the store before the cache and the
// filter it uses.
struct IndexStore::Impl {
  LineSink info_log;
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  std::unique_ptr<leveldb::Cache> cache;
  std::unique_ptr<leveldb::DB> db;

  Result<std::string> Get(const leveldb::ReadOptions& read, std::string_view key) const {
    std::string value;
    leveldb::Status s = db->Get(read, ToSlice(key), &value);
    if (s.ok()) return value;
    if (s.IsNotFound()) return Status::NotFound("leveldb: not found");
    return Status::Error(s.ToString());
  }

  Status Scan(leveldb::ReadOptions read, std::string_view prefix, const ScanVisitor& visit) const {
    // Without an explicit snapshot the iterator takes its own, so a scan
    // never mixes states.
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(read));
    for (it->Seek(ToSlice(prefix)); it->Valid(); it->Next()) {
      std::string_view key = ToView(it->key());
      if (!key.starts_with(prefix)) break;
      Status s = visit(key, ToView(it->value()));
      if (!s.ok()) return s;
    }
    if (leveldb::Status s = it->status(); !s.ok()) return Status::Error(s.ToString());
    return Status::Ok();
  }

  Result<std::string> PrefixScan(const leveldb::ReadOptions& read, std::string_view prefix) const {
    json::Writer out;
    out.BeginArray();
    Status s = Scan(read, prefix, [&](std::string_view, std::string_view value) {
      auto item = DecodeStringValue(value);
      if (!item.ok()) {
        PrintLine(info_log, "Unmarshal err :", item.error());
        return item.status();
      }
      out.String(*item);
      return Status::Ok();
    });
    if (!s.ok()) return s;
    out.EndArray();
    if (!out.status().ok()) {
      PrintLine(info_log, "Marshal err :", out.status().message());
      return out.status();
    }
    return out.Take();
  }
};

IndexStore::IndexStore() = default;
IndexStore::~IndexStore() = default;

Status IndexStore::Open(const std::string& directory, const Options& options) {
  if (impl_) return Status::Error("index store is already open");
  if (directory.empty()) return Status::Error("index store: empty directory");

  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return Status::Error("mkdir " + directory + ": " + ec.message());

  auto impl = std::make_shared<Impl>();
  impl->info_log = options.info_log;
  leveldb::Options opts;
  opts.create_if_missing = true;
  if (options.bloom_bits_per_key > 0) {
    impl->filter.reset(leveldb::NewBloomFilterPolicy(options.bloom_bits_per_key));
    opts.filter_policy = impl->filter.get();
  }
  if (options.block_cache_bytes > 0) {
    impl->cache.reset(leveldb::NewLRUCache(options.block_cache_bytes));
    opts.block_cache = impl->cache.get();
  }
  if (options.write_buffer_bytes > 0) opts.write_buffer_size = options.write_buffer_bytes;
  if (options.max_file_bytes > 0) opts.max_file_size = options.max_file_bytes;
  if (options.max_open_files > 0) opts.max_open_files = options.max_open_files;
  if (options.block_bytes > 0) opts.block_size = options.block_bytes;

  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(opts, directory, &db);
  if (!s.ok()) return Status::Error(s.ToString());
  impl->db.reset(db);
  impl_ = std::move(impl);
  return Status::Ok();
}

bool IndexStore::InitGoleveldb(std::string_view db_path, std::string_view dir_name,
                               std::string_view label, const Options& options) {
  std::string dir = StoreDirectory(db_path, dir_name);
  PrintLine(options.info_log, label, dir);
  Status s = Open(dir, options);
  if (!s.ok()) {
    log::Report(options.info_log, s.message());
    return false;
  }
  return true;
}

Result<std::string> IndexStore::Get(std::string_view key) const {
  if (!impl_) return NotOpen();
  return impl_->Get(leveldb::ReadOptions(), key);
}

Result<std::string> IndexStore::GetOrEmpty(std::string_view key) const {
  auto value = Get(key);
  if (value.IsNotFound()) return std::string();
  return value;
}

Result<std::string> IndexStore::PrefixScan(std::string_view prefix) const {
  if (!impl_) return NotOpen();
  return impl_->PrefixScan(leveldb::ReadOptions(), prefix);
}

Status IndexStore::ScanPrefix(std::string_view prefix, const ScanVisitor& visit) const {
  if (!impl_) return NotOpen();
  return impl_->Scan(leveldb::ReadOptions(), prefix, visit);
}

Status IndexStore::ScanPrefixFrom(std::string_view prefix, std::string_view start_after,
                                  const ScanVisitor& visit) const {
  if (!impl_) return NotOpen();
  std::unique_ptr<leveldb::Iterator> it(impl_->db->NewIterator(leveldb::ReadOptions()));
  it->Seek(ToSlice(std::max(prefix, start_after)));
  if (it->Valid() && ToView(it->key()) == start_after) it->Next();
  for (; it->Valid(); it->Next()) {
    std::string_view key = ToView(it->key());
    if (!key.starts_with(prefix)) break;
    Status s = visit(key, ToView(it->value()));
    if (!s.ok()) return s;
  }
  if (leveldb::Status s = it->status(); !s.ok()) return Status::Error(s.ToString());
  return Status::Ok();
}

// --- Batch ---

struct IndexStore::Batch::Rep {
  std::shared_ptr<Impl> impl;
  leveldb::WriteBatch batch;
};

IndexStore::Batch::Batch(std::shared_ptr<Impl> impl) : rep_(std::make_unique<Rep>()) {
  rep_->impl = std::move(impl);
}
IndexStore::Batch::Batch(Batch&&) noexcept = default;
IndexStore::Batch& IndexStore::Batch::operator=(Batch&&) noexcept = default;
IndexStore::Batch::~Batch() = default;

void IndexStore::Batch::Set(std::string_view key, std::string_view value) {
  rep_->batch.Put(ToSlice(key), ToSlice(value));
}

void IndexStore::Batch::Delete(std::string_view key) { rep_->batch.Delete(ToSlice(key)); }

Status IndexStore::Batch::Write() {
  if (!rep_->impl) return NotOpen();
  leveldb::WriteOptions write;
  write.sync = false;
  leveldb::Status s = rep_->impl->db->Write(write, &rep_->batch);
  if (!s.ok()) return Status::Error(s.ToString());
  return Status::Ok();
}

IndexStore::Batch IndexStore::NewBatch() const { return Batch(impl_); }

// --- Snapshot ---

struct IndexStore::Snapshot::Rep {
  std::shared_ptr<Impl> impl;
  const leveldb::Snapshot* snapshot = nullptr;

  ~Rep() {
    if (snapshot) impl->db->ReleaseSnapshot(snapshot);
  }
  leveldb::ReadOptions Read() const {
    leveldb::ReadOptions read;
    read.snapshot = snapshot;
    return read;
  }
};

IndexStore::Snapshot::Snapshot(std::shared_ptr<Impl> impl) : rep_(std::make_unique<Rep>()) {
  rep_->impl = std::move(impl);
  if (rep_->impl) rep_->snapshot = rep_->impl->db->GetSnapshot();
}
IndexStore::Snapshot::Snapshot(Snapshot&&) noexcept = default;
IndexStore::Snapshot& IndexStore::Snapshot::operator=(Snapshot&&) noexcept = default;
IndexStore::Snapshot::~Snapshot() = default;

Result<std::string> IndexStore::Snapshot::Get(std::string_view key) const {
  if (!rep_->impl) return NotOpen();
  return rep_->impl->Get(rep_->Read(), key);
}

Result<std::string> IndexStore::Snapshot::PrefixScan(std::string_view prefix) const {
  if (!rep_->impl) return NotOpen();
  return rep_->impl->PrefixScan(rep_->Read(), prefix);
}

Status IndexStore::Snapshot::ScanPrefix(std::string_view prefix, const ScanVisitor& visit) const {
  if (!rep_->impl) return NotOpen();
  return rep_->impl->Scan(rep_->Read(), prefix, visit);
}

IndexStore::Snapshot IndexStore::NewSnapshot() const { return Snapshot(impl_); }

}  // namespace txg::store
