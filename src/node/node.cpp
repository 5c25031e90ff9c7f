/*
 * Puts node calls through one path: Call sends the method, a decoder turns the reply text into an
 * envelope, and Checked passes that envelope on or turns it into an error. Each of these steps
 * returns on failure before the next runs, so one failed call adds one to its method's counter.
 * The two methods that hand back raw text stop after Call, so an error object in their reply is
 * neither detected nor counted.
 */
#include "node/node.h"

#include <algorithm>

#include "core/text.h"
#include "json/json.h"
#include "log/log.h"

namespace txg::node {
namespace {

// A block hash as the node writes one: 64 hexadecimal digits.
bool IsBlockHash(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return text::HexValue(c) >= 0; });
}

}  // namespace

NodeApi::NodeApi(rpc::Client& client, RecordShape shape, LineSink info_log)
    : client_(client), shape_(shape), info_log_(std::move(info_log)) {
  // These keys must match the method names given to Call and Checked. A name left out here would
  // be missing from Failures() until its first failure inserts it.
  for (const char* method : {"getblock", "getblockcount", "getblockhash", "getrawmempool",
                             "getrawtransaction", "getwalletinfo"})
    failures_[method] = 0;
}

Result<std::string> NodeApi::Call(std::string_view label, std::string_view method,
                                  const std::optional<std::vector<rpc::Param>>& params,
                                  const std::function<void()>& before_read) {
  auto reply = client_.RunCall(method, params, before_read);
  if (!reply.ok()) {
    log::Report(info_log_, fmt::format("{} {}", label, reply.error()));
    CountFailure(method);
  }
  return reply;
}

template <class Env>
Result<Env> NodeApi::Checked(std::string_view method, Result<Env> decoded) {
  // This test comes first because the envelope can only be read once decoding has succeeded.
  if (!decoded.ok()) {
    log::Report(info_log_, fmt::format("Unmarshal err : {}", decoded.error()));
    CountFailure(method);
    return decoded.status();
  }
  // The message text alone marks an error; a reply with "error":null leaves it empty and passes.
  if (!decoded->Error.Message.empty()) {
    CountFailure(method);
    return Status::Error(decoded->Error.Message);
  }
  return decoded;
}

void NodeApi::CountFailure(std::string_view method) {
  std::lock_guard lock(failures_mutex_);
  ++failures_[std::string(method)];
}

std::map<std::string, uint64_t> NodeApi::Failures() const {
  std::lock_guard lock(failures_mutex_);
  // The copy is made while the lock is held, so callers get a snapshot that later failures do not
  // change.
  return failures_;
}

Result<std::string> NodeApi::WalletGetBlockHash(uint64_t index) {
  auto reply = Call("Call getblockhash fail:", "getblockhash", std::vector<rpc::Param>{index});
  if (!reply.ok()) return reply.status();
  auto env = Checked("getblockhash", DecodeRpcResult(*reply));
  if (!env.ok()) return env.status();
  // A null result decodes without error to an empty text, so this check is what turns it into a
  // failure.
  if (!IsBlockHash(env->Result)) {
    CountFailure("getblockhash");
    return Status::Error(fmt::format("getblockhash {} answered {}, not a block hash", index,
                                     json::Quote(env->Result)));
  }
  return std::move(env->Result);
}

Result<uint64_t> NodeApi::WalletGetBlockHeight(const std::string& blockhash) {
  // Returns before anything is sent, so "getblock" is not counted as failed.
  if (blockhash.empty()) {
    log::Report(info_log_, "input para err:");
    return Status::Error("input para err");
  }
  auto block = GetBlock(blockhash);
  if (!block.ok()) return block.status();
  return block->Result.Height;
}

Result<uint64_t> NodeApi::WalleGetBlockCount() {
  auto reply = Call("Call getblockcount fail:", "getblockcount", std::nullopt);
  if (!reply.ok()) return reply.status();
  auto env = Checked("getblockcount", DecodeBlockCount(*reply));
  if (!env.ok()) return env.status();
  return env->Result;
}

Result<std::string> NodeApi::WalletInfo(std::optional<int64_t>* node_error_code) {
  auto reply = Call("Call getwalletinfo fail:", "getwalletinfo", std::nullopt);
  if (!reply.ok()) return reply.status();
  auto decoded = DecodeWalletInfo(*reply, shape_);
  // The code must be taken before the move below, since Checked keeps only the message. On any
  // other outcome the caller's value is left untouched.
  if (decoded.ok() && !decoded->Error.Message.empty() && node_error_code != nullptr) {
    *node_error_code = decoded->Error.Code;
  }
  auto env = Checked("getwalletinfo", std::move(decoded));
  if (!env.ok()) return env.status();
  return EncodeWalletInfo(env->Result, shape_);
}

Result<std::string> NodeApi::GetRawTransaction(const std::string& txid) {
  return Call("Call getrawtransaction fail:", "getrawtransaction",
              std::vector<rpc::Param>{txid, int64_t{1}});
}

Result<std::vector<std::string>> NodeApi::GetRawMempool() {
  auto reply = Call("Call getrawmempool fail:", "getrawmempool", std::nullopt);
  if (!reply.ok()) return reply.status();
  auto env = Checked("getrawmempool", DecodeRawMempool(*reply));
  if (!env.ok()) return env.status();
  return std::move(env->Result);
}

Result<BlockResult> NodeApi::GetBlock(const std::string& blockhash) {
  auto reply = Call("Call getblock fail:", "getblock", std::vector<rpc::Param>{blockhash});
  if (!reply.ok()) return reply.status();
  return Checked("getblock", DecodeBlock(*reply, shape_));
}

Result<std::string> NodeApi::GetBlockVerbose(const std::string& blockhash,
                                             const std::function<void()>& before_read) {
  // Shares the "getblock" counter with GetBlock, but only a missing reply raises it here.
  return Call("Call getblock fail:", "getblock", std::vector<rpc::Param>{blockhash, int64_t{2}},
              before_read);
}

}  // namespace txg::node
