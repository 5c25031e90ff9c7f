#include "query/query.h"

#include <array>
#include <charconv>
#include <limits>

#include "core/text.h"
#include "log/log.h"
#include "store/keys.h"
#include "store/records.h"

namespace txg::query {
namespace {

// The reply members every success carries, in their sorted places: callers
// open the object and write members before and after these as the names
// sort.
void CoinType(json::Writer& w, const std::string& coin) {
  w.Key("cointype");
  w.String(coin);
}
void ErrCode(json::Writer& w) {
  w.Key("errcode");
  w.Uint(0);
}

// The reply written; a failure's line goes to `lines` when given.
Result<std::string> Finish(json::Writer& w, log::ConsoleBatch* lines = nullptr) {
  if (!w.status().ok()) {
    if (lines) {
      lines->Print("Marshal err ");
    } else {
      log::Print("Marshal err ");
    }
    return w.status();
  }
  return w.Take();
}

// A decimal height: digits only, no sign or blank, leading zeros allowed, at
// most 2^64-1. The error text names the failed conversion.
Result<uint64_t> ParseHeight(const std::string& text) {
  uint64_t value = 0;
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits)
    return Status::Error("strconv.ParseUint: parsing " + text::QuoteForMessage(text) +
                         ": invalid syntax");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Status::Error("strconv.ParseUint: parsing " + text::QuoteForMessage(text) +
                         ": value out of range");
  }
  return value;
}

// The members a block reply adds to the stored record.
std::array<store::ExtraMember, 4> BlockReplyMembers(double fee_sum, double output_sum,
                                                    const std::string& coin) {
  return {{
      {"allfeevalue", [fee_sum](json::Writer& w) { w.Double(fee_sum); }},
      {"alloutputvalue", [output_sum](json::Writer& w) { w.Double(output_sum); }},
      {"cointype", [&coin](json::Writer& w) { w.String(coin); }},
      {"errcode", [](json::Writer& w) { w.Uint(0); }},
  }};
}

// Lists up to this size are copied into an exact-size reply from the buffer
// their thread keeps; longer ones are handed over whole.
constexpr size_t kKeptListBytes = size_t{1} << 20;

// The txid list of an address reply, built from the address-index values in
// a buffer each thread keeps, so that the reply is then allocated once at its
// exact size: growing the reply by doubling churned the allocator's heap top,
// and each trim of it (madvise) flushes the TLB of every processor running
// the service.
class TxidList {
 public:
  TxidList() : list_(Buffer()) {
    list_.clear();
    list_.push_back('[');
  }

  uint64_t count() const { return count_; }

  // Appends one stored value, a JSON string.
  Status Add(std::string_view value) {
    if (count_++ != 0) list_.push_back(',');
    // Stored txids are verbatim JSON strings: they go into replies as they are.
    if (json::IsVerbatimString(value)) {
      if (value.size() == 2) ++empty_txids_;
      list_.append(value);
      return Status::Ok();
    }
    auto txid = store::DecodeStringValue(value);
    if (!txid.ok()) {
      log::Print(fmt::format("Unmarshal err : {}", txid.error()));
      return txid.status();
    }
    if (txid->empty()) ++empty_txids_;
    list_.append(json::Quote(*txid));
    return Status::Ok();
  }

  // After a scan that gave no reply: the thread keeps no large buffer.
  void Discard() {
    if (list_.capacity() > kKeptListBytes) std::string().swap(list_);
  }

  // The reply; the empty txids are reported now that the list is whole.
  std::string Reply(const std::string& coin, const std::optional<std::string>& next) {
    list_.push_back(']');
    for (uint64_t i = 0; i < empty_txids_; ++i) log::Print("tx is null err :");
    std::string head = "{\"cointype\":" + json::Quote(coin) + ",\"errcode\":0";
    if (next) head.append(",\"next\":").append(json::Quote(*next));
    head.append(",\"txcount\":").append(std::to_string(count_)).append(",\"txids\":");
    std::string reply;
    if (list_.size() > kKeptListBytes) {
      // A very long list becomes the reply itself rather than a second copy,
      // and the thread does not keep a buffer that size.
      reply = std::move(list_);
      std::string().swap(list_);
      reply.insert(0, head);
    } else {
      reply.reserve(head.size() + list_.size() + 1);
      reply.append(head).append(list_);
    }
    reply.push_back('}');
    return reply;
  }

