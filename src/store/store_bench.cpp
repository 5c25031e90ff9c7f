// The index's load: transaction records (~1.5 KB under the quoted txid, plus
// three address-index entries) at random keys, written one transaction per
// batch (the service batches a whole block; the key pattern is the same),
// and random point reads of stored transactions, with LevelDB's defaults (arg 0) against the tuned
// Options (arg 1).
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "store/keys.h"
#include "store/store.h"

namespace txg::store {
namespace {

namespace fs = std::filesystem;

Options OptionsFor(int64_t arg) {
  return arg == 0 ? Options::LevelDbDefaults() : Options();
}

std::string MakeDir() {
  std::string tmpl = (fs::temp_directory_path() / "store_bench.XXXXXX").string();
  return mkdtemp(tmpl.data());
}

std::string RandomHex(std::mt19937_64& rng, size_t n) {
  std::string s(n, '0');
  for (char& c : s) c = text::kHexLower[rng() & 15];
  return s;
}

std::string RandomAddress(std::mt19937_64& rng) {
  static constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string s = "1";
  for (int i = 0; i < 33; ++i) s.push_back(kBase58[rng() % 58]);
  return s;
}

// A transaction record of about 1.5 KB: two inputs, two outputs.
std::string MakeRecord(std::mt19937_64& rng, const std::string& txid) {
  std::string asm_text = RandomHex(rng, 140);
  std::string r =
      R"({"blockheight":630000,"confirmations":12,"feevalue":0.0001,"inputvalue":1.2345,)"
      R"("outputvalue":1.2344,"size":374,"time":1589225023,"txid":")" +
      txid + R"(","vin":[)";
  for (int i = 0; i < 2; ++i) {
    if (i) r += ",";
    r += R"({"addresses":[")" + RandomAddress(rng) + R"("],"asm":")" + RandomHex(rng, 280) +
         R"(","value":0.61725})";
  }
  r += R"(],"vout":[)";
  for (int i = 0; i < 2; ++i) {
    if (i) r += ",";
    r += R"({"addresses":[")" + RandomAddress(rng) + R"("],"asm":"OP_DUP OP_HASH160 )" + asm_text +
         R"( OP_EQUALVERIFY OP_CHECKSIG","n":)" + std::to_string(i) + R"(,"value":0.6172})";
  }
  r += "]}";
  return r;
}

Status WriteTransaction(IndexStore& store, std::mt19937_64& rng, std::string* txid_out) {
  std::string txid = RandomHex(rng, 64);
  IndexStore::Batch batch = store.NewBatch();
  batch.Set(TxKey(txid), MakeRecord(rng, txid));
  for (int i = 0; i < 3; ++i) batch.Set(AddressKey(RandomAddress(rng), txid), TxKey(txid));
  if (txid_out) *txid_out = std::move(txid);
  return batch.Write();
}

void BM_WriteTransaction(benchmark::State& state) {
  static std::unique_ptr<IndexStore> store;
  static std::string dir;
  if (state.thread_index() == 0) {
    dir = MakeDir();
    store = std::make_unique<IndexStore>();
    if (!store->Open(dir + "/db", OptionsFor(state.range(0))).ok()) state.SkipWithError("open");
  }
  std::mt19937_64 rng(state.thread_index() * 7919 + 1);
  for (auto _ : state) {
    if (!WriteTransaction(*store, rng, nullptr).ok()) {
      state.SkipWithError("write");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    store.reset();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_WriteTransaction)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// Stores filled once per option set and compacted, so that reads meet the
// settled shape of a long-running index rather than pending compactions.
struct Filled {
  std::string dir;
  std::unique_ptr<IndexStore> store;
  std::vector<std::string> txids;

  ~Filled() {
    store.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }
};

Filled& FilledStore(int64_t arg) {
  static std::mutex mu;
  static std::map<int64_t, Filled> filled;
  std::lock_guard<std::mutex> lock(mu);
  Filled& f = filled[arg];
  if (f.store) return f;
  constexpr int kTransactions = 200000;
  f.dir = MakeDir();
  std::mt19937_64 rng(42);
  {
    IndexStore writer;
    if (!writer.Open(f.dir + "/db", OptionsFor(arg)).ok()) std::abort();
    f.txids.resize(kTransactions);
    for (std::string& txid : f.txids) {
      if (!WriteTransaction(writer, rng, &txid).ok()) std::abort();
    }
  }
  {
    // Tables rewritten by the compaction keep the set's filter.
    Options want = OptionsFor(arg);
    std::unique_ptr<const leveldb::FilterPolicy> filter;
    leveldb::Options opts;
    if (want.bloom_bits_per_key > 0) {
      filter.reset(leveldb::NewBloomFilterPolicy(want.bloom_bits_per_key));
      opts.filter_policy = filter.get();
    }
    if (want.max_file_bytes > 0) opts.max_file_size = want.max_file_bytes;
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(opts, f.dir + "/db", &db).ok()) std::abort();
    db->CompactRange(nullptr, nullptr);
    delete db;
  }
  f.store = std::make_unique<IndexStore>();
  if (!f.store->Open(f.dir + "/db", OptionsFor(arg)).ok()) std::abort();
  return f;
}

void BM_PointRead(benchmark::State& state) {
  Filled& f = FilledStore(state.range(0));
  std::mt19937_64 rng(state.thread_index() + 1);
  for (auto _ : state) {
    Result<std::string> got = f.store->Get(TxKey(f.txids[rng() % f.txids.size()]));
    if (!got.ok()) {
      state.SkipWithError("get");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointRead)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// Reads of a few thousand records that stay in the block cache, from many
// threads: the cost of the store's own bookkeeping per read shows most here.
void BM_HotRead(benchmark::State& state) {
  Filled& f = FilledStore(1);
  std::mt19937_64 rng(state.thread_index() + 2000);
  for (auto _ : state) {
    Result<std::string> got = f.store->Get(TxKey(f.txids[rng() % 2000]));
    if (!got.ok()) {
      state.SkipWithError("get");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HotRead)->Threads(1)->Threads(8)->UseRealTime();

// Lookups of txids never stored (spent outputs resolved elsewhere).
void BM_AbsentRead(benchmark::State& state) {
  Filled& f = FilledStore(state.range(0));
  std::mt19937_64 rng(state.thread_index() + 1000);
  for (auto _ : state) {
    Result<std::string> got = f.store->Get(TxKey(RandomHex(rng, 64)));
    if (!got.IsNotFound()) {
      state.SkipWithError("absent get");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AbsentRead)->Arg(0)->Arg(1)->Threads(1)->UseRealTime();

}  // namespace
}  // namespace txg::store

BENCHMARK_MAIN();
