// What a coin's mempool view tells as it follows the node's mempool: each
// transaction it admits, once queries find it there. Whoever listens (the
// subscriptions) implements the sink.
#pragma once

#include <string>
#include <vector>

namespace txg::driver {

// A transaction newly in the mempool view, with the addresses its record
// lists (those its outputs pay and those its inputs spend from).
struct UnconfirmedTx {
  std::string txid;
  std::vector<std::string> addresses;  // distinct, in record order
};

// Called on the view's thread: an implementation must return at once,
// never waiting on anything a reader of it controls.
class MempoolEventSink {
 public:
  virtual ~MempoolEventSink() = default;
  // After the transaction entered the view. A transaction the view first
  // sees in a block is not told; one that leaves the mempool and comes back
  // is told again.
  virtual void TransactionAdmitted(UnconfirmedTx tx) = 0;
};

}  // namespace txg::driver