 private:
  static std::string& Buffer() {
    thread_local std::string list;
    return list;
  }

  std::string& list_;
  uint64_t count_ = 0;
  uint64_t empty_txids_ = 0;  // reported once the whole list is known
};

// The paging members of an address request: none when neither "limit" nor
// "after" is there (a null counts as absent), the fallback text of code 45
// for a bad one.
Result<std::optional<AddressPage>> ReadAddressPage(const json::Value& request) {
  const json::Value* limit = request.Find("limit");
  const json::Value* after = request.Find("after");
  if (limit != nullptr && limit->is_null()) limit = nullptr;
  if (after != nullptr && after->is_null()) after = nullptr;
  if (limit == nullptr && after == nullptr) return std::optional<AddressPage>();
  AddressPage page;
  if (limit != nullptr) {
    std::optional<uint64_t> n = limit->AsUint64();
    if (!n || *n < 1 || *n > kMaxPageLimit) {
      return Status::Error(fmt::format("limit is not a whole number from 1 to {}", kMaxPageLimit));
    }
    page.limit = *n;
  }
  if (after != nullptr) {
    if (!after->is_string()) return Status::Error("after is not a text");
    page.after = after->text();
  }
  return std::optional<AddressPage>(std::move(page));
}

}  // namespace

ErrorTable DriverErrorTable() {
  return {{0, "成功"},
          {42, "query trans by txid err"},
          {43, "inner error"},
          {44, "query trans by address err"},
          {45, "parments error"},
          {46, "query trans by blockid err"},
          {47, "query block height  err"},
          {48, ""}};
}

Status Queries::Fail(int code, std::string_view fallback) const {
  auto row = errors_.find(code);
  return Status::Error(
      driver::ErrorReply(code, row != errors_.end() ? std::string_view(row->second) : fallback));
}

QueryResult Queries::QueryBlockHeight(const json::Value& request) {
  // "mirrored":true adds the last mirrored height, read before the node's
  // count so that it is below that count.
  const json::Value* asked = request.Find("mirrored");
  std::optional<uint64_t> mirrored;
  if (asked != nullptr && !asked->is_null()) {
    if (asked->type() != json::Type::kBool) return Fail(45, "mirrored is not true or false");
    if (asked->bool_value()) {
      auto height = MirroredHeight(nullptr);
      if (!height.ok()) {
        LOG("ERROR", "{}{}", options_.mirrored_height_error_log, height.error());
        return Fail(49, options_.mirrored_height_error_msg);
      }
      mirrored = *height;
    }
  }
  auto count = node_calls_.BlockCount();
  if (!count.ok()) {
    LOG("ERROR", "WalleGetBlockCount err {}!", count.error());
    return Fail(options_.height_node_failure_code, count.error());
  }
  json::Writer w;
  w.BeginObject();
  w.Key("blocknum");
  w.Uint(*count);
  CoinType(w, options_.coin_name);
  ErrCode(w);
  if (mirrored) {
    w.Key("mirroredheight");
    w.Uint(*mirrored);
  }
  w.EndObject();
  auto reply = Finish(w);
  if (!reply.ok()) return Fail(47, "");
  return reply;
}

