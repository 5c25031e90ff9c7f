#include "outputs/from_node.h"

namespace txg::outputs {

BlockTx FromNode(const std::string& txid, const node::Rawtransactioninfo& tx) {
  BlockTx out;
  out.txid = txid;
  for (size_t i = 0; i < tx.Vin.size(); ++i) {
    const node::Vininfo& in = tx.Vin[i];
    if (in.Txid.empty()) continue;  // a coinbase input spends nothing
    out.inputs.push_back({static_cast<uint32_t>(i), in.Txid, static_cast<uint32_t>(in.Vout)});
  }
  out.outputs.reserve(tx.Vout.size());
  for (const node::Voutinfo& o : tx.Vout) {
    out.outputs.push_back({static_cast<uint32_t>(o.N),
                           o.ScriptPubKey.Addresses.value_or(std::vector<std::string>{}),
                           o.ScriptPubKey.Type == "multisig", o.Value});
  }
  return out;
}

}  // namespace txg::outputs
