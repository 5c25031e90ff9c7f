// The query operations of a coin driver: answers from the index (and, for
// the block height and a block hash, from the node) in the reply forms the
// clients rely on, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "config/settings.h"
#include "driver/driver.h"
#include "json/json.h"
#include "log/log.h"
#include "mempool/view.h"
#include "node/node.h"
#include "query/node_calls.h"
#include "store/store.h"

namespace txg::query {

using driver::QueryResult;

// The driver's error table: code to message.
using ErrorTable = std::map<int, std::string>;

// Paging of the address route: "limit" is a JSON integer from 1 to
// kMaxPageLimit; a request with only "after" gets kDefaultPageLimit txids.
inline constexpr uint64_t kMaxPageLimit = 10000;
inline constexpr uint64_t kDefaultPageLimit = 1000;

// One page of an address's txids: at most `limit` of those that sort after
// `after` (from the first one when it is absent).
struct AddressPage {
  std::optional<std::string> after;
  uint64_t limit = kDefaultPageLimit;
};
// The eight rows every driver fills when it starts.
ErrorTable DriverErrorTable();

// What differs between one coin's queries and another's.
struct Options {
  // The "cointype" of every success reply.
  std::string coin_name;
  // Block-height query: the error code when the node call fails.
  int height_node_failure_code = 47;
  // Block query: the reply text when the last mirrored height cannot be
  // read, the ERROR line that names the failure, and the DEBUG line that
  // names the height.
  std::string mirrored_height_error_msg;
  std::string mirrored_height_error_log;
  std::string mirrored_height_debug_log;
  // Node calls of the queries in flight at most.
  size_t node_calls_in_flight = config::kNodeCallsInFlight.number;
  // Block query, its read of the height record: the label of the line that
  // names a failed read, and whether it prints the stored value and the
  // height read ("db.Get BACKUPBLOCKHEIGHT:", "record backup block count:").
  std::string height_read_error_label;
  bool print_height_record = true;
};

class Queries {
 public:
  Queries(Options options, const ErrorTable& errors, node::NodeApi& node, store::IndexStore& index)
      : options_(std::move(options)),
        errors_(errors),
        node_calls_(node, options_.node_calls_in_flight),
        index_(index) {}

  // The coin's mempool view, when it runs: requests with "unconfirmed":true
  // and the mempool route consult it. Set before any request.
  void SetMempool(const mempool::View* view) { mempool_ = view; }
  // True when the request asks for the view and the coin has one: such a
  // request is answered by the Unconfirmed operations below.
  bool WantsMempool(const json::Value& request) const;

  QueryResult QueryBlockHeight(const json::Value& request);
  // The mempool's txids in arrival order, paged as the address route is.
  QueryResult QueryMempool(const json::Value& request);
  // QueryMempool, or std::nullopt when the page (the whole mempool, without
  // "limit") may list more than `max_entries` txids.
  std::optional<QueryResult> QueryMempoolWithin(const json::Value& request, size_t max_entries);
  // A transaction of the index as QueryByTransId answers it; else one of the
  // view, with its unconfirmed record; else QueryByTransId's reply.
  QueryResult QueryByTransIdUnconfirmed(const json::Value& request);
  // QueryByAddress's reply with "unconfirmed": the address's view
  // transactions the index does not hold.
  QueryResult QueryByAddressUnconfirmed(const json::Value& request);
  QueryResult QueryByBlockId(const json::Value& request);
  // QueryByBlockId, or std::nullopt, with nothing logged, unless the block is
  // asked for by height and its totals are kept (so that answering reads two
  // records, no node and no transaction) and its record has at most
  // `max_record_bytes`. The records read to decide are those the reply is
  // built from.
  std::optional<QueryResult> QueryByBlockIdWithin(const json::Value& request,
                                                  size_t max_record_bytes);
  QueryResult QueryByTransId(const json::Value& request);
  // QueryByTransId, or std::nullopt, with nothing logged, when the stored
  // record has more than `max_record_bytes`.
  std::optional<QueryResult> QueryByTransIdWithin(const json::Value& request,
                                                  size_t max_record_bytes);
  QueryResult QueryByAddress(const json::Value& request);
  // QueryByAddress, or std::nullopt, with nothing logged, when the address
  // has more than `max_entries` index entries, or the page asked for is
  // longer than that.
  std::optional<QueryResult> QueryByAddressWithin(const json::Value& request, size_t max_entries);

  // The data functions behind the queries; each builds the whole reply.
  // With a `hash`, the stored block must have it (in any letter case); the
  // lines that name a failure go to `lines`.
  Result<std::string> GetTxidsByBlockHeight(uint64_t height, std::string_view hash,
                                            log::ConsoleBatch& lines);
  // These two give std::nullopt, with nothing printed, past their budget.
  std::optional<Result<std::string>> GetTransBytxid(const std::string& txid,
                                                    size_t max_record_bytes);
  std::optional<Result<std::string>> GetTxidsByAddres(const std::string& address,
                                                      size_t max_entries);
  // One page, read by a seek to its start and at most one entry past it.
  Result<std::string> GetTxidsPageByAddres(const std::string& address, const AddressPage& page);

 private:
  // A block's two records as the index holds them: the block record and its
  // kept totals (NotFound when the index keeps none).
  struct StoredBlock {
    std::string record;
    Result<std::string> totals = Status::NotFound();
  };

  QueryResult BlockById(const json::Value& request, log::ConsoleBatch& lines);
  // The block query once the height is known: checked against the mirrored
  // height, then answered from `read` when given, else from the index.
  QueryResult BlockAt(uint64_t height, const std::string& blockid, const StoredBlock* read,
                      log::ConsoleBatch& lines);
  Result<std::string> BlockReply(uint64_t height, std::string_view hash, const StoredBlock& stored,
                                 log::ConsoleBatch& lines);
  // The last mirrored height. With `lines`, the lines of the block query's
  // read go there; without, nothing is printed.
  Result<uint64_t> MirroredHeight(log::ConsoleBatch* lines);
  // The error reply of a code: the table's message, else the fallback text.
  Status Fail(int code, std::string_view fallback) const;

  const Options options_;
  const ErrorTable& errors_;
  NodeCalls node_calls_;
  store::IndexStore& index_;
  const mempool::View* mempool_ = nullptr;
};

}  // namespace txg::query
