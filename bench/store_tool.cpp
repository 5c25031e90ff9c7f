// bench_store_tool: index writing without a node, for the benchmarks.
//
//   bench_store_tool replay <mirrored index> <new directory>
//     Reads every entry of an index the service mirrored and writes the same
//     entries into a new store the way a synchronisation does: per block, in
//     height order, one batch with its transactions' address entries and
//     records, the block record and the height record. Prints one JSON line
//     {"seconds":..,"blocks":..,"transactions":..,"entries":..,"bytes":..}
//     timing only the writes.
//   bench_store_tool replay-blocks <mirrored index> <new directory> [every]
//     The same writes, for an index too large to hold in memory: a thread
//     reads the entries block by block (a transaction's address entries
//     from the addresses of its record) and builds the batches of about
//     100,000 transactions at a time while the writer writes the ones
//     before, one back to back after another. "seconds" runs from the first
//     write to the last, less "waited", the time the writer waited for the
//     reading (about none when it keeps ahead), so the store's compactions
//     get only the time the writes leave them, as in a synchronisation.
//     Adds "curve": the write seconds of each successive `every`
//     transactions (default 1,000,000). Trailing write-buffer-mib=, file-mib=, block-kib=,
//     cache-mib=, compress=0|1 and map=0|1 tune the new store (the service's defaults
//     otherwise).
//   bench_store_tool compact <index> [name=value ...]
//     Merges every level of the index into its last, so that a replay from
//     it has no compactions of its source running beside its writes; prints
//     {"seconds":..}. The same name=value tuning as above (the service's
//     defaults otherwise) for the tables it writes.
//   bench_store_tool fill-address <index> <address> <count>
//     Adds <count> address-index entries for <address> with made-up txids
//     (the service must not be running on the index).
//   bench_store_tool sample-keys <index> <count> [seed]
//     Prints {"txids":[..],"addresses":[..]}: up to <count> of each, found by
//     seeking to made-up txids spread over the transaction records and
//     taking an address of each record found, for query runs that spread
//     their reads over the whole index. Repeats are dropped.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "store/keys.h"
#include "store/records.h"
#include "store/store.h"

