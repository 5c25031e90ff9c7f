#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/compaction_thread.h"
#include "store/failing_env.h"
#include "store/keys.h"
#include "store/pread_env.h"
#include "store/records.h"

namespace txg::store {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "store_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string Txid(char digit) {
  return std::string(64, digit);
}

void Put(IndexStore& store, const std::vector<std::pair<std::string, std::string>>& entries) {
  IndexStore::Batch batch = store.NewBatch();
  for (const auto& [k, v] : entries) batch.Set(k, v);
  ASSERT_TRUE(batch.Write().ok());
}

// A store's background work runs on the thread of its own Env: in the order
// it was scheduled, never on the caller's thread, and all of it before the
// Env's destruction returns (a closing store waits for none of it itself).
TEST(CompactionThreadEnvTest, RunsJobsInOrderOnOneThreadAndFinishesThemBeforeItEnds) {
  struct Record {
    std::vector<int> order;
    std::vector<std::thread::id> threads;
  } record;
  struct Job {
    Record* record;
    int n;
  };
  std::vector<Job> jobs;
  for (int n = 0; n < 200; ++n) jobs.push_back({&record, n});
  {
    auto env = txg::store::NewCompactionThreadEnv(leveldb::Env::Default());
    for (Job& job : jobs) {
      env->Schedule(
          [](void* arg) {
            auto* j = static_cast<Job*>(arg);
            std::this_thread::sleep_for(std::chrono::microseconds(j->n % 7));
            j->record->order.push_back(j->n);  // one thread: no lock needed
            j->record->threads.push_back(std::this_thread::get_id());
          },
          &job);
    }
  }
  ASSERT_EQ(record.order.size(), jobs.size());
  EXPECT_TRUE(std::is_sorted(record.order.begin(), record.order.end()));
  EXPECT_NE(record.threads.front(), std::this_thread::get_id());
  EXPECT_EQ(std::count(record.threads.begin(), record.threads.end(), record.threads.front()),
            static_cast<long>(record.threads.size()));
  // No job, no thread: made and destroyed at once.
  txg::store::NewCompactionThreadEnv(leveldb::Env::Default()).reset();
}

TEST(StoreDirectoryTest, JoinsWithOneSlash) {
  struct Case {
    std::string_view db_path, dir_name, want;
  } cases[] = {
      {"/x/", "bitcoindb", "/x/bitcoindb"},
      {"/x", "bitcoindb", "/x/bitcoindb"},
      {".", "bitcoindb", "./bitcoindb"},
      {"/data", "litecoin.db", "/data/litecoin.db"},
      {"rel/dir/", "bitcoincashdb", "rel/dir/bitcoincashdb"},
      {"", "bitcoindb", "bitcoindb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoreDirectory(c.db_path, c.dir_name), c.want) << c.db_path;
  }
}

TEST(KeysTest, EncodingsOfTheKeySpace) {
  EXPECT_EQ(kHeightKey, "backupblockcount");
  EXPECT_EQ(BlockKey(0), "0");
  EXPECT_EQ(BlockKey(1), "1");
  EXPECT_EQ(BlockKey(630000), "630000");
  EXPECT_EQ(BlockKey(UINT64_MAX), "18446744073709551615");

  std::string txid = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";
  EXPECT_EQ(TxKey(txid), "\"" + txid + "\"");
  EXPECT_EQ(TxKey(txid).size(), 66u);
  EXPECT_EQ(AddressKey("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", txid),
            "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa:" + txid);
  EXPECT_EQ(AddressPrefix("1A1zP"), "1A1zP:");
  EXPECT_TRUE(AddressKey("1A1zP", txid).starts_with(AddressPrefix("1A1zP")));
}

class OpenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.Open(dir_ / "bitcoindb").ok()); }

  TempDir dir_;
  IndexStore store_;
};

