// The optional settings of a coin file, each with its default and meaning,
// written here once. The option records of the index store, the collector
// and the queries take their defaults from these, and the settings tables of
// README.md and docs/operations.md are CoinSettingsTable() (print_settings
// prints it; config_test compares the documents with it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace txg::config {

// A setting of a number, a text or a flag. An absent number, or one of 0 or
// less, keeps the default (but for [mempool] Interval, whose 0 is "off"); so does an absent or
// empty text, and an absent flag.
struct Setting {
  std::string_view table;
  std::string_view key;
  int64_t number = 0;     // the default of a number setting
  std::string_view text;  // the default of a text setting; empty for a number
  std::string_view meaning;
  bool is_flag = false;  // a flag, whose default is `flag`
  bool flag = false;
};

inline constexpr Setting kBlockCacheMiB{
    "db",
    "BlockCacheMiB",
    64,
    {},
    "the index store's cache of table blocks, which point reads hit before the disk"};
inline constexpr Setting kWriteBufferMiB{
    "db",
    "WriteBufferMiB",
    64,
    {},
    "the index store's table in memory before it is written out as a file; one more may be "
    "held while the last is written"};
inline constexpr Setting kReadAhead{
    "db",
    "ReadAhead",
    0,
    {},
    "lets the kernel read ahead of the index store's table reads; `false` reads only the block "
    "asked for, for an index far larger than the memory left for its pages",
    true,
    true};
inline constexpr Setting kCompress{
    "db",
    "Compress",
    0,
    {},
    "snappy compression of the stores' table blocks; `false` writes them as they are: about 1.6 "
    "times the disk, for compactions that keep up with a faster synchronisation",
    true,
    true};
inline constexpr Setting kFetchMode{
    "sync", "FetchMode", 0, "transaction",
    "`\"transaction\"`: one \"getrawtransaction\" per transaction (the node needs "
    "`txindex=1`); `\"block\"`: one \"getblock\" verbosity 2 per block"};
inline constexpr Setting kFetchConcurrency{
    "sync",
    "FetchConcurrency",
    8,
    {},
    "node calls in flight while a block's transactions are fetched in the transaction mode"};
inline constexpr Setting kBlocksAhead{
    "sync",
    "BlocksAhead",
    2,
    {},
    "blocks asked for beyond the two whose replies are held in memory"};
inline constexpr Setting kMaxReorgDepth{
    "sync",
    "MaxReorgDepth",
    100,
    {},
    "most mirrored blocks a reorganisation may undo; a deeper fork stops the synchronisation"};
inline constexpr Setting kConsole{
    "sync", "Console", 0, "all",
    "`\"quiet\"` leaves out the console lines written for every block, transaction and pass"};
inline constexpr Setting kOutputCacheMiB{
    "sync",
    "OutputCacheMiB",
    64,
    {},
    "memory for the outputs of recent blocks, which spare the inputs that spend them a read of "
    "the index"};
inline constexpr Setting kNodeCallsInFlight{
    "query",
    "NodeCallsInFlight",
    4,
    {},
    "node calls of this coin's queries in flight at most (\"getblockcount\", \"getblock\")"};

inline constexpr Setting kOutputsEnabled{
    "outputs",
    "Enabled",
    0,
    {},
    "keeps the outputs index beside the index, for the balance, utxo and outspend routes",
    true,
    true};

// The one number setting whose 0 means something: no mempool view.
inline constexpr Setting kMempoolInterval{
    "mempool",
    "Interval",
    2,
    {},
    "seconds between two reads of the node's mempool by the mempool view; `0` runs no view"};
inline constexpr Setting kMempoolMaxMiB{
    "mempool",
    "MaxMiB",
    300,
    {},
    "memory bound of the mempool view; past it, new mempool transactions are left out"};
inline constexpr Setting kMempoolFetchConcurrency{
    "mempool",
    "FetchConcurrency",
    4,
    {},
    "\"getrawtransaction\" calls of the mempool view in flight while it takes in new mempool "
    "transactions"};

// In the order the documentation lists them.
inline constexpr std::array<const Setting*, 15> kCoinSettings{
    &kBlockCacheMiB,   &kWriteBufferMiB,    &kReadAhead,
    &kCompress,        &kFetchMode,         &kFetchConcurrency,
    &kBlocksAhead,     &kMaxReorgDepth,     &kConsole,
    &kOutputCacheMiB,  &kNodeCallsInFlight, &kOutputsEnabled,
    &kMempoolInterval, &kMempoolMaxMiB,     &kMempoolFetchConcurrency};

// A number setting's default of mebibytes, in bytes.
constexpr size_t MiB(const Setting& setting) {
  return static_cast<size_t>(setting.number) << 20;
}

// The default as a coin file writes it: 64, "transaction" in quotes, true.
std::string DefaultText(const Setting& setting);

// The markdown table of kCoinSettings: a header row, a rule and one row per
// setting, each line ending in a newline.
std::string CoinSettingsTable();

}  // namespace txg::config
