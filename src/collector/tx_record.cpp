/*
 * Turns one decoded transaction into its encoded record, the address keys that refer to it and a
 * list of its outputs, without writing to the index. The lookup passed in supplies the value and
 * addresses of each spent output, from which the input total and the fee follow.
 */
#include "collector/tx_record.h"

#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "store/keys.h"
#include "store/records.h"

namespace txg::collector {

// Goes through decimal text, so 0.1 + 0.2, held as 0.30000000000000004, comes back as the double
// nearest 0.3. The buffer is large enough for the largest finite double, which takes under 330
// characters.
double RoundTo8(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.8f", v);
  return std::strtod(buf, nullptr);
}

Result<TxEntries> BuildTxEntries(uint64_t blockheight, const std::string& txid,
                                 const node::Rawtransactioninfo& tx,
                                 const SpentOutputLookup& lookup, const std::string& missing_line) {
  TxEntries out;
  out.key = store::TxKey(txid);
  auto add_addresses = [&](const std::optional<std::vector<std::string>>& addresses) {
    if (!addresses) return;
    for (const std::string& address : *addresses)
      out.address_keys.push_back(store::AddressKey(address, txid));
  };

  store::TransactionRecord record;
  record.blockheight = blockheight;
  record.confirmations = tx.Confirmations;
  record.size = tx.Size;
  record.time = tx.Time;
  record.txid = txid;
  record.vin.reserve(tx.Vin.size());
  double input_total = 0;
  size_t addrcount = 0;
  for (const node::Vininfo& in : tx.Vin) {
    // An input without a txid spends no earlier output, so it is recorded as coinbase and needs no
    // lookup.
    if (in.Txid.empty()) {
      store::InputEntry& coinbase = record.vin.emplace_back();
      coinbase.is_coinbase = true;
      coinbase.coinbase = in.Coinbase;
      input_total = 0;
      continue;
    }
    auto spent = lookup(in.Vout, in.Txid);
    if (!spent.ok()) {
      if (!missing_line.empty()) log::Print(fmt::format("{} {} {}", missing_line, txid, in.Txid));
      return spent.status();
    }
    input_total += spent->Value;
    // Keys and count are taken before the addresses are moved into the record below. An address
    // spent from by two inputs counts twice.
    add_addresses(spent->Address);
    if (spent->Address) addrcount += spent->Address->size();
    store::InputEntry& spending = record.vin.emplace_back();
    spending.addresses = std::move(spent->Address);
    spending.asm_text = in.ScriptSig.Asm;
    spending.value = spent->Value;
  }

  record.vout.reserve(tx.Vout.size());
  double output_total = 0;
  for (const node::Voutinfo& o : tx.Vout) {
    record.vout.push_back({o.ScriptPubKey.Addresses, o.ScriptPubKey.Asm, o.N, o.Value});
    out.outputs.push_back(
        {o.N, o.ScriptPubKey.Addresses.value_or(std::vector<std::string>{}), o.Value});
    output_total += o.Value;
    add_addresses(o.ScriptPubKey.Addresses);
  }

  record.inputvalue = RoundTo8(input_total);
  record.outputvalue = RoundTo8(output_total);
  // Inputs of 1.5 and outputs of 1.4999 give a fee of 0.0001, rounded again because subtracting
  // doubles can bring back stray digits. Outputs that equal or exceed the inputs, as in a coinbase
  // transaction, give 0.
  record.feevalue =
      record.inputvalue > record.outputvalue ? RoundTo8(record.inputvalue - record.outputvalue) : 0;
  auto encoded = record.Encode();
  if (!encoded.ok()) {
    log::Print(fmt::format("Marshal err : {}", encoded.error()));
    return encoded.status();
  }
  out.value = std::move(encoded).value();
  out.outputvalue = record.outputvalue;
  out.feevalue = record.feevalue;
  out.input_address_count = addrcount;
  return out;
}

}  // namespace txg::collector