TEST_F(OpenStoreTest, GetTellsAbsentFromPresent) {
  Put(store_, {{std::string(kHeightKey), "41"}, {"empty", ""}});

  Result<std::string> height = store_.Get(kHeightKey);
  ASSERT_TRUE(height.ok());
  EXPECT_EQ(*height, "41");

  // A present empty value is a value, not an absent key.
  Result<std::string> empty = store_.Get("empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  Result<std::string> absent = store_.Get("backupblockcoun");
  EXPECT_FALSE(absent.ok());
  EXPECT_TRUE(absent.IsNotFound());
  EXPECT_EQ(absent.status().code(), Status::Code::kNotFound);

  // The readers' read: absent reads as empty, with no error.
  Result<std::string> as_empty = store_.GetOrEmpty("backupblockcoun");
  ASSERT_TRUE(as_empty.ok());
  EXPECT_EQ(*as_empty, "");
}

// The height record reads as the pass and the block query read it: nothing
// stored is height 0, a value that is not a height keeps its text beside
// the decoder's error, and only a store that cannot be read fails the read.
TEST_F(OpenStoreTest, HeightRecordReadsWhatWasStored) {
  const struct {
    std::optional<std::string> stored;
    uint64_t height;
    std::string error;
  } cases[] = {
      {std::nullopt, 0, ""},
      {"41", 41, ""},
      {"null", 0, ""},
      {"\"41\"", 0, "json: cannot unmarshal string into Go value of type uint64"},
      {"-1", 0, "json: cannot unmarshal number -1 into Go value of type uint64"},
  };
  for (const auto& c : cases) {
    IndexStore::Batch batch = store_.NewBatch();
    if (c.stored) {
      batch.Set(kHeightKey, *c.stored);
    } else {
      batch.Delete(kHeightKey);
    }
    ASSERT_TRUE(batch.Write().ok());
    auto record = ReadHeightRecord(store_);
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(record->stored, c.stored.value_or("")) << c.error;
    if (c.error.empty()) {
      ASSERT_TRUE(record->height.ok()) << record->height.error();
      EXPECT_EQ(*record->height, c.height);
    } else {
      EXPECT_EQ(record->height.error(), c.error);
    }
  }
  IndexStore closed;
  EXPECT_EQ(ReadHeightRecord(closed).error(), "index store is not open");
}

TEST_F(OpenStoreTest, PrefixScanListsAddressEntriesInKeyOrder) {
  const std::string addr = "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2";
  const std::string a = Txid('a'), b = Txid('b'), c = Txid('c');
  // Written out of order, one of them twice, beside neighbours that share
  // the address as a plain prefix but not the colon.
  Put(store_, {{AddressKey(addr, c), TxKey(c)}, {AddressKey(addr, a), TxKey(a)}});
  Put(store_, {{AddressKey(addr, a), TxKey(a)},
               {AddressKey(addr, b), TxKey(b)},
               {AddressKey(addr + "x", a), TxKey(a)},
               {AddressKey("1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN", b), TxKey(b)},
               {TxKey(a), R"({"blockheight":1})"}});

  Result<std::string> list = store_.PrefixScan(AddressPrefix(addr));
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, "[\"" + a + "\",\"" + b + "\",\"" + c + "\"]");
}

TEST_F(OpenStoreTest, PrefixScanWithoutMatchIsEmptyArray) {
  Put(store_, {{AddressKey("1abc", Txid('a')), TxKey(Txid('a'))}});
  for (std::string_view prefix : {"1abd:", "zzz", "1abc:b"}) {
    Result<std::string> list = store_.PrefixScan(prefix);
    ASSERT_TRUE(list.ok()) << prefix << ": " << list.error();
    EXPECT_EQ(*list, "[]") << prefix;
  }
  IndexStore empty;
  TempDir other;
  ASSERT_TRUE(empty.Open(other / "db").ok());
  Result<std::string> list = empty.PrefixScan("");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, "[]");
}

TEST_F(OpenStoreTest, PrefixScanDecodesEscapedStrings) {
  // Values that need a real JSON decode, re-encoded by the writer; a null
  // reads as the empty text, as a typed field does.
  Put(store_,
      {{"p:1", R"("a\"b")"}, {"p:2", R"("\u0041<")"}, {"p:3", R"( "x" )"}, {"p:4", "null"}});
  Result<std::string> list = store_.PrefixScan("p:");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, R"(["a\"b","A\u003c","x",""])");
}

