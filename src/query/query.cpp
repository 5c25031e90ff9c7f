#include "query/query.h"

#include <array>
#include <charconv>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

Result<std::string> Finish(json::Writer& w) {
  if (!w.status().ok()) {
    log::Print("Marshal err ");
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
  if (!digits) return Status::Error("strconv.ParseUint: parsing " + text::GoQuote(text) + ": invalid syntax");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Status::Error("strconv.ParseUint: parsing " + text::GoQuote(text) + ": value out of range");
  }
  return value;
}

// Bytes the writer escapes or that are not printable ASCII.
constexpr std::array<bool, 256> kNotPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return table;
}();

// True when the value is a JSON string that the writer would write back
// byte for byte: quotes around printable ASCII that needs no escape. Stored
// txids are, so they go into replies as they are. This runs once per listed
// transaction, hence the vector form: a byte-by-byte test with an early exit
// cost more than the store's own iteration.
bool IsPlainJsonString(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  const char* p = value.data() + 1;
  const size_t n = value.size() - 2;
  size_t i = 0;
  bool bad = false;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                amp = _mm_set1_epi8('&');
  __m128i hits = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes from 0x80 up count as below 0x20 too.
    hits = _mm_or_si128(hits, _mm_cmplt_epi8(x, below));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, del));
    hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, amp));
  }
  bad = _mm_movemask_epi8(hits) != 0;
#endif
  for (; i < n; ++i) bad |= kNotPlain[static_cast<unsigned char>(p[i])];
  return !bad;
}

// Lists up to this size are copied into an exact-size reply from the buffer
// their thread keeps; longer ones are handed over whole.
constexpr size_t kKeptListBytes = size_t{1} << 20;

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
  return Status::Error(driver::ErrorReply(code, row != errors_.end() ? std::string_view(row->second) : fallback));
}

QueryResult Queries::QueryBlockHeight(const json::Value&) {
  auto count = node_.WalleGetBlockCount();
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
  w.EndObject();
  auto reply = Finish(w);
  if (!reply.ok()) return Fail(47, "");
  return reply;
}

QueryResult Queries::QueryByBlockId(const json::Value& request) {
  const std::string blockid = request.StringMember("blockid");
  if (blockid.empty()) return Fail(45, "blockid is null");

  uint64_t height = 0;
  if (blockid.size() == 64) {
    auto resolved = node_.WalletGetBlockHeight(blockid);
    if (!resolved.ok()) {
      LOG("ERROR", " WalletGetBlockHeight error:{}", resolved.error());
      return Fail(43, "");
    }
    height = *resolved;
  } else {
    auto parsed = ParseHeight(blockid);
    if (!parsed.ok()) {
      LOG("ERROR", " strconv.ParseUint error:{}", parsed.error());
      return Fail(43, "");
    }
    height = *parsed;
  }

  auto mirrored = collector_.GetCoinDbBlockHeight(true);
  if (!mirrored.ok()) {
    LOG("ERROR", "{}{}", options_.mirrored_height_error_log, mirrored.error());
    return Fail(49, options_.mirrored_height_error_msg);
  }
  const std::string too_high = fmt::format("parsed blockheight {}", *mirrored);
  LOG("DEBUG", "{}{}", options_.mirrored_height_debug_log, *mirrored);
  if (height > *mirrored) {
    LOG("ERROR", " blockheight:{} >  backupblockheight:{}", height, *mirrored);
    return Fail(49, too_high);
  }

  // By hash, only the block stored at that hash's height answers: a block
  // the node replaced (or one whose replacement is not undone yet) is not
  // in the index.
  auto reply = GetTxidsByBlockHeight(height, blockid.size() == 64 ? blockid : std::string_view());
  if (!reply.ok()) {
    LOG("ERROR", "GetTransByBlockHeight err:{}", blockid);
    return Fail(46, "");
  }
  return reply;
}

Result<std::string> Queries::GetTxidsByBlockHeight(uint64_t height, std::string_view hash) {
  auto stored = index_.GetOrEmpty(store::BlockKey(height));
  if (!stored.ok()) {
    log::Print(fmt::format("GetBlockInfo blockhight : {}", height));
    return stored.status();
  }
  auto block = store::BlockRecord::Decode(*stored);
  if (!block.ok()) {
    log::Print(fmt::format("Unmarshal err : {}", block.error()));
    return block.status();
  }
  if (!hash.empty() && !text::EqualFold(block->hash, hash)) {
    log::Print(fmt::format("block {} is not the block stored at height {}", hash, height));
    return Status::NotFound("block not in the index");
  }

  double output_sum = 0;
  double fee_sum = 0;
  if (block->txids) {
    for (const std::string& txid : *block->txids) {
      auto record = index_.GetOrEmpty(store::TxKey(txid));
      if (!record.ok()) {
        log::Print(fmt::format("GettxInfo err txid : {}", txid));
        return record.status();
      }
      auto totals = store::ReadTransactionTotals(*record);
      if (!totals.ok()) {
        log::Print(fmt::format("NewJson err txid : {}", txid));
        return totals.status();
      }
      output_sum += totals->outputvalue;
      fee_sum += totals->feevalue;
    }
  }

  block->height = height;
  const store::ExtraMember reply_members[] = {
      {"allfeevalue", [&](json::Writer& w) { w.Double(fee_sum); }},
      {"alloutputvalue", [&](json::Writer& w) { w.Double(output_sum); }},
      {"cointype", [&](json::Writer& w) { w.String(options_.coin_name); }},
      {"errcode", [](json::Writer& w) { w.Uint(0); }},
  };
  json::Writer w;
  block->Write(w, reply_members);
  return Finish(w);
}

