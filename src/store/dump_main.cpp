// txgdump: prints every entry of a coin index, one "<key>\t<value>" line per
// entry in key order, for operators and tests. The service must not be
// running on that index (the store allows one process at a time).
#include <cstdio>
#include <filesystem>
#include <string>

#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: txgdump <index directory> [key prefix]\n");
    return 2;
  }
  // Opening would create an empty index where there is none (a mistyped path).
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(argv[1]) / "CURRENT", ec)) {
    std::fprintf(stderr, "txgdump: no index at %s\n", argv[1]);
    return 1;
  }
  txg::store::IndexStore index;
  txg::Status opened = index.Open(argv[1], txg::store::Options::LevelDbDefaults());
  if (!opened.ok()) {
    std::fprintf(stderr, "txgdump: %s\n", opened.message().c_str());
    return 1;
  }
  std::string line;
  txg::Status scanned =
      index.ScanPrefix(argc == 3 ? argv[2] : "", [&](std::string_view key, std::string_view value) {
        line.assign(key).append("\t").append(value).append("\n");
        std::fwrite(line.data(), 1, line.size(), stdout);
        return txg::Status::Ok();
      });
  if (!scanned.ok()) {
    std::fprintf(stderr, "txgdump: %s\n", scanned.message().c_str());
    return 1;
  }
  return 0;
}
