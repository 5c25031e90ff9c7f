// The records into which node replies are decoded, with the typed JSON rules:
// member names ignore case, a member of the wrong type fails the decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json.h"

namespace txg::node {

struct RpcError {
  int64_t Code = 0;
  std::string Message;
};

struct BlockInfo {
  std::string Hash;
  // -1 for a block the node knows but no longer has on its chain.
  int64_t Confirmations = 0;
  uint64_t Size = 0;
  uint64_t Strippedsize = 0;  // decoded only for coins whose blocks carry it
  uint64_t Weight = 0;
  uint64_t Height = 0;
  uint64_t Version = 0;
  std::string VersionHex;
  std::string Merkleroot;
  std::optional<std::vector<std::string>> Tx;
  uint64_t Time = 0;
  uint64_t Mediantime = 0;
  uint64_t Nonce = 0;
  std::string Bits;
  double Difficulty = 0;
  std::string Chainwork;
  std::string Previousblockhash;
  std::string Nextblockhash;
};

struct WalletInfoRecord {
  uint64_t Walletversion = 0;
  double Balance = 0;
  double Unconfirmed_balance = 0;
  double Immature_balance = 0;
  uint64_t Txcount = 0;
  uint64_t Keypoololdest = 0;
  uint64_t Keypoolsize = 0;
  uint64_t Unlocked_until = 0;
  double Paytxfee = 0;
  std::string Hdmasterkeyid;  // only in coins whose wallet record has it
};

struct ScriptSiginfo {
  std::string Asm;
  std::string Hex;
};

struct Vininfo {
  std::string Txid;
  uint64_t Vout = 0;
  ScriptSiginfo ScriptSig;
  uint64_t Sequence = 0;
  std::vector<std::string> Txinwitness;
  std::string Coinbase;
};

struct ScriptPubKeyinfo {
  std::string Asm;
  std::string Hex;
  uint64_t ReqSigs = 0;
  std::string Type;
  // nullopt when the node lists no addresses. Newer nodes send one "address"
  // instead of "addresses"; it is read as a list of that one address.
  std::optional<std::vector<std::string>> Addresses;
};

struct Voutinfo {
  double Value = 0;
  uint64_t N = 0;
  ScriptPubKeyinfo ScriptPubKey;
};

struct Rawtransactioninfo {
  std::string Hex;
  std::string Txid;
  std::string Hash;
  uint64_t Size = 0;
  uint64_t Vsize = 0;
  double Version = 0;
  uint64_t Locktime = 0;
  std::vector<Vininfo> Vin;
  std::vector<Voutinfo> Vout;
  std::string Blockhash;
  uint64_t Confirmations = 0;
  uint64_t Time = 0;
  uint64_t Blocktime = 0;
};

// A reply envelope: result, error object and id (a text; a numeric id fails).
template <class T>
struct Envelope {
  T Result{};
  RpcError Error;
  std::string Id;
};

using RpcResult = Envelope<std::string>;
using Blockcountresult = Envelope<uint64_t>;
using BlockResult = Envelope<BlockInfo>;
using WalletinfoResult = Envelope<WalletInfoRecord>;
using RawtransactionResult = Envelope<Rawtransactioninfo>;
using RawmempoolResult = Envelope<std::vector<std::string>>;  // the txids

// A "getblock" reply of verbosity 2, split: the block (its Tx left empty)
// and the JSON text of each transaction object, still to be parsed and
// decoded (by several threads).
struct VerboseBlock {
  BlockInfo block;
  std::vector<std::string_view> txs;  // point into the reply, or into storage
  std::shared_ptr<const std::string> storage;
  RpcError Error;
  // False when the node sent txids instead of transaction objects.
  bool tx_objects = true;
};

// Which optional members a coin's records decode.
struct RecordShape {
  bool block_has_stripped_size = false;
  bool wallet_has_hd_master_key = false;
};

// Each decoder parses the whole reply text; the error is the decoder's text.
Result<RpcResult> DecodeRpcResult(std::string_view reply);
Result<Blockcountresult> DecodeBlockCount(std::string_view reply);
Result<BlockResult> DecodeBlock(std::string_view reply, const RecordShape& shape);
// The reply text must outlive the split block's txs.
Result<VerboseBlock> SplitVerboseBlock(std::string_view reply, const RecordShape& shape);
// One transaction object of a verbose block, as "getrawtransaction" verbose
// would give it: with the block's hash, confirmations and time.
Status DecodeBlockTransaction(std::string_view text, const BlockInfo& block,
                              Rawtransactioninfo& tx);
Result<WalletinfoResult> DecodeWalletInfo(std::string_view reply, const RecordShape& shape);
Result<RawtransactionResult> DecodeRawTransaction(std::string_view reply);
// A "getrawmempool" reply (not verbose): the txids, in the node's order.
Result<RawmempoolResult> DecodeRawMempool(std::string_view reply);
// The same from an already parsed value (a transaction taken out of a block).
Result<RawtransactionResult> DecodeRawTransaction(const json::Value& reply);

// The wallet record written back as JSON with its field names as members, in
// field order (Hdmasterkeyid last, for coins that have it).
Result<std::string> EncodeWalletInfo(const WalletInfoRecord& w, const RecordShape& shape);

}  // namespace txg::node