namespace {

using txg::store::IndexStore;

// The strings of the "txids" list of a block record.
std::vector<std::string> BlockTxids(std::string_view record) {
  std::vector<std::string> txids;
  auto doc = txg::json::Parse(record);
  const txg::json::Value* list = doc.ok() ? doc->Find("txids") : nullptr;
  if (list == nullptr || !list->is_array()) return txids;
  for (const txg::json::Value& txid : list->array()) txids.push_back(txid.text());
  return txids;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Replay(const char* source_dir, const char* dest_dir) {
  IndexStore source;
  if (auto s = source.Open(source_dir); !s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", source_dir, s.message().c_str());
    return 1;
  }
  std::map<uint64_t, std::string> blocks;
  std::unordered_map<std::string, std::string> records;  // quoted txid -> record
  std::unordered_map<std::string, std::vector<std::string>>
      addresses;  // quoted txid -> address keys
  auto scanned = source.ScanPrefix("", [&](std::string_view key, std::string_view value) {
    if (AllDigits(key)) {
      blocks.emplace(std::strtoull(std::string(key).c_str(), nullptr, 10), std::string(value));
    } else if (!key.empty() && key.front() == '"') {
      records.emplace(std::string(key), std::string(value));
    } else if (key != txg::store::kHeightKey) {
      addresses[std::string(value)].emplace_back(key);
    }
    return txg::Status::Ok();
  });
  if (!scanned.ok()) {
    std::fprintf(stderr, "scan: %s\n", scanned.message().c_str());
    return 1;
  }

  // The batches are assembled before the clock starts: only writing counts.
  IndexStore dest;
  if (auto s = dest.Open(dest_dir); !s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dest_dir, s.message().c_str());
    return 1;
  }
  std::vector<IndexStore::Batch> batches;
  uint64_t transactions = 0, entries = 0, bytes = 0;
  for (const auto& [height, record] : blocks) {
    auto batch = dest.NewBatch();
    for (const std::string& txid : BlockTxids(record)) {
      std::string key = txg::store::TxKey(txid);
      auto found = records.find(key);
      if (found == records.end()) continue;
      for (const std::string& a : addresses[key]) {
        batch.Set(a, key);
        ++entries;
        bytes += a.size() + key.size();
      }
      batch.Set(key, found->second);
      ++transactions;
      ++entries;
      bytes += key.size() + found->second.size();
    }
    std::string digits = std::to_string(height);
    batch.Set(digits, record);
    batch.Set(txg::store::kHeightKey, digits);
    entries += 2;
    bytes += digits.size() + record.size() + txg::store::kHeightKey.size() + digits.size();
    batches.push_back(std::move(batch));
  }
  auto start = std::chrono::steady_clock::now();
  for (auto& batch : batches) {
    if (auto s = batch.Write(); !s.ok()) {
      std::fprintf(stderr, "write: %s\n", s.message().c_str());
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "{\"seconds\":%.6f,\"blocks\":%zu,\"transactions\":%llu,\"entries\":%llu,\"bytes\":%llu}\n",
      seconds, blocks.size(), static_cast<unsigned long long>(transactions),
      static_cast<unsigned long long>(entries), static_cast<unsigned long long>(bytes));
  return 0;
}

// The distinct addresses of a transaction record's inputs and outputs, in
// the order they are first listed.
std::vector<std::string> RecordAddresses(std::string_view record) {
  std::vector<std::string> out;
  auto listed = txg::store::ReadRecordAddresses(record);
  if (!listed.ok()) return out;
  for (std::string& a : *listed) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

// The destination's tuning from trailing "name=value" arguments, for
// comparing store settings on the same entries.
bool ParseStoreOptions(int argc, char** argv, txg::store::Options& options) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = arg.substr(0, eq);
    uint64_t value = std::strtoull(std::string(arg.substr(eq + 1)).c_str(), nullptr, 10);
    if (name == "write-buffer-mib") {
      options.write_buffer_bytes = value << 20;
    } else if (name == "file-mib") {
      options.max_file_bytes = value << 20;
    } else if (name == "block-kib") {
      options.block_bytes = value << 10;
    } else if (name == "cache-mib") {
      options.block_cache_bytes = value << 20;
    } else if (name == "compress") {
      options.compress = value != 0;
    } else if (name == "map") {
      options.map_table_files = value != 0;
    } else {
      return false;
    }
  }
  return true;
}

// One block's entries as a synchronisation writes them.
struct BlockEntries {
  std::string digits;
  std::string record;
  std::vector<std::string> txids;
  std::vector<std::string> tx_records;  // empty for a txid without a record
};

// Reads the transaction records of `blocks` with several threads; reading
// is not what is measured, and one thread takes longer than the writes.
void ReadRecords(IndexStore& source, std::vector<BlockEntries>& blocks) {
  std::vector<std::pair<size_t, size_t>> jobs;
  for (size_t b = 0; b < blocks.size(); ++b) {
    blocks[b].tx_records.resize(blocks[b].txids.size());
    for (size_t t = 0; t < blocks[b].txids.size(); ++t) jobs.emplace_back(b, t);
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  unsigned n = std::max(1u, std::min(12u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      for (size_t j; (j = next.fetch_add(1)) < jobs.size();) {
        auto [b, t] = jobs[j];
        auto tx = source.Get(txg::store::TxKey(blocks[b].txids[t]));
        if (tx.ok()) blocks[b].tx_records[t] = std::move(*tx);
      }
    });
  }
  for (auto& t : threads) t.join();
}

// About 100,000 transactions' batches, built by the reading thread.
struct Chunk {
  std::vector<IndexStore::Batch> batches;
  std::vector<uint64_t> batch_tx;  // transactions written up to each batch
};

// Hands chunks from the reading thread to the writer, one waiting at most,
// so that the reading runs while the writes do and its memory stays bounded.
class ChunkQueue {
 public:
  // False once the writer has stopped taking chunks.
  bool Push(Chunk chunk) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !full_ || abandoned_; });
    if (abandoned_) return false;
    chunk_ = std::move(chunk);
    full_ = true;
    changed_.notify_all();
    return true;
  }
  // Ends the chunks.
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    changed_.notify_all();
  }
  // The next chunk, or none once the reading has finished.
  std::optional<Chunk> Pop() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return full_ || finished_; });
    if (!full_) return std::nullopt;
    full_ = false;
    changed_.notify_all();
    return std::move(chunk_);
  }
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Chunk chunk_;
  bool full_ = false, finished_ = false, abandoned_ = false;
};

struct ReplayCounts {
  uint64_t transactions = 0, entries = 0, bytes = 0, blocks = 0;
};

