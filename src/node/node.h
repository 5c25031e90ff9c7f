// The node calls of a coin driver: each sends one JSON-RPC method, decodes
// the reply into its record and turns the node's error object into an error
// whose text is the node's message, word for word.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "core/sink.h"
#include "node/records.h"
#include "rpc/rpc.h"

namespace txg::node {

class NodeApi {
 public:
  // `info_log` receives the lines that report failed calls and replies that
  // do not decode.
  NodeApi(rpc::Client& client, RecordShape shape, LineSink info_log = {});

  // "getblockhash" [index]: the block hash at a height. A result that is
  // not 64 hexadecimal digits (null, empty, short, any other text) is a
  // failed call.
  Result<std::string> WalletGetBlockHash(uint64_t index);
  // "getblock" [hash]: that block's height. An empty hash fails at once.
  Result<uint64_t> WalletGetBlockHeight(const std::string& blockhash);
  // "getblockcount": the node's block count.
  Result<uint64_t> WalleGetBlockCount();
  // "getwalletinfo": the wallet record as JSON. When the node answered with
  // an error object, its code is stored in *node_error_code.
  Result<std::string> WalletInfo(std::optional<int64_t>* node_error_code = nullptr);
  // "getrawtransaction" [txid, 1]: the raw reply, undecoded (it may hold an
  // error object).
  Result<std::string> GetRawTransaction(const std::string& txid);
  // "getrawmempool": the txids of the node's mempool, in its order.
  Result<std::vector<std::string>> GetRawMempool();
  // "getblock" [hash]: the decoded block reply.
  Result<BlockResult> GetBlock(const std::string& blockhash);
  // "getblock" [hash, 2]: the raw reply, for the block fetch mode. The reply
  // is read once `before_read` returns (see rpc::Client::RunCall).
  Result<std::string> GetBlockVerbose(const std::string& blockhash,
                                      const std::function<void()>& before_read = {});

  const RecordShape& shape() const { return shape_; }

  // The calls that failed so far, by method: no reply, a reply that does
  // not decode, or the node's error object. Every method these calls send
  // is listed from the start, at 0.
  std::map<std::string, uint64_t> Failures() const;

 private:
  // Runs one call, printing "<label> <error>" when the node cannot be
  // reached.
  Result<std::string> Call(std::string_view label, std::string_view method,
                           const std::optional<std::vector<rpc::Param>>& params,
                           const std::function<void()>& before_read = {});
  // Decodes an envelope; prints "Unmarshal err : <text>" when it does not
  // decode and fails with the node's message when it carries one.
  template <class Env>
  Result<Env> Checked(std::string_view method, Result<Env> decoded);
  void CountFailure(std::string_view method);

  rpc::Client& client_;
  RecordShape shape_;
  LineSink info_log_;
  mutable std::mutex failures_mutex_;
  std::map<std::string, uint64_t> failures_;  // guarded by failures_mutex_
};

}  // namespace txg::node