QueryResult Queries::QueryByTransId(const json::Value& request) {
  return *QueryByTransIdWithin(request, std::numeric_limits<size_t>::max());
}

std::optional<QueryResult> Queries::QueryByTransIdWithin(const json::Value& request, size_t max_record_bytes) {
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

std::optional<Result<std::string>> Queries::GetTransBytxid(const std::string& txid, size_t max_record_bytes) {
  auto stored = index_.GetOrEmpty(store::TxKey(txid));
  if (!stored.ok()) {
    log::Print(fmt::format("GettxInfo err txid : {}", txid));
    return Result<std::string>(stored.status());
  }
  if (stored->size() > max_record_bytes) return std::nullopt;
  auto record = json::Parse(*stored);
  Status decoded = record.status();
  if (record.ok() && !record->is_object() && !record->is_null()) {
    decoded = Status::Error("json: cannot unmarshal non-object into Go value of type map[string]interface {}");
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

std::optional<QueryResult> Queries::QueryByAddressWithin(const json::Value& request, size_t max_entries) {
  const std::string address = request.StringMember("address");
  if (address.empty()) {
    LOG("ERROR", "QueryByAddres input address is null!");
    return QueryResult(Fail(45, "address is null"));
  }
  auto reply = GetTxidsByAddres(address, max_entries);
  if (!reply) return std::nullopt;
  if (!reply->ok()) {
    LOG("ERROR", "GetTransByAddres err:{}", address);
    return QueryResult(Fail(44, ""));
  }
  return std::move(*reply);
}

std::optional<Result<std::string>> Queries::GetTxidsByAddres(const std::string& address, size_t max_entries) {
  // The list is built in a buffer each thread keeps, and the reply is
  // then allocated once at its exact size: growing the reply by doubling
  // churned the allocator's heap top, and each trim of it (madvise) flushes
  // the TLB of every processor running the service.
  thread_local std::string list;
  list.clear();
  list.push_back('[');
  uint64_t count = 0;
  uint64_t empty_txids = 0;  // reported once the whole list is known
  bool over = false;
  // The scan covers exactly this address: its prefix ends with the ":" that
  // ends the address part of every address-index key.
  Status scanned = index_.ScanPrefix(store::AddressPrefix(address), [&](std::string_view, std::string_view value) {
    if (count == max_entries) {
      over = true;
      return Status::Error("more entries than asked for");
    }
    if (count++ != 0) list.push_back(',');
    if (IsPlainJsonString(value)) {
      if (value.size() == 2) ++empty_txids;
      list.append(value);
      return Status::Ok();
    }
    auto txid = store::DecodeStringValue(value);
    if (!txid.ok()) {
      log::Print(fmt::format("Unmarshal err : {}", txid.error()));
      return txid.status();
    }
    if (txid->empty()) ++empty_txids;
    list.append(json::Quote(*txid));
    return Status::Ok();
  });
  if (over) {
    if (list.capacity() > kKeptListBytes) std::string().swap(list);
    return std::nullopt;
  }
  if (!scanned.ok()) {
    if (list.capacity() > kKeptListBytes) std::string().swap(list);
    log::Print(fmt::format("Get txid by address err address : {}", address));
    return scanned;
  }
  list.push_back(']');
  for (uint64_t i = 0; i < empty_txids; ++i) log::Print("tx is null err :");

  const std::string head =
      "{\"cointype\":" + json::Quote(options_.coin_name) + ",\"errcode\":0,\"txcount\":" + std::to_string(count) + ",\"txids\":";
  std::string reply;
  if (list.size() > kKeptListBytes) {
    // A very long list becomes the reply itself rather than a second copy,
    // and the thread does not keep a buffer that size.
    reply = std::move(list);
    std::string().swap(list);
    reply.insert(0, head);
  } else {
    reply.reserve(head.size() + list.size() + 1);
    reply.append(head).append(list);
  }
  reply.push_back('}');
  return Result<std::string>(std::move(reply));
}

}  // namespace txg::query