TEST_F(OpenStoreTest, DigitPrefixOverBlockKeyFailsWithDecodingError) {
  // An address that starts with a digit shares its prefix with block keys.
  const std::string txid = Txid('d');
  Put(store_, {{AddressKey("1", txid), TxKey(txid)},
               {BlockKey(1), R"({"hash":"00","height":1,"txids":[]})"}});

  Put(store_, {{AddressKey("0", txid), TxKey(txid)}, {"n", "12"}, {"t", "\"unterminated"}});
  // A block record (an object), everything (a good entry first, then the
  // block record), a number, a text that is not JSON.
  for (std::string_view prefix : {"1", "", "n", "t"}) {
    ::testing::internal::CaptureStdout();
    Result<std::string> list = store_.PrefixScan(prefix);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(list.ok()) << prefix << " gave " << *list;
    EXPECT_FALSE(list.IsNotFound());
    EXPECT_FALSE(list.error().empty());
    EXPECT_EQ(out, "Unmarshal err : " + list.error() + "\n");
  }
}
TEST_F(OpenStoreTest, ScanPrefixVisitsInOrderAndStopsOnError) {
  Put(store_, {{"k:3", "c"}, {"k:1", "a"}, {"k:2", "b"}, {"k;", "x"}, {"k", "y"}});
  std::vector<std::string> seen;
  Status s = store_.ScanPrefix("k:", [&](std::string_view key, std::string_view value) {
    seen.push_back(std::string(key) + "=" + std::string(value));
    return Status::Ok();
  });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"k:1=a", "k:2=b", "k:3=c"}));

  seen.clear();
  s = store_.ScanPrefix("k:", [&](std::string_view key, std::string_view) {
    seen.emplace_back(key);
    return key == "k:2" ? Status::Error("stop here") : Status::Ok();
  });
  EXPECT_EQ(s.message(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{"k:1", "k:2"}));
}

TEST_F(OpenStoreTest, ScanPrefixFromSeeksPastItsStartKey) {
  Put(store_, {{"k", "y"},
               {"k:", "e"},
               {"k:1", "a"},
               {"k:3", "c"},
               {"k:5", "e"},
               {"k;", "x"},
               {"j:9", "z"}});
  struct Case {
    std::string_view start_after;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"k:", "k:1", "k:3", "k:5"}},     // below the prefix: the whole prefix
      {"j:9", {"k:", "k:1", "k:3", "k:5"}},  // a key of its own below the prefix
      {"k:", {"k:1", "k:3", "k:5"}},         // the prefix itself is a key here
      {"k:1", {"k:3", "k:5"}},               // a key: strictly after it
      {"k:2", {"k:3", "k:5"}},               // no such key: from the next one
      {"k:10", {"k:3", "k:5"}},
      {"k:5", {}},  // the last key
      {"k:9", {}},
      {"k;", {}},  // above the prefix
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    Status s =
        store_.ScanPrefixFrom("k:", c.start_after, [&](std::string_view key, std::string_view) {
          seen.emplace_back(key);
          return Status::Ok();
        });
    ASSERT_TRUE(s.ok()) << c.start_after;
    EXPECT_EQ(seen, c.want) << c.start_after;
  }

  std::vector<std::string> seen;
  Status s = store_.ScanPrefixFrom("k:", "k:", [&](std::string_view key, std::string_view) {
    seen.emplace_back(key);
    return key == "k:3" ? Status::Error("stop here") : Status::Ok();
  });
  EXPECT_EQ(s.message(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{"k:1", "k:3"}));
  EXPECT_EQ(
      IndexStore()
          .ScanPrefixFrom("k:", "", [](std::string_view, std::string_view) { return Status::Ok(); })
          .message(),
      "index store is not open");
}

TEST_F(OpenStoreTest, BatchAppliesInOrderOnlyOnWrite) {
  Put(store_, {{"old", "1"}});
  IndexStore::Batch batch = store_.NewBatch();
  batch.Set("a", "1");
  batch.Set("b", "1");
  batch.Set("a", "2");  // the later put wins
  batch.Delete("old");
  batch.Set("gone", "x");
  batch.Delete("gone");
  // An appended batch's operations follow.
  IndexStore::Batch after = store_.NewBatch();
  after.Delete("b");
  after.Set("b", "3");
  after.Set("c", "1");
  batch.Append(after);

  EXPECT_TRUE(store_.Get("a").IsNotFound());  // queued, not applied
  EXPECT_TRUE(store_.Get("old").ok());
  ASSERT_TRUE(batch.Write().ok());

  EXPECT_EQ(store_.Get("a").value(), "2");
  EXPECT_EQ(store_.Get("b").value(), "3");
  EXPECT_EQ(store_.Get("c").value(), "1");
  EXPECT_TRUE(store_.Get("old").IsNotFound());
  EXPECT_TRUE(store_.Get("gone").IsNotFound());

  IndexStore::Batch nothing = store_.NewBatch();
  EXPECT_TRUE(nothing.Write().ok());
}

