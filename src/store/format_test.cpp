// The format contract of the project's LevelDB build: an index it writes
// (tables through its own compactions, run in parts on threads of their
// own, and a log left unflushed) reads back entry for entry through
// Debian's stock libleveldb (leveldb_stock), and an index the stock library
// writes is read, extended and compacted by this build and then read back
// by the stock library again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

#ifndef TXG_STOCK_LEVELDB_TOOL
#error "TXG_STOCK_LEVELDB_TOOL names the leveldb_stock program"
#endif

namespace txg::store {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "format_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Runs leveldb_stock; `input` (if any) is its stdin. Returns its stdout, or
// fails the test.
std::string Stock(const std::string& args, const std::string& input_file = "") {
  std::string command = std::string(TXG_STOCK_LEVELDB_TOOL) + " " + args;
  if (!input_file.empty()) command += " < " + input_file;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[1 << 16];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

Entries StockDump(const std::string& dir) {
  Entries entries;
  std::string out = Stock("dump " + dir);
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at), space = out.find(' ', at);
    entries[Unhex(std::string_view(out).substr(at, space - at))] =
        Unhex(std::string_view(out).substr(space + 1, end - space - 1));
    at = end + 1;
  }
  return entries;
}

Entries ProjectDump(IndexStore& store) {
  Entries entries;
  Status s = store.ScanPrefix("", [&](std::string_view key, std::string_view value) {
    entries.emplace(key, value);
    return Status::Ok();
  });
  EXPECT_TRUE(s.ok()) << s.message();
  return entries;
}

// Small memory tables and files, so that a few megabytes pass through many
// table files and level-0 compactions of this build.
Options SmallTables() {
  Options options;
  options.write_buffer_bytes = 64 << 10;
  options.max_file_bytes = 1 << 20;
  return options;
}

// Writes `count` entries of keys from `seed` (binary bytes, every length up
// to 40, some keys written twice and some deleted), mirrored in `expected`.
void Write(IndexStore& store, uint32_t seed, int count, Entries& expected) {
  uint32_t x = seed;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  for (int i = 0; i < count;) {
    IndexStore::Batch batch = store.NewBatch();
    for (int j = 0; j < 100 && i < count; ++j, ++i) {
      std::string key(1 + next() % 40, '\0');
      for (char& c : key) c = static_cast<char>(next() >> 24);
      if (i % 7 == 3) key = expected.empty() ? key : expected.rbegin()->first;  // overwrite
      if (i % 11 == 5 && !expected.empty()) {
        auto victim = expected.lower_bound(key);
        if (victim == expected.end()) victim = expected.begin();
        batch.Delete(victim->first);
        expected.erase(victim);
        continue;
      }
      // Pieces of a few kinds, so that compression has repeats to find.
      static constexpr std::string_view kPieces[] = {
          "abcdefgh", std::string_view("\0\xff\0\xff", 4), "{\"value\":", "0123"};
      std::string value;
      for (size_t n = next() % 3000; value.size() < n;) value += kPieces[(next() >> 16) % 4];
      batch.Set(key, value);
      expected[key] = value;
    }
    ASSERT_TRUE(batch.Write().ok());
  }
}

// The table files of a store directory: how many, and their bytes.
struct Tables {
  size_t files = 0;
  uintmax_t bytes = 0;
};
Tables TablesOf(const std::string& dir) {
  Tables t;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".ldb") continue;
    ++t.files;
    t.bytes += entry.file_size();
  }
  return t;
}

// The most parts that one compaction of the store in `dir` ran in, from
// LevelDB's own log of it (LOG, and LOG.old of the open before).
int MostCompactionParts(const std::string& dir) {
  static const std::regex kLine(R"(Compacting .* files in (\d+) parts)");
  int most = 0;
  for (const char* name : {"LOG", "LOG.old"}) {
    std::ifstream log(dir + "/" + name);
    for (std::string line; std::getline(log, line);) {
      std::smatch m;
      if (std::regex_search(line, m, kLine)) most = std::max(most, std::stoi(m[1]));
    }
  }
  return most;
}

TEST(LevelDbFormatTest, StockLibraryReadsWhatThisBuildWrites) {
  // Tables of compressed blocks, of blocks as they are, and an index whose
  // setting was turned off half way (its older tables compressed, the
  // newer ones not, and compactions merging the two).
  struct Case {
    const char* name;
    bool first_compressed, then_compressed;
  };
  std::vector<uintmax_t> bytes;
  for (const Case& c : {Case{"compressed", true, true}, Case{"uncompressed", false, false},
                        Case{"compression turned off", true, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "index";
    Entries expected;
    uint32_t seed = 1;
    for (bool compress : {c.first_compressed, c.then_compressed}) {
      Options options = SmallTables();
      options.compress = compress;
      IndexStore store;
      ASSERT_TRUE(store.Open(path, options).ok());
      Write(store, seed++, 10000, expected);
      EXPECT_EQ(ProjectDump(store), expected);
    }
    // Compacted tables, and the log of the last memory table left to the
    // reader's recovery.
    const Tables tables = TablesOf(path);
    EXPECT_GT(tables.files, 8u);
#ifdef TXG_LEVELDB_COMPACTS_IN_PARTS
    EXPECT_GT(MostCompactionParts(path), 1);
#endif
    Entries stock = StockDump(path);
    EXPECT_EQ(stock.size(), expected.size());
    EXPECT_TRUE(stock == expected);
    bytes.push_back(tables.bytes);
  }
  // The setting reaches the tables: compressed ones are the smaller.
  EXPECT_LT(bytes[0], bytes[1]);
}

TEST(LevelDbFormatTest, ThisBuildContinuesAnIndexTheStockLibraryWrote) {
  TempDir dir;
  Entries expected;
  {
    IndexStore source;
    ASSERT_TRUE(source.Open(dir / "source", SmallTables()).ok());
    Write(source, 2, 5000, expected);
  }
  {
    std::ofstream lines(dir / "lines");
    for (const auto& [key, value] : expected) lines << Hex(key) << ' ' << Hex(value) << '\n';
  }
  const std::string path = dir / "index";
  Stock("load " + path, dir / "lines");
  {
    IndexStore store;
    ASSERT_TRUE(store.Open(path, SmallTables()).ok());
    EXPECT_TRUE(ProjectDump(store) == expected);
    Write(store, 3, 15000, expected);
  }
  Entries stock = StockDump(path);
  EXPECT_EQ(stock.size(), expected.size());
  EXPECT_TRUE(stock == expected);
}

}  // namespace
}  // namespace txg::store