Result<uint64_t> Queries::MirroredHeight(log::ConsoleBatch* lines) {
  auto record = store::ReadHeightRecord(index_);
  if (!record.ok()) {
    if (lines) lines->Print(fmt::format("{} {}", options_.height_read_error_label, record.error()));
    return record.status();
  }
  const bool shown = lines != nullptr && options_.print_height_record;
  if (shown && !record->stored.empty())
    lines->Print(fmt::format("db.Get BACKUPBLOCKHEIGHT: {}", record->stored));
  if (!record->height.ok()) {
    if (lines) lines->Print(fmt::format("Unmarshal err : {}", record->height.error()));
    return record->height.status();
  }
  if (shown) lines->Print(fmt::format("record backup block count: {}", *record->height));
  return record->height;
}

QueryResult Queries::QueryByBlockId(const json::Value& request) {
  // The lines of one request go out in one write, in their order and whole.
  log::ConsoleBatch lines;
  QueryResult reply = BlockById(request, lines);
  lines.Write();
  return reply;
}

QueryResult Queries::BlockById(const json::Value& request, log::ConsoleBatch& lines) {
  const std::string blockid = request.StringMember("blockid");
  if (blockid.empty()) return Fail(45, "blockid is null");

  uint64_t height = 0;
  if (blockid.size() == 64) {
    // The node call's own lines, if any, come first: nothing is in the
    // batch yet.
    auto resolved = node_calls_.BlockHeight(blockid);
    if (!resolved.ok()) {
      lines.Log("ERROR", fmt::format(" WalletGetBlockHeight error:{}", resolved.error()));
      return Fail(43, "");
    }
    height = *resolved;
  } else {
    auto parsed = ParseHeight(blockid);
    if (!parsed.ok()) {
      lines.Log("ERROR", fmt::format(" strconv.ParseUint error:{}", parsed.error()));
      return Fail(43, "");
    }
    height = *parsed;
  }
  return BlockAt(height, blockid, nullptr, lines);
}

QueryResult Queries::BlockAt(uint64_t height, const std::string& blockid, const StoredBlock* read,
                             log::ConsoleBatch& lines) {
  auto mirrored = MirroredHeight(&lines);
  if (!mirrored.ok()) {
    lines.Log("ERROR", fmt::format("{}{}", options_.mirrored_height_error_log, mirrored.error()));
    return Fail(49, options_.mirrored_height_error_msg);
  }
  const std::string too_high = fmt::format("parsed blockheight {}", *mirrored);
  lines.Log("DEBUG", fmt::format("{}{}", options_.mirrored_height_debug_log, *mirrored));
  if (height > *mirrored) {
    lines.Log("ERROR", fmt::format(" blockheight:{} >  backupblockheight:{}", height, *mirrored));
    return Fail(49, too_high);
  }

  // By hash, only the block stored at that hash's height answers: a block
  // the node replaced (or one whose replacement is not undone yet) is not
  // in the index.
  const std::string_view hash = blockid.size() == 64 ? std::string_view(blockid) : "";
  auto reply = read != nullptr ? BlockReply(height, hash, *read, lines)
                               : GetTxidsByBlockHeight(height, hash, lines);
  if (!reply.ok()) {
    lines.Log("ERROR", fmt::format("GetTransByBlockHeight err:{}", blockid));
    return Fail(46, "");
  }
  return reply;
}

std::optional<QueryResult> Queries::QueryByBlockIdWithin(const json::Value& request,
                                                         size_t max_record_bytes) {
  const std::string blockid = request.StringMember("blockid");
  if (blockid.empty() || blockid.size() == 64) return std::nullopt;
  auto height = ParseHeight(blockid);
  if (!height.ok()) return std::nullopt;
  StoredBlock read;
  read.totals = index_.Get(store::BlockTotalsKey(*height));
  if (!read.totals.ok()) return std::nullopt;
  auto record = index_.Get(store::BlockKey(*height));
  if (!record.ok() || record->size() > max_record_bytes) return std::nullopt;
  read.record = std::move(record).value();
  log::ConsoleBatch lines;
  QueryResult reply = BlockAt(*height, blockid, &read, lines);
  lines.Write();
  return reply;
}

