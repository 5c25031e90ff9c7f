// leveldb_stock: reads and writes a LevelDB directory with Debian's shared
// libleveldb and its default options, nothing of this project in between.
// The store's format test runs it against indexes of the project's LevelDB.
//
//   leveldb_stock dump DIR   every entry in key order, "<hex key> <hex value>"
//                            a line, checksums verified
//   leveldb_stock load DIR   creates DIR and writes the lines of stdin (the
//                            same form) in batches of 1000
//
// Exit status 0, or 1 with the store's message on stderr.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool Unhex(std::string_view hex, std::string* out) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

int Fail(const leveldb::Status& s) {
  std::cerr << "leveldb_stock: " << s.ToString() << "\n";
  return 1;
}

int Dump(const std::string& dir) {
  leveldb::Options options;
  options.paranoid_checks = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &raw);
  if (!s.ok()) return Fail(s);
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::ReadOptions read;
  read.verify_checksums = true;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(read));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    std::cout << Hex(std::string_view(it->key().data(), it->key().size())) << ' '
              << Hex(std::string_view(it->value().data(), it->value().size())) << '\n';
  }
  if (!it->status().ok()) return Fail(it->status());
  std::cout.flush();
  return std::cout ? 0 : 1;
}

int Load(const std::string& dir) {
  leveldb::Options options;
  options.create_if_missing = true;
  options.error_if_exists = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &raw);
  if (!s.ok()) return Fail(s);
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::WriteBatch batch;
  int queued = 0;
  std::string line, key, value;
  while (std::getline(std::cin, line)) {
    size_t space = line.find(' ');
    if (space == std::string::npos || !Unhex(std::string_view(line).substr(0, space), &key) ||
        !Unhex(std::string_view(line).substr(space + 1), &value)) {
      std::cerr << "leveldb_stock: bad line: " << line << "\n";
      return 1;
    }
    batch.Put(key, value);
    if (++queued == 1000) {
      if (s = db->Write(leveldb::WriteOptions(), &batch); !s.ok()) return Fail(s);
      batch.Clear();
      queued = 0;
    }
  }
  if (s = db->Write(leveldb::WriteOptions(), &batch); !s.ok()) return Fail(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "dump") return Dump(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "load") return Load(argv[2]);
  std::cerr << "usage: leveldb_stock dump|load DIR\n";
  return 2;
}