TEST_F(OpenStoreTest, ReadersSeeWholeBatchesOnly) {
  // Each batch writes a transaction record and its address entry together;
  // concurrent readers must never see one without the other.
  constexpr int kBatches = 400;
  std::atomic<bool> done{false};
  std::atomic<bool> torn{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load() && !torn.load()) {
        IndexStore::Snapshot snap = store_.NewSnapshot();
        for (int i = 0; i < kBatches; i += 7) {
          std::string n = std::to_string(i);
          bool record = snap.Get("\"tx" + n + "\"").ok();
          bool entry = snap.Get("addr:tx" + n).ok();
          if (record != entry) torn = true;
        }
        // One scan sees one state: records and entries come in pairs.
        std::vector<std::string> records, entries;
        Status s = store_.ScanPrefix("", [&](std::string_view key, std::string_view) {
          if (key.starts_with("addr:"))
            entries.emplace_back(key.substr(5));
          else
            records.emplace_back(key.substr(1, key.size() - 2));
          return Status::Ok();
        });
        std::sort(records.begin(), records.end());
        if (!s.ok() || records != entries) torn = true;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = w; i < kBatches; i += 4) {
        std::string n = std::to_string(i);
        IndexStore::Batch batch = store_.NewBatch();
        batch.Set("\"tx" + n + "\"", std::string(1500, 'r'));
        batch.Set("addr:tx" + n, "\"tx" + n + "\"");
        if (!batch.Write().ok()) torn = true;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn.load());
  for (int i = 0; i < kBatches; ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(store_.Get("\"tx" + n + "\"").ok()) << i;
    ASSERT_TRUE(store_.Get("addr:tx" + n).ok()) << i;
  }
}

TEST_F(OpenStoreTest, SnapshotKeepsItsView) {
  Put(store_, {{"a:1", "\"one\""}});
  IndexStore::Snapshot snap = store_.NewSnapshot();
  Put(store_, {{"a:1", "\"changed\""}, {"a:2", "\"two\""}});

  EXPECT_EQ(snap.Get("a:1").value(), "\"one\"");
  EXPECT_TRUE(snap.Get("a:2").IsNotFound());
  EXPECT_EQ(snap.PrefixScan("a:").value(), R"(["one"])");
  EXPECT_EQ(store_.PrefixScan("a:").value(), R"(["changed","two"])");
}

TEST_F(OpenStoreTest, SecondOpenOfSameDirectoryFailsCleanly) {
  Put(store_, {{"k", "v"}});
  IndexStore second;
  Status s = second.Open(dir_ / "bitcoindb");
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.IsNotFound());
  EXPECT_NE(s.message().find("LOCK"), std::string::npos) << s.message();
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(second.Get("k").error(), "index store is not open");
  // The first handle is untouched.
  EXPECT_EQ(store_.Get("k").value(), "v");
  // Reopening the same handle is refused as well.
  EXPECT_FALSE(store_.Open(dir_ / "bitcoindb").ok());
  EXPECT_EQ(store_.Get("k").value(), "v");
}

std::map<std::string, std::string> Dump(const IndexStore& store) {
  std::map<std::string, std::string> all;
  Status s = store.ScanPrefix("", [&](std::string_view k, std::string_view v) {
    all.emplace(k, v);
    return Status::Ok();
  });
  EXPECT_TRUE(s.ok()) << s.message();
  return all;
}

