/*
 * Collects one block's replies from the node and decodes them into raw entries keyed by txid.
 * Fetch takes either a single verbose block reply, left unparsed, or the block and then one call
 * per txid; Decode works on that same FetchedBlock afterwards, spreading the parsing over its own
 * pool. Both depend on mode_, which decoding switches from kBlock to kTransaction when the node
 * does not serve transactions with a block. Decode then answers kFetchAgain, and the caller has to
 * fetch that block again before decoding.
 */
#include "collector/fetch.h"

#include <atomic>
#include <vector>

#include "core/text.h"
#include "log/log.h"

namespace txg::collector {
namespace {

// The node's answer when its "getblock" takes a boolean instead of a
// verbosity: such a node serves no transactions with a block.
bool RefusesVerboseBlocks(std::string_view node_error) {
  // The second wording is matched by its prefix, so text after it does not matter. Other errors
  // must stay outside this test, because a match changes the fetch mode instead of failing the
  // block.
  return node_error == "JSON value is not a boolean as expected" ||
         node_error.starts_with("Expected type bool");
}

}  // namespace

BlockFetcher::BlockFetcher(node::NodeApi& node, FetchMode mode, size_t concurrency,
                           ThreadPool& decode_pool, bool log_fetch_done)
    : node_(node),
      mode_(mode),
      fetch_pool_(concurrency == 0 ? 1 : concurrency, "txg-fetch-tx"),
      decode_pool_(decode_pool),
      log_fetch_done_(log_fetch_done) {}

Result<std::string> BlockFetcher::Hash(uint64_t height, BlockLines& lines) {
  return lines.Head([&] { return node_.WalletGetBlockHash(height); });
}

Result<FetchedBlock> BlockFetcher::Fetch(uint64_t height, const std::string& blockhash,
                                         BlockLines& lines,
                                         const std::function<void()>& before_read) {
  return lines.Body([&] { return FetchReplies(height, blockhash, lines, before_read); });
}

Result<BlockFetcher::Decoded> BlockFetcher::Decode(FetchedBlock& fetched, BlockLines& lines) {
  return lines.Body([&] { return DecodeReplies(fetched); });
}

// The hash is compared without regard to case, the height exactly. Bitcoin-style nodes give -1
// confirmations for a block off the main chain, so such a block is refused even when hash and
// height match; 0 passes.
Status BlockFetcher::CheckBlockReply(const node::BlockInfo& reply,
                                     const FetchedBlock& asked) const {
  if (text::EqualFold(reply.Hash, asked.hash) && reply.Height == asked.height &&
      reply.Confirmations >= 0) {
    return Status::Ok();
  }
  std::string failure = fmt::format(
      "getblock {} at height {} answered for block {} at height {} with {} confirmations",
      asked.hash, asked.height, text::QuoteForMessage(reply.Hash), reply.Height,
      reply.Confirmations);
  log::Print(failure);
  return Status::Error(std::move(failure));
}

Status BlockFetcher::FetchTransactions(FetchedBlock& fetched, BlockLines& lines) {
  const std::vector<std::string>& txids = fetched.txids;
  // Both vectors get their full size before the tasks start, so each task writes only its own slot
  // i and needs no lock.
  fetched.replies.assign(txids.size(), std::string());
  std::vector<Status> failures(txids.size());
  BlockLines::Shares shares(txids.size());
  std::atomic<bool> failed{false};
  CompletionCounter done;
  RunAll(fetch_pool_, txids.size(), done, [&](size_t i) {
    // Only saves calls once one has failed. A skipped call leaves an Ok status and an empty reply,
    // so the replies are usable only when the whole method returns Ok.
    if (failed.load(std::memory_order_relaxed)) return;
    auto reply = shares.Capture(i, [&] { return node_.GetRawTransaction(txids[i]); });
    if (reply.ok()) {
      fetched.replies[i] = std::move(reply).value();
    } else {
      failures[i] = reply.status();
      failed = true;
    }
  });
  // The calls run side by side, but the block is told as fetched in block
  // order up to its first failure: later calls are not shown.
  for (size_t i = 0; i < txids.size(); ++i) {
    if (!failures[i].ok()) {
      // The failing call's own lines are included: a first failure at index 2 adds three shares.
      lines.AddToBody(shares, i + 1);
      return failures[i];
    }
  }
  lines.AddToBody(shares, txids.size());
  return Status::Ok();
}

Result<BlockFetcher::Decoded> BlockFetcher::SplitVerbose(FetchedBlock& fetched) {
  auto split = node::SplitVerboseBlock(fetched.verbose_reply, node_.shape());
  if (!split.ok()) {
    log::Print(fmt::format("Unmarshal err : {}", split.error()));
    return split.status();
  }
  // A refusal carries no block to check, so it goes past CheckBlockReply straight to the mode
  // switch; any other node error fails the block.
  const bool refused = RefusesVerboseBlocks(split->Error.Message);
  if (!split->Error.Message.empty() && !refused) return Status::Error(split->Error.Message);
  if (!refused) {
    Status asked = CheckBlockReply(split->block, fetched);
    if (!asked.ok()) return asked;
    if (split->tx_objects) {
      // The block has to be moved out before split itself is moved away; decoding reads it from
      // fetched.block.
      fetched.block = std::move(split->block);
      fetched.split = std::move(split).value();
      return Decoded::kDone;
    }
  }
  // The node has the block but does not serve its transactions with it.
  FetchMode expected = FetchMode::kBlock;
  // Blocks fetched verbosely before the switch can still arrive here. Only the exchange that
  // succeeds logs the change, but each of them is sent back to be fetched again.
  if (mode_.compare_exchange_strong(expected, FetchMode::kTransaction)) {
    log::Print(fmt::format(
        "getblock with verbosity 2 is not served by the node ({}): fetching transactions one "
        "by one from now on",
        split->Error.Message.empty() ? "transactions are not objects" : split->Error.Message));
  }
  return Decoded::kFetchAgain;
}

Result<FetchedBlock> BlockFetcher::FetchReplies(uint64_t height, const std::string& blockhash,
                                                BlockLines& lines,
                                                const std::function<void()>& before_read) {
  if (blockhash.empty()) {
    log::Print("input para err:");
    return Status::Error("input para err");
  }
  FetchedBlock fetched;
  fetched.height = height;
  fetched.hash = blockhash;
  if (mode_ == FetchMode::kBlock) {
    auto reply = node_.GetBlockVerbose(blockhash, before_read);
    if (!reply.ok()) return reply.status();
    fetched.verbose_reply = std::move(reply).value();
    return fetched;
  }
  auto reply = node_.GetBlock(blockhash);
  if (!reply.ok()) return reply.status();
  // Runs only after a successful reply; in block mode the hook is handed to GetBlockVerbose
  // instead.
  if (before_read) before_read();
  Status asked = CheckBlockReply(reply->Result, fetched);
  if (!asked.ok()) return asked;
  fetched.block = std::move(reply->Result);
  if (fetched.block.Tx) {
    for (const std::string& txid : *fetched.block.Tx) {
      if (!txid.empty()) fetched.txids.push_back(txid);
    }
  }
  Status s = FetchTransactions(fetched, lines);
  if (!s.ok()) return s;
  if (log_fetch_done_) LOG("DEBUG", "GetRawTransaction ok");
  return fetched;
}

Result<BlockFetcher::Decoded> BlockFetcher::DecodeReplies(FetchedBlock& fetched) {
  // The path follows what this block was fetched with, not mode_, which another block's decoding
  // may have switched in the meantime.
  if (!fetched.verbose_reply.empty()) {
    auto split = SplitVerbose(fetched);
    if (!split.ok() || *split == Decoded::kFetchAgain) return split;
  }
  const bool verbose = !fetched.verbose_reply.empty();
  const size_t count = verbose ? fetched.split.txs.size() : fetched.txids.size();
  std::vector<RawEntry> entries(count);
  CompletionCounter done;
  RunAll(decode_pool_, count, done, [&](size_t i) {
    RawEntry& entry = entries[i];
    if (verbose) {
      entry.reply.emplace();
      Status s =
          node::DecodeBlockTransaction(fetched.split.txs[i], fetched.block, entry.reply->Result);
      if (!s.ok()) {
        // Drops a partly filled result, so that a present reply means the transaction decoded.
        entry.reply.reset();
        entry.decode_error = s.message();
      }
      return;
    }
    auto decoded = node::DecodeRawTransaction(std::string_view(fetched.replies[i]));
    if (decoded.ok()) {
      entry.reply = std::move(decoded).value();
    } else {
      entry.decode_error = decoded.error();
    }
  });
  if (!verbose) {
    // A reply for another transaction (or for none: a null result) is a
    // failed call, never an empty transaction.
    for (size_t i = 0; i < count; ++i) {
      // Entries that did not decode or that carry a node error pass through here and are stored as
      // they are; only an error-free reply with the wrong txid fails the block.
      const RawEntry& entry = entries[i];
      if (!entry.reply || !entry.reply->Error.Message.empty() ||
          entry.reply->Result.Txid == fetched.txids[i])
        continue;
      std::string failure =
          fmt::format("getrawtransaction {} answered for txid {}", fetched.txids[i],
                      text::QuoteForMessage(entry.reply->Result.Txid));
      log::Print(failure);
      return Status::Error(std::move(failure));
    }
  }
  fetched.replies.clear();
  fetched.split = {};
  fetched.verbose_reply = std::string();
  if (verbose) {
    // A transaction object that does not decode fails the block, as a block
    // reply that does not decode does.
    for (const RawEntry& entry : entries) {
      if (!entry.reply) {
        log::Print(fmt::format("Unmarshal err : {}", entry.decode_error));
        return Status::Error(entry.decode_error);
      }
    }
    // The block's txid list is that of its transaction objects.
    fetched.block.Tx.emplace();
    // Tx keeps empty txids so that its index matches entries, while txids leaves them out: for
    // "a", "", "c" Tx has three elements and txids two.
    for (size_t i = 0; i < count; ++i) {
      const std::string& txid = entries[i].reply->Result.Txid;
      fetched.block.Tx->push_back(txid);
      if (!txid.empty()) fetched.txids.push_back(txid);
    }
  }
  fetched.raw.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string& txid = verbose ? fetched.block.Tx->at(i) : fetched.txids[i];
    // An entry without a txid is dropped, and of entries sharing a txid the last one stays.
    if (!txid.empty()) fetched.raw[txid] = std::move(entries[i]);
  }
  return Decoded::kDone;
}

}  // namespace txg::collector
