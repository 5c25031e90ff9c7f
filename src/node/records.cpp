/*
 * Turns the text of node replies into typed records, and writes the wallet record back as JSON.
 * Most replies go through DecodeEnvelope, which parses the text and hands the result member to a
 * decoder given by the caller, while error and id are filled beside it. A verbose block goes
 * through SplitVerboseBlock instead, which leaves each transaction as text; DecodeBlockTransaction
 * later takes one such text together with the decoded block. An error object sent by the node
 * arrives as data in an ok Result, so callers must look at Error as well as ok().
 */
#include "node/records.h"

#include <type_traits>

#include "core/text.h"

namespace txg::node {
namespace {

using json::DecodeObject;
using json::Value;

// Later steps judge by Message, not by Code, whether the node reported an error: SplitVerboseBlock
// and the outputs catch-up both test it for emptiness.
Status DecodeRpcError(const Value& v, RpcError& e) {
  return DecodeObject(v, {{"code", &e.Code}, {"message", &e.Message}});
}

// Decodes the envelope around a result decoded by `result`.
template <class T, class F>
Result<Envelope<T>> DecodeEnvelope(std::string_view reply, F&& result) {
  auto parsed = json::Parse(reply);
  if (!parsed.ok()) return parsed.status();
  Envelope<T> env;
  // The decoders write straight into env, so a failure halfway leaves it partly filled; it is then
  // dropped and only the status goes out.
  Status s = DecodeObject(
      *parsed,
      {
          {"result", json::Decoder([&](const Value& v) { return result(v, env.Result); })},
          {"error", json::Decoder([&](const Value& v) { return DecodeRpcError(v, env.Error); })},
          {"id", &env.Id},
      });
  if (!s.ok()) return s;
  return env;
}

// With with_tx false the "tx" member is left to the caller (verbose blocks
// carry transaction objects there).
Status DecodeBlockInfo(const Value& v, BlockInfo& b, const RecordShape& shape,
                       bool with_tx = true) {
  // Transaction objects decoded into a list of strings would be of the wrong type and fail the
  // whole block. The replacement decoder accepts whatever is there and leaves b.Tx at nullopt.
  json::Target tx_target = &b.Tx;
  if (!with_tx) tx_target = json::Decoder([](const Value&) { return Status::Ok(); });
  Status s = DecodeObject(v, {{"Hash", &b.Hash},
                              {"Confirmations", &b.Confirmations},
                              {"Size", &b.Size},
                              {"Height", &b.Height},
                              {"Version", &b.Version},
                              {"VersionHex", &b.VersionHex},
                              {"Merkleroot", &b.Merkleroot},
                              {"Tx", tx_target},
                              {"Time", &b.Time},
                              {"Mediantime", &b.Mediantime},
                              {"Nonce", &b.Nonce},
                              {"Bits", &b.Bits},
                              {"Difficulty", &b.Difficulty},
                              {"Chainwork", &b.Chainwork},
                              {"Previousblockhash", &b.Previousblockhash},
                              {"Nextblockhash", &b.Nextblockhash}});
  // The extra members match none of the names above, so a second pass over
  // them decodes exactly what one record with all the fields would.
  if (s.ok() && shape.block_has_stripped_size) {
    // For other coins both fields keep their 0, even if the node sends the members.
    s = DecodeObject(v, {{"Strippedsize", &b.Strippedsize}, {"Weight", &b.Weight}});
  }
  return s;
}

// The wallet record's members, in the order it is written back: one list
// for decoding and encoding. `visit(name, field)` is called for each.
template <class W, class Visit>
void VisitWalletFields(W& w, const RecordShape& shape, Visit&& visit) {
  // W is deduced as const when encoding and non-const when decoding, so one list hands out
  // pointers to read from or to write through. Moving a line here changes the order of the encoded
  // members.
  visit("Walletversion", &w.Walletversion);
  visit("Balance", &w.Balance);
  visit("Unconfirmed_balance", &w.Unconfirmed_balance);
  visit("Immature_balance", &w.Immature_balance);
  visit("Txcount", &w.Txcount);
  visit("Keypoololdest", &w.Keypoololdest);
  visit("Keypoolsize", &w.Keypoolsize);
  visit("Unlocked_until", &w.Unlocked_until);
  visit("Paytxfee", &w.Paytxfee);
  // Decoding and encoding should be given the same shape: a record decoded with the flag off and
  // encoded with it on is written with an empty Hdmasterkeyid.
  if (shape.wallet_has_hd_master_key) visit("Hdmasterkeyid", &w.Hdmasterkeyid);
}

// The field list is built at run time because its length depends on the shape. Its targets point
// into w, and auto* keeps each field's own type, so the assignment to target picks the matching
// kind.
Status DecodeWallet(const Value& v, WalletInfoRecord& w, const RecordShape& shape) {
  std::vector<json::Field> fields;
  VisitWalletFields(w, shape, [&](std::string_view name, auto* field) {
    json::Field& f = fields.emplace_back();
    f.name = name;
    f.target = field;
  });
  return DecodeObject(v, fields);
}

// An input without a Txid member keeps Txid empty, which is how the conversion for the outputs
// index later recognises a coinbase input.
Status DecodeVin(const Value& v, Vininfo& in) {
  return DecodeObject(
      v, {{"Txid", &in.Txid},
          {"Vout", &in.Vout},
          {"ScriptSig", json::Decoder([&](const Value& s) {
             return DecodeObject(s, {{"Asm", &in.ScriptSig.Asm}, {"Hex", &in.ScriptSig.Hex}});
           })},
          {"Sequence", &in.Sequence},
          {"Txinwitness", &in.Txinwitness},
          {"Coinbase", &in.Coinbase}});
}

Status DecodeScriptPubKey(const Value& v, ScriptPubKeyinfo& k) {
  std::string address;
  Status s = DecodeObject(v, {{"Asm", &k.Asm},
                              {"Hex", &k.Hex},
                              {"ReqSigs", &k.ReqSigs},
                              {"Type", &k.Type},
                              {"Addresses", &k.Addresses},
                              {"Address", &address}});
  // The plural list wins when both forms are sent. A lone "address" of "A" gives Addresses =
  // {"A"}; with neither form it stays nullopt, so "none listed" remains distinct from an empty
  // list.
  if (s.ok() && !k.Addresses && !address.empty()) k.Addresses = std::vector<std::string>{address};
  return s;
}

Status DecodeVout(const Value& v, Voutinfo& out) {
  return DecodeObject(
      v, {{"Value", &out.Value}, {"N", &out.N}, {"ScriptPubKey", json::Decoder([&](const Value& s) {
                                                   return DecodeScriptPubKey(s, out.ScriptPubKey);
                                                 })}});
}

// Serves both a "getrawtransaction" result and a transaction object inside a block. In the second
// case DecodeBlockTransaction overwrites the last four fields from the block.
Status DecodeTransaction(const Value& v, Rawtransactioninfo& tx) {
  return DecodeObject(v, {{"Hex", &tx.Hex},
                          {"Txid", &tx.Txid},
                          {"Hash", &tx.Hash},
                          {"Size", &tx.Size},
                          {"Vsize", &tx.Vsize},
                          {"Version", &tx.Version},
                          {"Locktime", &tx.Locktime},
                          {"Vin", json::Decoder([&](const Value& l) {
                             return json::DecodeList<Vininfo>(l, tx.Vin, DecodeVin);
                           })},
                          {"Vout", json::Decoder([&](const Value& l) {
                             return json::DecodeList<Voutinfo>(l, tx.Vout, DecodeVout);
                           })},
                          {"Blockhash", &tx.Blockhash},
                          {"Confirmations", &tx.Confirmations},
                          {"Time", &tx.Time},
                          {"Blocktime", &tx.Blocktime}});
}

}  // namespace

Result<RpcResult> DecodeRpcResult(std::string_view reply) {
  return DecodeEnvelope<std::string>(
      reply, [](const Value& v, std::string& out) { return json::DecodeValue(v, &out); });
}

Result<Blockcountresult> DecodeBlockCount(std::string_view reply) {
  return DecodeEnvelope<uint64_t>(
      reply, [](const Value& v, uint64_t& out) { return json::DecodeValue(v, &out); });
}

Result<RawmempoolResult> DecodeRawMempool(std::string_view reply) {
  return DecodeEnvelope<std::vector<std::string>>(
      reply,
      [](const Value& v, std::vector<std::string>& out) { return json::DecodeValue(v, &out); });
}

// Tx is decoded as a list of strings here, so a reply carrying transaction objects fails;
// SplitVerboseBlock takes those.
Result<BlockResult> DecodeBlock(std::string_view reply, const RecordShape& shape) {
  return DecodeEnvelope<BlockInfo>(
      reply, [&](const Value& v, BlockInfo& b) { return DecodeBlockInfo(v, b, shape); });
}

Result<VerboseBlock> SplitVerboseBlock(std::string_view reply, const RecordShape& shape) {
  static constexpr std::string_view kTxPath[] = {"result", "tx"};
  auto doc = json::ParseSplit(reply, kTxPath);
  if (!doc.ok()) return doc.status();
  VerboseBlock out;
  const Value* tx_list = nullptr;
  Status s = DecodeObject(
      doc->document,
      {
          {"result", json::Decoder([&](const Value& v) {
             // Remembers the member for later, by the same case-blind rule as the decoding; if
             // several names match, the last one wins. The pointer leads into doc->document, so
             // doc has to stay in place until the function ends.
             if (v.is_object()) {
               for (const auto& [name, member] : v.object()) {
                 if (text::EqualFold(name, "tx")) tx_list = &member;
               }
             }
             return DecodeBlockInfo(v, out.block, shape, /*with_tx=*/false);
           })},
          {"error", json::Decoder([&](const Value& v) { return DecodeRpcError(v, out.Error); })},
      });
  if (!s.ok()) return s;
  // A node error, a missing list and a null list all return ok with empty txs and tx_objects still
  // true, so the caller has to look at Error before it reads txs as the block's content.
  if (!out.Error.Message.empty() || tx_list == nullptr || tx_list->is_null()) return out;
  if (!tx_list->is_array()) {
    return Status::Error("json: cannot unmarshal " + std::string(json::TypeName(tx_list->type())) +
                         " into block transactions");
  }
  // The elements may point into storage, so both are handed over together; whoever keeps the views
  // must keep storage too.
  if (doc->split) {
    out.txs = std::move(doc->elements);
    out.storage = std::move(doc->storage);
  } else {
    // Parsed whole (a name given twice): the chosen list is written back out.
    auto storage = std::make_shared<std::string>();
    // Positions are collected first and turned into views only when the text is complete, because
    // an append may reallocate the string and leave earlier views dangling. Two items of 10 and 20
    // bytes give the spans (0, 10) and (10, 20).
    std::vector<std::pair<size_t, size_t>> spans;
    for (const Value& item : tx_list->array()) {
      json::Writer w;
      w.Write(item, /*numbers_as_double=*/false);
      spans.emplace_back(storage->size(), w.str().size());
      storage->append(w.str());
    }
    for (auto [offset, length] : spans)
      out.txs.push_back(std::string_view(*storage).substr(offset, length));
    // Moving the shared pointer leaves the string itself where it is, so the views just taken stay
    // valid.
    out.storage = std::move(storage);
  }
  for (std::string_view tx : out.txs) {
    // A txid element starts with a quote, an object with a brace. One element that is not an
    // object empties the whole list, so callers never see a mixed one; the block's own fields stay
    // filled.
    if (tx.empty() || tx.front() != '{') {
      out.tx_objects = false;
      out.txs.clear();
      return out;
    }
  }
  return out;
}

// Only reads block and writes to the caller's tx, so several threads can each decode a different
// transaction of one block. The block's fields are set even when the decoding failed; the returned
// status decides whether tx may be used.
Status DecodeBlockTransaction(std::string_view text, const BlockInfo& block,
                              Rawtransactioninfo& tx) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.status();
  Status s = DecodeTransaction(*parsed, tx);
  tx.Blockhash = block.Hash;
  // Clamped before the cast, since -1 turned into an unsigned number would read as
  // 18446744073709551615 confirmations; here it becomes 0.
  tx.Confirmations = block.Confirmations > 0 ? static_cast<uint64_t>(block.Confirmations) : 0;
  tx.Time = block.Time;
  tx.Blocktime = block.Time;
  return s;
}