Result<std::string> Queries::GetTxidsByBlockHeight(uint64_t height, std::string_view hash,
                                                   log::ConsoleBatch& lines) {
  auto stored = index_.GetOrEmpty(store::BlockKey(height));
  if (!stored.ok()) {
    lines.Print(fmt::format("GetBlockInfo blockhight : {}", height));
    return stored.status();
  }
  StoredBlock block{std::move(stored).value(), index_.Get(store::BlockTotalsKey(height))};
  return BlockReply(height, hash, block, lines);
}

Result<std::string> Queries::BlockReply(uint64_t height, std::string_view hash,
                                        const StoredBlock& stored, log::ConsoleBatch& lines) {
  // The kept totals spare reading the block's every transaction, and the
  // txids then go back into the reply as they are stored; an index written
  // without totals sums the records.
  auto totals = stored.totals.ok() ? store::BlockTotals::Decode(*stored.totals)
                                   : Result<store::BlockTotals>(stored.totals.status());
  // A record stored as the writer writes it goes into the reply value by
  // value, without being decoded.
  if (totals.ok()) {
    if (auto parts = store::BlockRecord::TakeApart(stored.record)) {
      if (!hash.empty() && !text::EqualFold(parts->hash, hash)) {
        lines.Print(fmt::format("block {} is not the block stored at height {}", hash, height));
        return Status::NotFound("block not in the index");
      }
      json::Writer w;
      parts->Write(
          w, height,
          BlockReplyMembers(totals->allfeevalue, totals->alloutputvalue, options_.coin_name));
      return Finish(w, &lines);
    }
  }
  auto block = totals.ok() ? store::BlockRecord::DecodeForReply(stored.record)
                           : store::BlockRecord::Decode(stored.record);
  if (!block.ok()) {
    lines.Print(fmt::format("Unmarshal err : {}", block.error()));
    return block.status();
  }
  if (!hash.empty() && !text::EqualFold(block->hash, hash)) {
    lines.Print(fmt::format("block {} is not the block stored at height {}", hash, height));
    return Status::NotFound("block not in the index");
  }

  double output_sum = 0;
  double fee_sum = 0;
  if (totals.ok()) {
    output_sum = totals->alloutputvalue;
    fee_sum = totals->allfeevalue;
  } else if (block->txids) {
    for (const std::string& txid : *block->txids) {
      auto record = index_.GetOrEmpty(store::TxKey(txid));
      if (!record.ok()) {
        lines.Print(fmt::format("GettxInfo err txid : {}", txid));
        return record.status();
      }
      auto totals = store::ReadTransactionTotals(*record);
      if (!totals.ok()) {
        lines.Print(fmt::format("NewJson err txid : {}", txid));
        return totals.status();
      }
      output_sum += totals->outputvalue;
      fee_sum += totals->feevalue;
    }
  }

  block->height = height;
  json::Writer w;
  block->Write(w, BlockReplyMembers(fee_sum, output_sum, options_.coin_name));
  return Finish(w, &lines);
}

QueryResult Queries::QueryByTransId(const json::Value& request) {
  return *QueryByTransIdWithin(request, std::numeric_limits<size_t>::max());
}

std::optional<QueryResult> Queries::QueryByTransIdWithin(const json::Value& request,
                                                         size_t max_record_bytes) {
  const std::string txid = request.StringMember("transcationid");
  if (txid.empty()) return QueryResult(Fail(45, "transid is null"));
  auto reply = GetTransBytxid(txid, max_record_bytes);
  if (!reply) return std::nullopt;
  if (!reply->ok()) {
    LOG("ERROR", "GetTransBytxid err:{}", txid);
    return QueryResult(Fail(42, ""));
  }
  return std::move(*reply);
}