// A write that fails leaves a torn record in the log. The store takes no
// write until it is reopened, and once reopened it serves what a fresh open
// of the directory sees, whatever was written after.
TEST(ReopenTest, AFailedWriteIsFollowedByWhatARestartSees) {
  TempDir dir;
  const std::string path = dir / "bitcoindb";
  testing::FailingEnv env;
  Options options;
  options.env = &env;
  std::map<std::string, std::string> written;
  {  // the store and its batches
    IndexStore store;
    ASSERT_TRUE(store.Open(path, options).ok());
    Put(store, {{"a", "1"}, {"b", "1"}});
    IndexStore::Batch before_failure = store.NewBatch();
    before_failure.Set("d", "stale");

    env.FailWrites();
    IndexStore::Batch failed = store.NewBatch();
    failed.Set("a", "2");
    failed.Set("c", std::string(3000, 'c'));
    Status s = failed.Write();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find("No space left on device"), std::string::npos) << s.message();
    EXPECT_TRUE(store.needs_reopen());
    EXPECT_TRUE(store.is_open());
    EXPECT_EQ(store.Get("a").value(), "1");  // the failed batch is not served

    // No write until the reopen, even once the disk has room again.
    env.Heal();
    IndexStore::Batch next = store.NewBatch();
    next.Set("e", "1");
    EXPECT_EQ(next.Write().message(),
              "index store: a write failed; it takes no writes until reopened");

    // A reopen on a disk that is still full fails and leaves the store closed
    // with the reason; it is retried.
    env.FailWrites();
    s = store.Reopen();
    ASSERT_FALSE(s.ok());
    EXPECT_FALSE(store.is_open());
    EXPECT_EQ(store.open_error(), s.message());
    EXPECT_TRUE(store.needs_reopen());
    EXPECT_EQ(store.Get("a").error(), "index store is not open");

    env.Heal();
    ASSERT_TRUE(store.Reopen().ok());
    EXPECT_TRUE(store.is_open());
    EXPECT_EQ(store.open_error(), "");
    EXPECT_FALSE(store.needs_reopen());
    const std::map<std::string, std::string> served = Dump(store);
    EXPECT_EQ(served, (std::map<std::string, std::string>{{"a", "1"}, {"b", "1"}}));
    // A batch made before the failure may rest on the failed write: refused.
    EXPECT_EQ(before_failure.Write().message(),
              "index store: the batch was made before a failed write");

    for (int i = 0; i < 50; ++i) Put(store, {{"f" + std::to_string(i), std::string(1000, 'f')}});
    Put(store, {{"a", "3"}});
    written = Dump(store);
    EXPECT_EQ(written.size(), 52u);
  }
  IndexStore fresh;
  ASSERT_TRUE(fresh.Open(path).ok());
  EXPECT_EQ(Dump(fresh), written);
}