// Reads the blocks of `source` in height order and queues their batches for
// `dest` as a synchronisation builds them. Returns the reading's error, or
// an empty string.
std::string ReadChunks(IndexStore& source, const IndexStore& dest, uint64_t last, ChunkQueue& queue,
                       ReplayCounts& counts) {
  for (uint64_t height = 1; height <= last;) {
    std::vector<BlockEntries> blocks;
    for (size_t chunk_tx = 0; height <= last && chunk_tx < 100000; ++height) {
      BlockEntries e;
      e.digits = txg::store::BlockKey(height);
      auto record = source.Get(e.digits);
      if (!record.ok()) return fmt::format("block {}: {}", e.digits, record.error());
      e.record = std::move(*record);
      e.txids = BlockTxids(e.record);
      chunk_tx += e.txids.size();
      blocks.push_back(std::move(e));
    }
    ReadRecords(source, blocks);
    Chunk chunk;
    for (const BlockEntries& e : blocks) {
      auto batch = dest.NewBatch();
      for (size_t t = 0; t < e.txids.size(); ++t) {
        const std::string& txid = e.txids[t];
        const std::string& tx = e.tx_records[t];
        if (tx.empty()) continue;
        std::string key = txg::store::TxKey(txid);
        for (const std::string& a : RecordAddresses(tx)) {
          batch.Set(txg::store::AddressKey(a, txid), key);
          ++counts.entries;
          counts.bytes += a.size() + 1 + txid.size() + key.size();
        }
        batch.Set(key, tx);
        ++counts.entries;
        ++counts.transactions;
        counts.bytes += key.size() + tx.size();
      }
      batch.Set(e.digits, e.record);
      batch.Set(txg::store::kHeightKey, e.digits);
      counts.entries += 2;
      counts.bytes += e.digits.size() * 2 + e.record.size() + txg::store::kHeightKey.size();
      chunk.batches.push_back(std::move(batch));
      chunk.batch_tx.push_back(counts.transactions);
      ++counts.blocks;
    }
    if (!queue.Push(std::move(chunk))) return {};
  }
  return {};
}

int ReplayBlocks(const char* source_dir, const char* dest_dir, uint64_t every,
                 const txg::store::Options& options) {
  IndexStore source, dest;
  if (auto s = source.Open(source_dir); !s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", source_dir, s.message().c_str());
    return 1;
  }
  if (auto s = dest.Open(dest_dir, options); !s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dest_dir, s.message().c_str());
    return 1;
  }
  auto last_text = source.Get(txg::store::kHeightKey);
  if (!last_text.ok()) {
    std::fprintf(stderr, "no height record: %s\n", last_text.error().c_str());
    return 1;
  }
  const uint64_t last = std::strtoull(last_text->c_str(), nullptr, 10);
  ReplayCounts counts;
  ChunkQueue queue;
  std::string read_error;  // the reader's, read once it has joined
  std::thread reader([&] {
    read_error = ReadChunks(source, dest, last, queue, counts);
    queue.Finish();
  });
  // The writes' time runs from the first write to the last, less the waits
  // for the reading (none while it keeps ahead): the store's compactions get
  // no more time than the writes leave them.
  using Clock = std::chrono::steady_clock;
  double waited = 0, mark_seconds = 0;
  uint64_t next_mark = every;
  std::string curve, write_error;
  std::optional<Clock::time_point> first;
  auto written = [&] {
    return first ? std::chrono::duration<double>(Clock::now() - *first).count() - waited : 0.0;
  };
  for (;;) {
    auto wait_start = Clock::now();
    std::optional<Chunk> chunk = queue.Pop();
    if (first) waited += std::chrono::duration<double>(Clock::now() - wait_start).count();
    if (!chunk) break;
    if (!first) first = Clock::now();
    for (size_t i = 0; i < chunk->batches.size() && write_error.empty(); ++i) {
      if (auto s = chunk->batches[i].Write(); !s.ok()) write_error = s.message();
      if (chunk->batch_tx[i] >= next_mark) {
        double seconds = written();
        curve += fmt::format("{}{{\"transactions\":{},\"seconds\":{:.6f}}}",
                             curve.empty() ? "" : ",", chunk->batch_tx[i], seconds - mark_seconds);
        mark_seconds = seconds;
        next_mark += every;
      }
    }
    if (!write_error.empty()) {
      queue.Abandon();
      break;
    }
  }
  const double seconds = written();
  reader.join();
  if (!write_error.empty()) {
    std::fprintf(stderr, "write: %s\n", write_error.c_str());
    return 1;
  }
  if (!read_error.empty()) {
    std::fprintf(stderr, "%s\n", read_error.c_str());
    return 1;
  }
  std::printf(
      "{\"seconds\":%.6f,\"waited\":%.6f,\"blocks\":%llu,\"transactions\":%llu,"
      "\"entries\":%llu,\"bytes\":%llu,\"curve\":[%s]}\n",
      seconds, waited, static_cast<unsigned long long>(counts.blocks),
      static_cast<unsigned long long>(counts.transactions),
      static_cast<unsigned long long>(counts.entries),
      static_cast<unsigned long long>(counts.bytes), curve.c_str());
  return 0;
}

