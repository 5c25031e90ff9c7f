#include "query/outputs_queries.h"

#include <cstring>
#include <optional>

#include "log/log.h"
#include "query/query.h"

namespace txg::query {
namespace {

Status Fail(int code, std::string_view msg) {
  return Status::Error(driver::ErrorReply(code, msg));
}
Status ParamsError() {
  return Fail(45, "parments error");
}
Status NotKept() {
  return Fail(kOutputsErrorCode, "outputs index is not kept");
}
Status ReadError() {
  return Fail(kOutputsErrorCode, "query outputs err");
}

void Amount(json::Writer& w, std::string_view coins_name, std::string_view sat_name, int64_t sat) {
  w.Key(coins_name);
  w.Satoshis(sat);  // outputs::ToCoins(sat), written from the integer
  w.Key(sat_name);
  w.Int(sat);
}

// One output of an unspent list, members in name order. "height" is absent
// for a mempool output; "unconfirmedspent" is written only when the request
// asked for the mempool.
void Unspent(json::Writer& w, std::optional<uint64_t> height, uint32_t n, int64_t sat,
             std::string_view txid, std::optional<bool> unconfirmedspent) {
  w.BeginObject();
  if (height) {
    w.Key("height");
    w.Uint(*height);
  }
  w.Key("n");
  w.Uint(n);
  w.Key("sat");
  w.Int(sat);
  w.Key("txid");
  w.String(txid);
  if (unconfirmedspent) {
    w.Key("unconfirmedspent");
    w.Bool(*unconfirmedspent);
  }
  w.Key("value");
  w.Satoshis(sat);  // outputs::ToCoins(sat), written from the integer
  w.EndObject();
}

// An output of the index, as Unspent writes it without the view: from
// pieces, its names plain and its values numbers and hex, for a page's
// many outputs.
void IndexUnspent(json::Writer& w, const outputs::UnspentOutput& u) {
  char text[128 + 2 * sizeof(outputs::TxidBytes)];
  char* p = text;
  auto put = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  put(R"({"height":)");
  p = json::PutUint(p, u.height);
  put(R"(,"n":)");
  p = json::PutUint(p, u.n);
  put(R"(,"sat":)");
  p = json::PutInt(p, u.sat);
  put(R"(,"txid":")");
  p = json::PutHex(p, std::string_view(u.txid.data(), u.txid.size()));
  put(R"(","value":)");
  p = json::PutSatoshis(p, u.sat);
  put("}");
  w.Raw(std::string_view(text, static_cast<size_t>(p - text)));
}

Result<std::string> Finish(json::Writer& w) {
  if (!w.status().ok()) return ReadError();
  return w.Take();
}

}  // namespace

bool OutputsQueries::WantsMempool(const json::Value& request) const {
  const json::Value* unconfirmed = request.Find("unconfirmed");
  return mempool_ != nullptr && unconfirmed != nullptr &&
         unconfirmed->type() == json::Type::kBool && unconfirmed->bool_value();
}

driver::QueryResult OutputsQueries::QueryBalance(const json::Value& request) const {
  const std::string address = request.StringMember("address");
  if (address.empty()) return ParamsError();
  if (index_ == nullptr) return NotKept();
  auto balance = index_->Balance(address);
  if (!balance.ok()) {
    LOG("ERROR", "outputs balance of {}: {}", address, balance.error());
    return ReadError();
  }
  const outputs::AddressTotals& t = balance->totals;
  json::Writer w;
  w.Reserve(512 + address.size());
  w.BeginObject();
  w.Key("address");
  w.String(address);
  Amount(w, "balance", "balancesat", t.received - t.sent);
  w.Key("cointype");
  w.String(coin_name_);
  w.Key("errcode");
  w.Uint(0);
  w.Key("fundedcount");
  w.Uint(t.funded);
  w.Key("height");
  w.Uint(balance->height);
  Amount(w, "received", "receivedsat", t.received);
  Amount(w, "sent", "sentsat", t.sent);
  w.Key("spentcount");
  w.Uint(t.spent);
  w.Key("txcount");
  w.Uint(t.txcount);
  if (WantsMempool(request)) {
    // What the view's transactions add and take: mempool ones and those of
    // blocks the outputs index does not hold yet.
    const mempool::AddressChange change = mempool_->ChangeOf(address, balance->height);
    int64_t spent_sat = change.spent_sat;
    for (const mempool::AddressChange::Output& o : change.spent_indexed) {
      // An output this index credits to no address (a bare multisig) takes
      // nothing from the balance; one it does not hold yet counts as listed.
      auto state = index_->Output(o.txid, o.n);
      if (!state.ok() && !state.IsNotFound()) {
        LOG("ERROR", "outputs balance of {}: {}", address, state.error());
        return ReadError();
      }
      if (state.ok() && state->output.owner != address) spent_sat -= o.sat;
    }
    Amount(w, "unconfirmedbalance", "unconfirmedsat", change.received_sat - spent_sat);
  }
  w.Key("unspentcount");
  w.Uint(t.funded - t.spent);
  w.EndObject();
  return Finish(w);
}

driver::QueryResult OutputsQueries::QueryUtxo(const json::Value& request) const {
  const std::string address = request.StringMember("address");
  if (address.empty()) return ParamsError();
  uint64_t limit = kDefaultPageLimit;
  if (const json::Value* l = request.Find("limit"); l != nullptr && !l->is_null()) {
    std::optional<uint64_t> n = l->AsUint64();
    if (!n || *n < 1 || *n > kMaxPageLimit) return ParamsError();
    limit = *n;
  }
  std::string after;
  if (const json::Value* a = request.Find("after"); a != nullptr && !a->is_null()) {
    if (!a->is_string()) return ParamsError();
    after = a->text();
    if (!after.empty() && !outputs::OutputsIndex::ParseCursor(after)) return ParamsError();
  }
  if (index_ == nullptr) return NotKept();
  auto page = index_->Unspent(address, after, limit);
  if (!page.ok()) {
    LOG("ERROR", "outputs unspent of {}: {}", address, page.error());
    return ReadError();
  }
  // About the reply's size: each output's members take some 70 bytes
  // besides its txid.
  size_t size = 256 + address.size() + page->next.size();
  size += page->utxos.size() * (2 * sizeof(outputs::TxidBytes) + 72);
  json::Writer w;
  w.Reserve(size);
  w.BeginObject();
  w.Key("address");
  w.String(address);
  w.Key("cointype");
  w.String(coin_name_);
  w.Key("errcode");
  w.Uint(0);
  w.Key("height");
  w.Uint(page->height);
  w.Key("next");
  w.String(page->next);
  // With the view: its unspent outputs to the address (on every page), and
  // each listed output marked when a view transaction spends it.
  std::optional<mempool::AddressChange> change;
  if (WantsMempool(request)) {
    change = mempool_->ChangeOf(address, page->height);
    w.Key("unconfirmed");
    w.BeginArray();
    for (const mempool::AddressChange::Output& u : change->unspent) {
      Unspent(w, std::nullopt, u.n, u.sat, u.txid, std::nullopt);
    }
    w.EndArray();
  }
  w.Key("utxos");
  w.BeginArray();
  for (const outputs::UnspentOutput& u : page->utxos) {
    if (!change) {
      IndexUnspent(w, u);
      continue;
    }
    const std::string txid = outputs::TxidText(u.txid);
    Unspent(w, u.height, u.n, u.sat, txid,
            change->spent.count(outputs::OutpointText(txid, u.n)) != 0);
  }
  w.EndArray();
  w.EndObject();
  return Finish(w);
}

driver::QueryResult OutputsQueries::QueryOutspend(const json::Value& request) const {
  const std::string txid = request.StringMember("transcationid");
  if (txid.empty()) return ParamsError();
  const json::Value* n_member = request.Find("n");
  std::optional<uint64_t> n = n_member != nullptr ? n_member->AsUint64() : std::nullopt;
  if (!n) return ParamsError();
  if (index_ == nullptr) return NotKept();
  auto state = index_->Output(txid, *n);
  if (!state.ok()) {
    if (state.IsNotFound()) return Fail(42, "query trans by txid err");
    LOG("ERROR", "outputs spend of {}:{}: {}", txid, *n, state.error());
    return ReadError();
  }
  json::Writer w;
  w.BeginObject();
  w.Key("cointype");
  w.String(coin_name_);
  w.Key("errcode");
  w.Uint(0);
  w.Key("height");
  w.Uint(state->height);
  w.Key("n");
  w.Uint(*n);
  w.Key("spent");
  w.Bool(state->output.spent.has_value());
  w.Key("spentby");
  if (const auto& s = state->output.spent) {
    w.BeginObject();
    w.Key("height");
    w.Uint(s->height);
    w.Key("txid");
    w.String(s->txid);
    w.Key("vin");
    w.Uint(s->vin);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return Finish(w);
}

}  // namespace txg::query