std::optional<Result<std::string>> Queries::GetTransBytxid(const std::string& txid,
                                                           size_t max_record_bytes) {
  auto stored = index_.GetOrEmpty(store::TxKey(txid));
  if (!stored.ok()) {
    log::Print(fmt::format("GettxInfo err txid : {}", txid));
    return Result<std::string>(stored.status());
  }
  if (stored->size() > max_record_bytes) return std::nullopt;
  auto record = json::Parse(*stored);
  Status decoded = record.status();
  if (record.ok() && !record->is_object() && !record->is_null()) {
    decoded = Status::Error(
        "json: cannot unmarshal non-object into Go value of type map[string]interface {}");
  }
  if (!decoded.ok()) {
    log::Print(fmt::format("Unmarshal err : {}", decoded.message()));
    return Result<std::string>(decoded);
  }
  json::Writer w;
  w.BeginObject();
  CoinType(w, options_.coin_name);
  ErrCode(w);
  w.Key("trans");
  w.Write(*record, /*numbers_as_double=*/true);
  w.EndObject();
  return Finish(w);
}

QueryResult Queries::QueryByAddress(const json::Value& request) {
  return *QueryByAddressWithin(request, std::numeric_limits<size_t>::max());
}

std::optional<QueryResult> Queries::QueryByAddressWithin(const json::Value& request,
                                                         size_t max_entries) {
  const std::string address = request.StringMember("address");
  if (address.empty()) {
    LOG("ERROR", "QueryByAddres input address is null!");
    return QueryResult(Fail(45, "address is null"));
  }
  auto page = ReadAddressPage(request);
  if (!page.ok()) return QueryResult(Fail(45, page.error()));
  std::optional<Result<std::string>> reply;
  if (*page) {
    // The one entry read past a page is only looked at, not listed.
    if ((*page)->limit > max_entries) return std::nullopt;
    reply = GetTxidsPageByAddres(address, **page);
  } else {
    reply = GetTxidsByAddres(address, max_entries);
    if (!reply) return std::nullopt;
  }
  if (!reply->ok()) {
    LOG("ERROR", "GetTransByAddres err:{}", address);
    return QueryResult(Fail(44, ""));
  }
  return std::move(*reply);
}

std::optional<Result<std::string>> Queries::GetTxidsByAddres(const std::string& address,
                                                             size_t max_entries) {
  TxidList list;
  bool over = false;
  // The scan covers exactly this address: its prefix ends with the ":" that
  // ends the address part of every address-index key.
  Status scanned = index_.ScanPrefix(store::AddressPrefix(address),
                                     [&](std::string_view, std::string_view value) {
                                       if (list.count() == max_entries) {
                                         over = true;
                                         return Status::Error("more entries than asked for");
                                       }
                                       return list.Add(value);
                                     });
  if (over) {
    list.Discard();
    return std::nullopt;
  }
  if (!scanned.ok()) {
    list.Discard();
    log::Print(fmt::format("Get txid by address err address : {}", address));
    return scanned;
  }
  return Result<std::string>(list.Reply(options_.coin_name, std::nullopt));
}

Result<std::string> Queries::GetTxidsPageByAddres(const std::string& address,
                                                  const AddressPage& page) {
  const std::string prefix = store::AddressPrefix(address);
  // Without "after" the page starts at the first key of the prefix; with it,
  // at the first key past "<address>:<after>", which need not exist.
  const std::string start_after = page.after ? prefix + *page.after : std::string();
  TxidList list;
  std::string last_key;
  bool more = false;
  Status scanned =
      index_.ScanPrefixFrom(prefix, start_after, [&](std::string_view key, std::string_view value) {
        if (list.count() == page.limit) {
          more = true;
          return Status::Error("the page is full");
        }
        last_key.assign(key);
        return list.Add(value);
      });
  if (!more && !scanned.ok()) {
    list.Discard();
    log::Print(fmt::format("Get txid by address err address : {}", address));
    return scanned;
  }
  // "next" is the txid part of the last listed key: the "after" that goes on
  // from there.
  std::optional<std::string> next;
  if (more) next = last_key.substr(prefix.size());
  return list.Reply(options_.coin_name, next);
}

