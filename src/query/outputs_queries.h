// The routes of the outputs index: an address's balance, its unspent outputs
// page by page, and the spend of one output. Replies list their members in
// ascending order of the names, amounts both in coins ("value" members, the
// number form of the stored totals) and in satoshis ("sat" members).
#pragma once

#include <string>

#include "driver/driver.h"
#include "json/json.h"
#include "mempool/view.h"
#include "outputs/outputs_index.h"

namespace txg::query {

// The error code of a failed read of the outputs index, and of a coin that
// keeps none.
inline constexpr int kOutputsErrorCode = 50;

class OutputsQueries {
 public:
  // `index` may be null: the coin keeps no outputs index.
  OutputsQueries(std::string coin_name, const outputs::OutputsIndex* index)
      : coin_name_(std::move(coin_name)), index_(index) {}

  // The coin's mempool view, when it runs; set before any request. Balance
  // and utxo requests with "unconfirmed":true then add what it changes.
  void SetMempool(const mempool::View* view) { mempool_ = view; }
  // True when the request has "unconfirmed":true and the coin has a view.
  bool WantsMempool(const json::Value& request) const;

  driver::QueryResult QueryBalance(const json::Value& request) const;
  driver::QueryResult QueryUtxo(const json::Value& request) const;
  driver::QueryResult QueryOutspend(const json::Value& request) const;

 private:
  std::string coin_name_;
  const outputs::OutputsIndex* index_;
  const mempool::View* mempool_ = nullptr;
};

}  // namespace txg::query
