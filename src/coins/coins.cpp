#include "coins/coins.h"

#include <memory>

#include "coins/coin_driver.h"
#include "coins/params.h"
#include "driver/driver.h"

namespace txg::coins {
namespace {

// BTC's description; the other coins start from it and change what differs.
CoinParams Base() {
  CoinParams p;
  p.rpc_table = "rpc";
  p.rpc_record = "Rpc";
  p.rpc_user_key = "Rpcuser";
  p.rpc_password_key = "Rpcpassword";
  p.rpc_host_key = "Rpchost";
  p.rpc_port_key = "Rpcport";
  p.default_port = 8332;
  p.height_node_failure_code = 47;
  p.mirrored_height_error_msg = "Get CoinDb BlockHeight error";
  p.mirrored_height_error_log = " GetCoinDbBlockHeight error:";
  p.mirrored_height_debug_log = " CoinDb BlockHeight is ";
  return p;
}

}  // namespace

const CoinParams& BitcoinParams() {
  static const CoinParams params = [] {
    CoinParams p = Base();
    p.name = "BTC";
    p.config_path = "./src/bitcoin/bitcoin.toml";
    p.db_dir_name = "bitcoindb";
    p.db_open_label = "bitcoin goleveldb :";
    p.db_get_label = "bitcoindb.Get :";
    p.vout_not_found_line = "GetTransactionVoutFromBitcoindb fail txid : vin.Txid :";
    return p;
  }();
  return params;
}

const CoinParams& BucashParams() {
  static const CoinParams params = [] {
    CoinParams p = Base();
    p.name = "BCC";
    p.config_path = "./src/bucash/bucash.toml";
    p.db_dir_name = "bitcoincashdb";
    p.db_open_label = "bitcoincash goleveldb :";
    p.db_get_label = "bucashdb.Get :";
    p.vout_not_found_line = "GetTransactionVoutFromBucashdb fail txid : vin.Txid :";
    return p;
  }();
  return params;
}

const CoinParams& LiteParams() {
  static const CoinParams params = [] {
    CoinParams p = Base();
    p.name = "LTC";
    p.config_path = "./src/lite/lite.toml";
    p.rpc_table = "literpc";
    p.rpc_record = "LiteRpc";
    p.rpc_user_key = "Literpcuser";
    p.rpc_password_key = "Literpcpassword";
    p.rpc_host_key = "Litehost";
    p.rpc_port_key = "Liteport";
    p.default_port = 9332;
    p.out_of_range_port = 8232;
    p.close_connection = true;
    p.print_response_data = true;
    p.db_dir_name = "litecoin.db";
    p.db_open_label = "litecoin goleveldb :";
    p.db_get_label = "litegoleveldb.Get :";
    p.vout_not_found_line = "GetTransactionVoutFromlitecoindb fail txid : vin.Txid :";
    p.print_stored_height = false;
    p.print_height_in_query = false;
    p.log_fetch_done = false;
    p.log_input_address_count = false;
    p.block_has_stripped_size = true;
    p.wallet_has_hd_master_key = true;
    p.height_node_failure_code = 48;
    p.mirrored_height_error_msg = "Get parsed  BlockHeight in litecoindb error";
    p.mirrored_height_error_log = " GetLiteCoinDbBlockHeight error:";
    p.mirrored_height_debug_log = " GetLiteCoinDbBlockHeight is ";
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
