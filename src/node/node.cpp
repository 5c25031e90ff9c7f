#include "node/node.h"

#include "log/log.h"

namespace txg::node {
namespace {

// Runs one call, printing "<label> <error>" when the node cannot be reached.
Result<std::string> Call(const LineSink& sink, rpc::Client& client, std::string_view label, std::string_view method,
                         std::optional<std::vector<rpc::Param>> params,
                         const std::function<void()>& before_read = {}) {
  auto reply = client.RunCall(method, std::move(params), before_read);
  if (!reply.ok()) log::Report(sink, fmt::format("{} {}", label, reply.error()));
  return reply;
}

// Decodes an envelope; prints "Unmarshal err : <text>" when it does not decode
// and fails with the node's message when it carries one.
template <class Env>
Result<Env> Checked(const LineSink& sink, Result<Env> decoded) {
  if (!decoded.ok()) {
    log::Report(sink, fmt::format("Unmarshal err : {}", decoded.error()));
    return decoded.status();
  }
  if (!decoded->Error.Message.empty()) return Status::Error(decoded->Error.Message);
  return decoded;
}

}  // namespace

Result<std::string> NodeApi::WalletGetBlockHash(uint64_t index) {
  auto reply = Call(info_log_, client_, "Call getblockhash fail:", "getblockhash", std::vector<rpc::Param>{index});
  if (!reply.ok()) return reply.status();
  auto env = Checked(info_log_, DecodeRpcResult(*reply));
  if (!env.ok()) return env.status();
  return std::move(env->Result);
}

Result<uint64_t> NodeApi::WalletGetBlockHeight(const std::string& blockhash) {
  if (blockhash.empty()) {
    log::Report(info_log_, "input para err:");
    return Status::Error("input para err");
  }
  auto block = GetBlock(blockhash);
  if (!block.ok()) return block.status();
  return block->Result.Height;
}

Result<uint64_t> NodeApi::WalleGetBlockCount() {
  auto reply = Call(info_log_, client_, "Call getblockcount fail:", "getblockcount", std::nullopt);
  if (!reply.ok()) return reply.status();
  auto env = Checked(info_log_, DecodeBlockCount(*reply));
  if (!env.ok()) return env.status();
  return env->Result;
}

Result<std::string> NodeApi::WalletInfo(std::optional<int64_t>* node_error_code) {
  auto reply = Call(info_log_, client_, "Call getwalletinfo fail:", "getwalletinfo", std::nullopt);
  if (!reply.ok()) return reply.status();
  auto decoded = DecodeWalletInfo(*reply, shape_);
  if (decoded.ok() && !decoded->Error.Message.empty() && node_error_code != nullptr) {
    *node_error_code = decoded->Error.Code;
  }
  auto env = Checked(info_log_, std::move(decoded));
  if (!env.ok()) return env.status();
  return EncodeWalletInfo(env->Result, shape_);
}

Result<std::string> NodeApi::GetRawTransaction(const std::string& txid) {
  return Call(info_log_, client_, "Call getrawtransaction fail:", "getrawtransaction",
              std::vector<rpc::Param>{txid, int64_t{1}});
}

Result<BlockResult> NodeApi::GetBlock(const std::string& blockhash) {
  auto reply = Call(info_log_, client_, "Call getblock fail:", "getblock", std::vector<rpc::Param>{blockhash});
  if (!reply.ok()) return reply.status();
  return Checked(info_log_, DecodeBlock(*reply, shape_));
}

Result<std::string> NodeApi::GetBlockVerbose(const std::string& blockhash, const std::function<void()>& before_read) {
  return Call(info_log_, client_, "Call getblock fail:", "getblock", std::vector<rpc::Param>{blockhash, int64_t{2}},
              before_read);
}

}  // namespace txg::node
