// The block fetcher of a collector: asks the node for the hash of a height
// and for the block of a hash with its transactions, and decodes the
// replies. Its three steps run on the prefetcher's threads, so several
// blocks are on their way at once; each step writes its console lines to
// the lines of its block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "collector/block_lines.h"
#include "collector/fetched.h"
#include "core/result.h"
#include "core/thread_pool.h"
#include "node/node.h"

namespace txg::collector {

// How a block's transactions are fetched: one "getrawtransaction" each (the
// node needs txindex=1), or all at once with "getblock" verbosity 2.
enum class FetchMode { kTransaction, kBlock };

class BlockFetcher {
 public:
  // `concurrency` node calls at most are in flight for one block's
  // transactions; the replies are decoded on `decode_pool`. With
  // `log_fetch_done`, a block's fetch ends with the DEBUG line
  // "GetRawTransaction ok".
  BlockFetcher(node::NodeApi& node, FetchMode mode, size_t concurrency, ThreadPool& decode_pool,
               bool log_fetch_done);
  BlockFetcher(const BlockFetcher&) = delete;
  BlockFetcher& operator=(const BlockFetcher&) = delete;

  // The hash of the node's block at `height`.
  Result<std::string> Hash(uint64_t height, BlockLines& lines);
  // Fetches the replies of the block at `height`. Its replies are read only
  // once `before_read` returns (in block mode the call is made first, so
  // that the node works on it meanwhile).
  Result<FetchedBlock> Fetch(uint64_t height, const std::string& blockhash, BlockLines& lines,
                             const std::function<void()>& before_read = {});

  enum class Decoded {
    kDone,
    // The node does not serve verbose blocks: the fetcher now fetches in
    // transaction mode, and the block must be fetched again so.
    kFetchAgain,
  };
  // Decodes the replies into `raw` (in block mode also the txids) and drops
  // the reply texts.
  Result<Decoded> Decode(FetchedBlock& fetched, BlockLines& lines);

  // The configured mode; block mode drops to transaction mode for good once
  // the node shows it cannot serve verbose blocks.
  FetchMode mode() const { return mode_.load(); }

 private:
  Result<FetchedBlock> FetchReplies(uint64_t height, const std::string& blockhash,
                                    BlockLines& lines, const std::function<void()>& before_read);
  Status FetchTransactions(FetchedBlock& fetched, BlockLines& lines);
  // Splits a verbose reply; kFetchAgain on a node that does not serve
  // verbosity 2.
  Result<Decoded> SplitVerbose(FetchedBlock& fetched);
  Result<Decoded> DecodeReplies(FetchedBlock& fetched);
  // A block reply is for the block asked for: its hash (in any letter case)
  // and its height. A null result answers for none.
  Status CheckBlockReply(const node::BlockInfo& reply, const FetchedBlock& asked) const;

  node::NodeApi& node_;
  std::atomic<FetchMode> mode_;
  ThreadPool fetch_pool_;
  ThreadPool& decode_pool_;
  const bool log_fetch_done_;
};

}  // namespace txg::collector