// Reads made while the store is reopened either see the store or fail with
// the reopening error; none meets a closed database.
TEST(ReopenTest, ReadsDuringReopensSeeTheStoreOrFail) {
  TempDir dir;
  IndexStore store;
  ASSERT_TRUE(store.Open(dir / "db").ok());
  Put(store, {{"k:1", "\"v\""}, {"k:2", "\"w\""}});
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, refused{0}, wrong{0};
  auto check = [&](bool ok, const std::string& got, const std::string& want,
                   const std::string& error) {
    if (ok) {
      ++served;
      if (got != want) ++wrong;
    } else {
      ++refused;
      if (error != "index store is being reopened") ++wrong;
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        if (r % 2 == 0) {
          Result<std::string> got = store.Get("k:1");
          check(got.ok(), got.ok() ? *got : "", "\"v\"", got.error());
          Result<std::string> list = store.PrefixScan("k:");
          check(list.ok(), list.ok() ? *list : "", R"(["v","w"])", list.error());
        } else {
          IndexStore::Snapshot snap = store.NewSnapshot();
          Result<std::string> got = snap.Get("k:2");
          check(got.ok(), got.ok() ? *got : "", "\"w\"", got.error());
        }
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    Status s = store.Reopen();
    ASSERT_TRUE(s.ok()) << s.message();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(store.Get("k:1").value(), "\"v\"");
  EXPECT_EQ(IndexStore().Reopen().message(), "index store was never opened");
}

TEST(ClosedStoreTest, EveryOperationReportsNotOpen) {
  TempDir dir;
  { std::ofstream(dir / "file") << "not a directory"; }

  IndexStore store;
  ::testing::internal::CaptureStdout();
  bool opened = store.InitGoleveldb(dir / "file", "bitcoindb", "bitcoin goleveldb :");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(opened);
  EXPECT_FALSE(store.is_open());
  const std::string label = "bitcoin goleveldb : " + (dir / "file") + "/bitcoindb\n";
  ASSERT_TRUE(out.starts_with(label)) << out;
  std::string error_line = out.substr(label.size());
  EXPECT_TRUE(error_line.size() > 1 && error_line.ends_with("\n") &&
              error_line.find('\n') == error_line.size() - 1)
      << out;

  const std::string kNotOpen = "index store is not open";
  IndexStore never_opened;
  for (const IndexStore* s : {&store, &never_opened}) {
    Result<std::string> got = s->Get("k");
    EXPECT_FALSE(got.ok());
    EXPECT_FALSE(got.IsNotFound());
    EXPECT_EQ(got.error(), kNotOpen);
    EXPECT_EQ(s->PrefixScan("k").error(), kNotOpen);
    EXPECT_EQ(s->ScanPrefix("k", [](std::string_view, std::string_view) { return Status::Ok(); })
                  .message(),
              kNotOpen);
    IndexStore::Batch batch = s->NewBatch();
    batch.Set("k", "v");
    batch.Delete("k");
    EXPECT_EQ(batch.Write().message(), kNotOpen);
    IndexStore::Snapshot snap = s->NewSnapshot();
    EXPECT_EQ(snap.Get("k").error(), kNotOpen);
    EXPECT_EQ(snap.PrefixScan("k").error(), kNotOpen);
  }
}

TEST(InitGoleveldbTest, PrintsLabelAndCreatesMissingParents) {
  TempDir dir;
  const std::string db_path = dir / "not/yet/";
  IndexStore store;
  ::testing::internal::CaptureStdout();
  bool opened = store.InitGoleveldb(db_path, "litecoin.db", "litecoin goleveldb :");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened) << out;
  EXPECT_EQ(out, "litecoin goleveldb : " + db_path + "litecoin.db\n");
  EXPECT_TRUE(fs::is_directory(db_path + "litecoin.db"));
  Put(store, {{"k", "v"}});
  EXPECT_EQ(store.Get("k").value(), "v");
}

TEST(OptionsTest, TunedAndDefaultStoresReadEachOther) {
  Options uncompressed;
  uncompressed.compress = false;
  // Every table file opened for each read, as when the descriptors kept
  // open are used up.
  std::unique_ptr<leveldb::Env> reopening = NewPreadEnv(0);
  Options reopening_reads;
  reopening_reads.env = reopening.get();
  Options no_read_ahead;
  no_read_ahead.read_ahead = false;
  std::unique_ptr<leveldb::Env> reopening_random = NewPreadEnv(0, false);
  Options reopening_random_reads;
  reopening_random_reads.env = reopening_random.get();
  // Its memtable written out and compacted many times over.
  Options small_memtable;
  small_memtable.write_buffer_bytes = 256 << 10;
  struct Case {
    const char* name;
    Options writer, reader;
  } cases[] = {
      {"tuned then defaults", Options(), Options::LevelDbDefaults()},
      {"defaults then tuned", Options::LevelDbDefaults(), Options()},
      {"uncompressed then defaults", uncompressed, Options::LevelDbDefaults()},
      {"defaults then files opened per read", Options::LevelDbDefaults(), reopening_reads},
      {"tuned then without read-ahead", Options(), no_read_ahead},
      {"without read-ahead then files opened per read, at random", no_read_ahead,
       reopening_random_reads},
      {"small memtable then defaults", small_memtable, Options::LevelDbDefaults()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "bitcoindb";
    constexpr int kTx = 3000;
    auto txid = [](int i) {
      std::string id = std::to_string(i);
      return std::string(64 - id.size(), '0') + id;
    };
    {
      IndexStore store;
      ASSERT_TRUE(store.Open(path, c.writer).ok());
      for (int i = 0; i < kTx; ++i) {
        IndexStore::Batch batch = store.NewBatch();
        batch.Set(TxKey(txid(i)), std::string(1500, 'a' + i % 26));
        batch.Set(AddressKey("1addr" + std::to_string(i % 10), txid(i)), TxKey(txid(i)));
        ASSERT_TRUE(batch.Write().ok());
      }
    }
    // Reopening with the writer's options turns its log into a table built
    // with those options, so the reader below meets the writer's tables.
    {
      IndexStore store;
      ASSERT_TRUE(store.Open(path, c.writer).ok());
    }
    IndexStore store;
    ASSERT_TRUE(store.Open(path, c.reader).ok());
    for (int i = 0; i < kTx; i += 97) {
      Result<std::string> got = store.Get(TxKey(txid(i)));
      ASSERT_TRUE(got.ok()) << i << ": " << got.error();
      EXPECT_EQ(*got, std::string(1500, 'a' + i % 26));
    }
    EXPECT_TRUE(store.Get(TxKey(Txid('e'))).IsNotFound());
    Result<std::string> list = store.PrefixScan(AddressPrefix("1addr3"));
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_TRUE(list->starts_with("[\"" + txid(3) + "\",\"" + txid(13) + "\",")) << *list;
  }
}

}  // namespace
}  // namespace txg::store
