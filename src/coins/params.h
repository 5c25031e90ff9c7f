// What differs between the coin drivers. There is one driver implementation;
// each coin is one CoinParams value, filled in coins.cpp. Code asks these
// capability questions, never which coin it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collector/console_texts.h"

namespace txg::coins {

// The console and log texts that differ between coins, for each part of the
// driver: the node client's, the index's, the synchronisation's and the
// block query's labels, and which lines each prints.
struct CoinTexts {
  // After a non-200 status line, also print the (still empty) reply buffer.
  bool print_response_data = false;
  // The label of the line that names the index directory.
  std::string db_open_label;
  // The lines of the synchronisation.
  collector::SyncConsoleTexts sync;
  // Block query: the reply text when the last mirrored height cannot be
  // read, and the log lines that name the failure and the height.
  std::string mirrored_height_error_msg;
  std::string mirrored_height_error_log;
  std::string mirrored_height_debug_log;
  // Block query: its read of the height record prints the stored value and
  // the height read, as a pass does.
  bool print_height_in_block_query = true;
};

// The facts of a coin's chain and node.
struct CoinParams {
  // Registered coin name and the "cointype" of every success reply.
  std::string name;
  // Coin configuration file, relative to the working directory.
  std::string config_path;

  // Node settings: the TOML table, its record name in the start-up dump, and
  // the four keys.
  struct NodeTable {
    std::string table, record, user, password, host, port;
  };
  NodeTable rpc;
  int64_t default_port = 0;
  // A configured port outside 0..65535 is replaced by this one for each call.
  std::optional<int64_t> out_of_range_port;
  // Every request asks the node to close the connection after its reply.
  bool close_connection = false;

  // Index directory under DbPath.
  std::string db_dir_name;

  // Block replies carry strippedsize and weight, decoded as unsigned numbers.
  bool block_has_stripped_size = false;
  // The wallet record ends with "Hdmasterkeyid".
  bool wallet_has_hd_master_key = false;

  // Block-height query: the error code when the node call fails.
  int height_node_failure_code = 47;

  CoinTexts texts;
};

const CoinParams& BitcoinParams();
const CoinParams& BucashParams();
const CoinParams& LiteParams();

}  // namespace txg::coins
