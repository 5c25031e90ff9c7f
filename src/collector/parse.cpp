#include "collector/parse.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "log/log.h"
#include "store/keys.h"
#include "store/records.h"

namespace txg::collector {
namespace {

// The positions of `entries` in the byte order of their keys; a key listed
// twice keeps its listed order, so that the later value is the one kept.
std::vector<size_t> KeyOrder(
    const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  // Most comparisons are settled by the first eight bytes, compared as one
  // number (short keys are padded with zeros and then compared whole).
  struct Sortable {
    uint64_t head;
    size_t index;
  };
  std::vector<Sortable> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view k = entries[i].first;
    uint64_t head = 0;
    for (size_t b = 0; b < 8; ++b)
      head = (head << 8) | (b < k.size() ? static_cast<unsigned char>(k[b]) : 0u);
    order[i] = {head, i};
  }
  std::sort(order.begin(), order.end(), [&](const Sortable& a, const Sortable& b) {
    if (a.head != b.head) return a.head < b.head;
    const int c = entries[a.index].first.compare(entries[b.index].first);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<size_t> positions(order.size());
  for (size_t i = 0; i < order.size(); ++i) positions[i] = order[i].index;
  return positions;
}

}  // namespace

BlockBuilder::BlockBuilder(store::IndexStore& index, ThreadPool& parse_pool,
                           const OutputCache& recent, const SyncConsoleTexts& console,
                           bool count_input_addresses, bool gather_activity)
    : index_(index),
      parse_pool_(parse_pool),
      recent_(recent),
      console_(console),
      count_input_addresses_(count_input_addresses),
      gather_activity_(gather_activity) {}

Result<PreparedBlock> BlockBuilder::Build(const FetchedBlock& fetched,
                                          const std::vector<const BlockOutputs*>& writing,
                                          BlockLines& lines) {
  writing_ = &writing;
  auto built = lines.Body([&] { return BuildBlock(fetched, lines); });
  writing_ = nullptr;
  return built;
}

Result<PreparedBlock> BlockBuilder::BuildBlock(const FetchedBlock& fetched, BlockLines& lines) {
  const std::unordered_map<std::string, RawEntry>& raw = fetched.raw;
  const node::BlockInfo& block = fetched.block;
  const std::vector<std::string>& txids = fetched.txids;

  // Every transaction is parsed in parallel; the block is recorded only when
  // all of them were.
  std::vector<Result<TxEntries>> parsed(txids.size(), Status::Error("not parsed"));
  BlockLines::Shares shares(txids.size());
  trans_rawinfos_ = &raw;
  RunAll(parse_pool_, txids.size(), txid_count_cache_, [&](size_t i) {
    parsed[i] = shares.Capture(i, [&] { return ParseRawTransaction(fetched.height, txids[i]); });
  });
  trans_rawinfos_ = nullptr;
  lines.AddToBody(shares, txids.size());  // in block order
  for (size_t i = 0; i < txids.size(); ++i) {
    if (!parsed[i].ok()) {
      return Status::Error(
          fmt::format("WalletParseRawTransaction txid:{} err:{}", txids[i], parsed[i].error()));
    }
  }

  const store::BlockRecord record{block.Difficulty,
                                  block.Hash,
                                  fetched.height,
                                  block.Merkleroot,
                                  block.Nextblockhash,
                                  block.Nonce,
                                  block.Previousblockhash,
                                  block.Size,
                                  block.Time,
                                  txids.size(),
                                  block.Tx,
                                  block.Version,
                                  {}};
  auto encoded = record.Encode();
  if (!encoded.ok()) {
    log::Print(fmt::format("Marshal err : {}", encoded.error()));
    return encoded.status();
  }

  // The block's totals, summed as its reply sums its records: in the order
  // of the listed txids. A list with an empty txid makes no totals, and the
  // reply then sums the records as it always has.
  std::optional<store::BlockTotals> totals;
  if (block.Tx && std::none_of(block.Tx->begin(), block.Tx->end(),
                               [](const std::string& t) { return t.empty(); })) {
    std::unordered_map<std::string_view, const TxEntries*> by_txid;
    for (size_t i = 0; i < txids.size(); ++i) by_txid[txids[i]] = &*parsed[i];
    totals.emplace();
    for (const std::string& txid : *block.Tx) {
      const TxEntries* tx = by_txid.at(txid);
      totals->alloutputvalue += tx->outputvalue;
      totals->allfeevalue += tx->feevalue;
    }
  }

  PreparedBlock out;
  out.height = fetched.height;
  out.tx_count = txids.size();
  out.time = block.Time;
  out.hash = block.Hash;
  out.batch.emplace(index_.NewBatch());
  out.outputs.reserve(parsed.size());
  // The batch's entries go in key order: the index's table in memory then
  // takes each key next to the one before it, which keeps its search in the
  // processor's cache.
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  size_t entry_count = 3;
  for (const Result<TxEntries>& tx : parsed) entry_count += 1 + tx->address_keys.size();
  entries.reserve(entry_count);
  for (size_t i = 0; i < parsed.size(); ++i) {
    TxEntries& tx = *parsed[i];
    for (const std::string& key : tx.address_keys) entries.emplace_back(key, tx.key);
    entries.emplace_back(tx.key, tx.value);
    if (count_input_addresses_)
      out.input_address_counts.emplace_back(txids[i], tx.input_address_count);
    if (gather_activity_) {
      // An address paid and spent from by one transaction has one entry.
      std::unordered_set<std::string_view> seen;
      for (const std::string& address : tx.addresses) {
        if (seen.insert(address).second) out.activity.push_back({address, txids[i]});
      }
    }
  }
  const std::string key = store::BlockKey(fetched.height);
  entries.emplace_back(key, *encoded);
  std::optional<std::string> encoded_totals;
  const std::string totals_key = store::BlockTotalsKey(fetched.height);
  if (totals) {
    if (auto e = totals->Encode(); e.ok()) encoded_totals = std::move(e).value();
  }
  if (encoded_totals) entries.emplace_back(totals_key, *encoded_totals);
  entries.emplace_back(store::kHeightKey, key);
  for (size_t i : KeyOrder(entries)) out.batch->Set(entries[i].first, entries[i].second);
  for (size_t i = 0; i < parsed.size(); ++i)
    out.outputs.insert_or_assign(txids[i], std::move(parsed[i]->outputs));
  out.spent_entries = std::move(parsed);
  return out;
}

const CachedOutputs* BlockBuilder::RecentOutputs(const std::string& txid) const {
  if (writing_) {
    for (auto block = writing_->rbegin(); block != writing_->rend(); ++block) {
      auto it = (*block)->find(txid);
      if (it != (*block)->end()) return &it->second;
    }
  }
  return recent_.Find(txid);
}

Result<const node::Rawtransactioninfo*> BlockBuilder::CurrentBlockTransaction(
    const std::string& txid, bool print_missing) const {
  const RawEntry* found = nullptr;
  if (trans_rawinfos_ != nullptr) {
    auto it = trans_rawinfos_->find(txid);
    if (it != trans_rawinfos_->end()) found = &it->second;
  }
  if (found == nullptr) {
    if (print_missing) log::Print(fmt::format("TransRawinfos is null txid: {}", txid));
    return Status::Error("TransRawinfos is null");
  }
  const RawEntry& entry = *found;
  if (!entry.reply) {
    log::Print(fmt::format("Unmarshal111 err : {}", entry.decode_error));
    return Status::Error(entry.decode_error);
  }
  if (!entry.reply->Error.Message.empty()) return Status::Error(entry.reply->Error.Message);
  return &entry.reply->Result;
}

Result<AddressInfo> BlockBuilder::GetTransactionVoutFromTransRawinfos(uint64_t voutindex,
                                                                      const std::string& txid) {
  auto tx = CurrentBlockTransaction(txid, /*print_missing=*/false);
  if (!tx.ok()) return tx.status();
  for (const node::Voutinfo& out : (*tx)->Vout) {
    if (out.N == voutindex) return AddressInfo{out.ScriptPubKey.Addresses, out.Value};
  }
  return Status::Error("not find in TransRawinfos");
}

Result<AddressInfo> BlockBuilder::GetTransactionVoutFromIndex(uint64_t voutindex,
                                                              const std::string& txid) {
  if (txid.empty()) {
    log::Print("input para err:");
    return Status::Error("input para err");
  }
  if (const CachedOutputs* recent = RecentOutputs(txid)) {
    const CachedOutput* out = FindOutput(*recent, voutindex);
    if (out == nullptr) return Status::NotFound("txid voutindex is null");
    return AddressInfo{out->addresses, out->value};
  }
  auto stored = index_.GetOrEmpty(store::TxKey(txid));
  if (!stored.ok()) {
    log::Print(fmt::format("GettxInfo err txid : {}", txid));
    return stored.status();
  }
  auto spent = store::ReadSpentOutput(*stored, voutindex);
  if (!spent.ok()) {
    if (!spent.IsNotFound()) log::Print(fmt::format("NewJson err : {}", spent.error()));
    return spent.status();
  }
  return AddressInfo{std::move(spent->addresses), spent->value};
}

Result<TxEntries> BlockBuilder::ParseRawTransaction(uint64_t blockheight, const std::string& txid) {
  if (txid.empty()) {
    log::Print("input para err:");
    return Status::Error("input para err");
  }
  auto raw = CurrentBlockTransaction(txid, /*print_missing=*/true);
  if (!raw.ok()) return raw.status();
  const node::Rawtransactioninfo& tx = **raw;

  return BuildTxEntries(
      blockheight, txid, tx,
      [this](uint64_t vout, const std::string& spent_txid) {
        auto spent = GetTransactionVoutFromTransRawinfos(vout, spent_txid);
        if (!spent.ok()) spent = GetTransactionVoutFromIndex(vout, spent_txid);
        return spent;
      },
      console_.vout_not_found_line);
}

}  // namespace txg::collector
