/*
 * Converts a decoded transaction into the form the outputs index applies, through one template
 * that copies or moves depending on the FromNode overload.
 */
#include "outputs/from_node.h"

#include <utility>

namespace txg::outputs {

bool IsBareMultisig(const node::Voutinfo& output) {
  return output.ScriptPubKey.Type == "multisig";
}

namespace {

// Copies from a transaction taken by reference, moves from one taken over.
template <class Tx>
BlockTx Convert(std::string txid, Tx&& tx) {
  // Tx is deduced as a reference type for an lvalue and as a plain type for an rvalue, which alone
  // may be emptied.
  constexpr bool kTake = !std::is_lvalue_reference_v<Tx>;
  BlockTx out;
  out.txid = std::move(txid);
  out.inputs.reserve(tx.Vin.size());
  for (size_t i = 0; i < tx.Vin.size(); ++i) {
    auto& in = tx.Vin[i];
    if (in.Txid.empty()) continue;  // a coinbase input spends nothing
    // The index is the position in Vin, so skipped inputs still count.
    TxInput input{static_cast<uint32_t>(i), {}, static_cast<uint32_t>(in.Vout)};
    if constexpr (kTake) {
      input.txid = std::move(in.Txid);
    } else {
      input.txid = in.Txid;
    }
    out.inputs.push_back(std::move(input));
  }
  out.outputs.reserve(tx.Vout.size());
  for (auto& o : tx.Vout) {
    // An output without listed addresses is kept with an empty list, which OwnerOf turns into no
    // owner.
    TxOutput output{static_cast<uint32_t>(o.N), {}, IsBareMultisig(o), o.Value};
    if (o.ScriptPubKey.Addresses) {
      if constexpr (kTake) {
        output.addresses = std::move(*o.ScriptPubKey.Addresses);
      } else {
        output.addresses = *o.ScriptPubKey.Addresses;
      }
    }
    out.outputs.push_back(std::move(output));
  }
  return out;
}

}  // namespace

BlockTx FromNode(const std::string& txid, const node::Rawtransactioninfo& tx) {
  return Convert(txid, tx);
}

BlockTx FromNode(std::string&& txid, node::Rawtransactioninfo&& tx) {
  return Convert(std::move(txid), std::move(tx));
}

}  // namespace txg::outputs