Result<WalletinfoResult> DecodeWalletInfo(std::string_view reply, const RecordShape& shape) {
  return DecodeEnvelope<WalletInfoRecord>(
      reply, [&](const Value& v, WalletInfoRecord& w) { return DecodeWallet(v, w, shape); });
}

// Expects the whole envelope, with the transaction under "result". The text overload below parses
// and then ends up here, so both follow the same rules.
Result<RawtransactionResult> DecodeRawTransaction(const json::Value& reply) {
  RawtransactionResult env;
  Status s = DecodeObject(
      reply,
      {
          {"result",
           json::Decoder([&](const Value& v) { return DecodeTransaction(v, env.Result); })},
          {"error", json::Decoder([&](const Value& v) { return DecodeRpcError(v, env.Error); })},
          {"id", &env.Id},
      });
  if (!s.ok()) return s;
  return env;
}

Result<RawtransactionResult> DecodeRawTransaction(std::string_view reply) {
  auto parsed = json::Parse(reply);
  if (!parsed.ok()) return parsed.status();
  return DecodeRawTransaction(*parsed);
}

Result<std::string> EncodeWalletInfo(const WalletInfoRecord& w, const RecordShape& shape) {
  json::Writer out;
  out.BeginObject();
  // The branch is chosen at compile time from the field's type. Everything that is neither double
  // nor uint64_t goes to String, so a field of a further type needs a branch of its own.
  VisitWalletFields(w, shape, [&](std::string_view name, const auto* field) {
    out.Key(name);
    using T = std::remove_cvref_t<decltype(*field)>;
    if constexpr (std::is_same_v<T, double>) {
      out.Double(*field);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      out.Uint(*field);
    } else {
      out.String(*field);
    }
  });
  out.EndObject();
  // The writer's status is looked at once, after the last member; the text is handed out only if
  // no step failed.
  if (!out.status().ok()) return out.status();
  return out.Take();
}

}  // namespace txg::node
