#include "coins/coins.h"

#include <memory>
#include <string>

#include "coins/coin_driver.h"
#include "coins/params.h"
#include "driver/driver.h"

namespace txg::coins {
namespace {

// The names every coin derives from its own: the coin name, its source
// folder (which holds its configuration file), its index directory, the word
// of its index-open line, its index handle and its index resolver.
CoinParams Named(std::string name, const std::string& folder, std::string db_dir,
                 const std::string& label, const std::string& handle, const std::string& resolver) {
  CoinParams p;
  p.name = std::move(name);
  p.config_path = "./src/" + folder + "/" + folder + ".toml";
  p.db_dir_name = std::move(db_dir);
  p.texts.db_open_label = label + " goleveldb :";
  p.texts.sync.db_get_label = handle + ".Get :";
  p.texts.sync.vout_not_found_line = resolver + " fail txid : vin.Txid :";
  p.rpc = {"rpc", "Rpc", "Rpcuser", "Rpcpassword", "Rpchost", "Rpcport"};
  p.default_port = 8332;
  p.height_node_failure_code = 47;
  p.texts.mirrored_height_error_msg = "Get CoinDb BlockHeight error";
  p.texts.mirrored_height_error_log = " GetCoinDbBlockHeight error:";
  p.texts.mirrored_height_debug_log = " CoinDb BlockHeight is ";
  return p;
}

}  // namespace

const CoinParams& BitcoinParams() {
  static const CoinParams params = Named("BTC", "bitcoin", "bitcoindb", "bitcoin", "bitcoindb",
                                         "GetTransactionVoutFromBitcoindb");
  return params;
}

const CoinParams& BucashParams() {
  static const CoinParams params = Named("BCC", "bucash", "bitcoincashdb", "bitcoincash",
                                         "bucashdb", "GetTransactionVoutFromBucashdb");
  return params;
}

// Litecoin: its own node table and port rules, records with stripped size
// and weight, a wallet record with the HD master key, fewer console lines,
// and its own texts for two query failures.
const CoinParams& LiteParams() {
  static const CoinParams params = [] {
    CoinParams p = Named("LTC", "lite", "litecoin.db", "litecoin", "litegoleveldb",
                         "GetTransactionVoutFromlitecoindb");
    p.rpc = {"literpc", "LiteRpc", "Literpcuser", "Literpcpassword", "Litehost", "Liteport"};
    p.default_port = 9332;
    p.out_of_range_port = 8232;
    p.close_connection = true;
    p.texts.print_response_data = true;
    p.texts.sync.print_stored_height = false;
    p.texts.print_height_in_block_query = false;
    p.texts.sync.log_fetch_done = false;
    p.texts.sync.log_input_address_count = false;
    p.block_has_stripped_size = true;
    p.wallet_has_hd_master_key = true;
    p.height_node_failure_code = 48;
    p.texts.mirrored_height_error_msg = "Get parsed  BlockHeight in litecoindb error";
    p.texts.mirrored_height_error_log = " GetLiteCoinDbBlockHeight error:";
    p.texts.mirrored_height_debug_log = " GetLiteCoinDbBlockHeight is ";
    return p;
  }();
  return params;
}

void RegisterDrivers() {
  driver::Register("LTC", std::make_shared<CoinDriver>(LiteParams()));
  driver::Register("BTC", std::make_shared<CoinDriver>(BitcoinParams()));
  driver::Register("BCC", std::make_shared<CoinDriver>(BucashParams()));
}

}  // namespace txg::coins