int Compact(const char* dir, const txg::store::Options& options) {
  IndexStore index;
  if (auto s = index.Open(dir, options); !s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dir, s.message().c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  if (auto s = index.CompactAll(); !s.ok()) {
    std::fprintf(stderr, "compact %s: %s\n", dir, s.message().c_str());
    return 1;
  }
  std::printf("{\"seconds\":%.6f}\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

// A made-up txid: 64 lower-case hex digits, distinct for every n.
std::string FakeTxid(uint64_t n) {
  static const char* hex = "0123456789abcdef";
  std::string txid(64, '0');
  uint64_t x = n;
  for (int word = 0; word < 4; ++word) {
    x += 0x9e3779b97f4a7c15ULL;  // splitmix64
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (int i = 0; i < 16; ++i) txid[word * 16 + i] = hex[(z >> (4 * i)) & 15];
  }
  return txid;
}

int FillAddress(const char* dir, std::string_view address, uint64_t count) {
  IndexStore index;
  if (auto s = index.Open(dir); !s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dir, s.message().c_str());
    return 1;
  }
  for (uint64_t done = 0; done < count;) {
    auto batch = index.NewBatch();
    for (uint64_t end = std::min(count, done + 10000); done < end; ++done) {
      std::string txid = FakeTxid(done);
      batch.Set(txg::store::AddressKey(address, txid), txg::store::TxKey(txid));
    }
    if (auto s = batch.Write(); !s.ok()) {
      std::fprintf(stderr, "write: %s\n", s.message().c_str());
      return 1;
    }
  }
  return 0;
}

// The first key after `start` that `accept` takes, within `limit` keys;
// empty when none.
std::string FirstKeyAfter(const IndexStore& index, std::string_view start,
                          const std::function<bool(std::string_view)>& accept, int limit = 64) {
  std::string found;
  int seen = 0;
  (void)index.ScanPrefixFrom("", start, [&](std::string_view key, std::string_view) {
    if (accept(key)) {
      found = key;
      return txg::Status::Error("found");  // stops the scan
    }
    return ++seen < limit ? txg::Status::Ok() : txg::Status::Error("none");
  });
  return found;
}

std::string JsonList(const std::set<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += item;  // hex digits and base58/bech32 letters: nothing to escape
    out += '"';
  }
  return out + "]";
}

int SampleKeys(const char* dir, uint64_t count, uint64_t seed) {
  IndexStore index;
  if (auto s = index.Open(dir); !s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dir, s.message().c_str());
    return 1;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::set<std::string> txids, addresses;
  auto is_txid = [](std::string_view key) { return key.size() > 2 && key.front() == '"'; };
  uint64_t x = seed;
  auto next = [&x] {
    x += 0x9e3779b97f4a7c15ULL;  // splitmix64
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  for (uint64_t i = 0; i < count * 2 && (txids.size() < count || addresses.size() < count); ++i) {
    uint64_t r = next();
    std::string start = "\"";
    for (int d = 0; d < 8; ++d) start += kHex[(r >> (4 * d)) & 15];
    std::string key = FirstKeyAfter(index, start, is_txid);
    if (key.empty()) continue;
    if (txids.size() < count) txids.insert(key.substr(1, key.size() - 2));
    // An address the transaction pays or spends: addresses weighted by how
    // often they appear, as the requests of a real load are.
    auto record = index.Get(key);
    if (!record.ok()) continue;
    auto listed = txg::store::ReadRecordAddresses(*record);
    if (listed.ok() && !listed->empty() && addresses.size() < count)
      addresses.insert((*listed)[next() % listed->size()]);
  }
  std::printf("{\"txids\":%s,\"addresses\":%s}\n", JsonList(txids).c_str(),
              JsonList(addresses).c_str());
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_store_tool replay <mirrored index> <new directory>\n"
               "       bench_store_tool replay-blocks <mirrored index> <new directory> [every "
               "[name=value ...]]\n"
               "       bench_store_tool compact <index> [name=value ...]\n"
               "       bench_store_tool fill-address <index> <address> <count>\n"
               "       bench_store_tool sample-keys <index> <count> [seed]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string_view command = argv[1];
  if (command == "replay" && argc == 4) return Replay(argv[2], argv[3]);
  if (command == "replay-blocks" && argc >= 4) {
    uint64_t every = argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 1000000;
    txg::store::Options options;
    if (argc > 5 && !ParseStoreOptions(argc - 5, argv + 5, options)) return Usage();
    return ReplayBlocks(argv[2], argv[3], every, options);
  }
  if (command == "compact" && argc >= 3) {
    txg::store::Options options;
    if (!ParseStoreOptions(argc - 3, argv + 3, options)) return Usage();
    return Compact(argv[2], options);
  }
  if (command == "fill-address" && argc == 5)
    return FillAddress(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  if (command == "sample-keys" && (argc == 4 || argc == 5))
    return SampleKeys(argv[2], std::strtoull(argv[3], nullptr, 10),
                      argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 1);
  return Usage();
}