bool Queries::WantsMempool(const json::Value& request) const {
  const json::Value* unconfirmed = request.Find("unconfirmed");
  return mempool_ != nullptr && unconfirmed != nullptr &&
         unconfirmed->type() == json::Type::kBool && unconfirmed->bool_value();
}

QueryResult Queries::QueryMempool(const json::Value& request) {
  if (mempool_ == nullptr) return QueryResult(Fail(43, "inner error"));
  auto paging = ReadAddressPage(request);
  if (!paging.ok()) return QueryResult(Fail(45, paging.error()));
  const std::string after = *paging && (*paging)->after ? *(*paging)->after : std::string();
  const uint64_t limit = *paging ? (*paging)->limit : std::numeric_limits<uint64_t>::max();
  auto page = mempool_->Page(after, limit);
  if (!page.ok()) return QueryResult(Fail(45, page.error()));
  json::Writer w;
  w.BeginObject();
  CoinType(w, options_.coin_name);
  w.Key("count");
  w.Uint(page->txids.size());
  ErrCode(w);
  if (page->more) {
    w.Key("next");
    w.String(page->txids.back());
  }
  w.Key("txids");
  w.StringList(page->txids);
  w.EndObject();
  return Finish(w);
}

std::optional<QueryResult> Queries::QueryMempoolWithin(const json::Value& request,
                                                       size_t max_entries) {
  if (mempool_ != nullptr) {
    auto paging = ReadAddressPage(request);
    const uint64_t most =
        paging.ok() && *paging ? (*paging)->limit : mempool_->Stats().mempool_transactions;
    if (paging.ok() && most > max_entries) return std::nullopt;
  }
  return QueryMempool(request);
}

QueryResult Queries::QueryByTransIdUnconfirmed(const json::Value& request) {
  const std::string txid = request.StringMember("transcationid");
  if (txid.empty() || mempool_ == nullptr) return QueryByTransId(request);
  // The index answers for what it holds: a transaction is never answered
  // from both.
  auto stored = index_.Get(store::TxKey(txid));
  if (!stored.IsNotFound()) return QueryByTransId(request);
  auto mirrored = MirroredHeight(nullptr);
  mempool::ViewTxPtr tx = mempool_->Find(txid, mirrored.ok() ? *mirrored : 0);
  if (tx == nullptr) return QueryByTransId(request);
  // A transaction of a block above the mirrored height names its block;
  // one of the mempool says it is unconfirmed.
  std::string record = tx->record;
  if (!tx->blockhash.empty()) record.insert(1, "\"blockhash\":" + json::Quote(tx->blockhash) + ",");
  auto parsed = json::Parse(record);
  if (!parsed.ok()) {
    log::Print(fmt::format("Unmarshal err : {}", parsed.error()));
    return QueryResult(Fail(42, ""));
  }
  json::Writer w;
  w.BeginObject();
  CoinType(w, options_.coin_name);
  ErrCode(w);
  w.Key("trans");
  w.Write(*parsed, /*numbers_as_double=*/true);
  if (tx->blockhash.empty()) {
    w.Key("unconfirmed");
    w.Bool(true);
  }
  w.EndObject();
  return Finish(w);
}

QueryResult Queries::QueryByAddressUnconfirmed(const json::Value& request) {
  QueryResult reply = QueryByAddress(request);
  if (!reply.ok() || mempool_ == nullptr) return reply;
  auto mirrored = MirroredHeight(nullptr);
  std::vector<std::string> unconfirmed;
  for (std::string& txid :
       mempool_->AddressTxids(request.StringMember("address"), mirrored.ok() ? *mirrored : 0)) {
    if (index_.Get(store::TxKey(txid)).IsNotFound()) unconfirmed.push_back(std::move(txid));
  }
  json::Writer w;
  w.StringList(unconfirmed);
  if (!w.status().ok()) return reply;
  std::string text = std::move(reply).value();
  // "unconfirmed" sorts after every member of the address reply.
  text.insert(text.size() - 1, ",\"unconfirmed\":" + w.Take());
  return text;
}

}  // namespace txg::query
