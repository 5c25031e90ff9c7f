// The records of a coin index, beside their keys (store/keys.h): the block
// record, the transaction record, the address-index value and the height
// record. Each object record has one field list from which it is both
// written and read, so the two can never disagree. The writer's output is the
// stored format: members in name order, numbers and strings as json::Writer
// writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json.h"

namespace txg::store {

class IndexStore;

// A member that a reply adds to a record it answers with: its name and what
// writes its value. Records write such members in name order among their own.
struct ExtraMember {
  std::string_view name;
  std::function<void(json::Writer&)> write;
};

// Value under BlockKey(height).
struct BlockRecord {
  double difficulty = 0;
  std::string hash;
  uint64_t height = 0;  // written, never read back: a block's height is its key
  std::string merkleroot;
  std::string nextblockhash;
  uint64_t nonce = 0;
  std::string previousblockhash;
  uint64_t size = 0;
  uint64_t time = 0;
  uint64_t txcount = 0;
  std::optional<std::vector<std::string>> txids;  // null when the node listed none
  uint64_t version = 0;
  // The "txids" list as stored, when DecodeForReply could keep it so (every
  // txid a string written as the writer writes it); `txids` is then unset.
  // Written in place of `txids`.
  std::optional<std::string> txids_as_stored;

  Result<std::string> Encode() const;
  // Writes the record as one object, with `extra` (sorted by name) merged in.
  void Write(json::Writer& w, std::span<const ExtraMember> extra = {}) const;
  // Typed decoding: names ignore case, a member of the wrong type fails with
  // the decoder's text, missing members stay zero. A stored null decodes to
  // an empty record.
  static Result<BlockRecord> Decode(std::string_view stored);
  // The same, but a list of plain txids is kept as its stored text rather
  // than decoded: a reply writes it back unchanged, and a block of many
  // transactions is read without building a string for each.
  static Result<BlockRecord> DecodeForReply(std::string_view stored);

  // The number of members a block record has.
  static constexpr size_t kMembers = 12;
  // A stored record whose bytes are exactly what Write gives for the record
  // they decode to: every member in its place by its own name, numbers and
  // strings as the writer writes them, no blank. Its values can then be
  // written back as they are, without decoding the record.
  struct AsStored {
    std::string_view hash;              // the hash's text, quotes removed
    std::string_view values[kMembers];  // each member's JSON value, in order
    // Writes what Write writes for the decoded record with its height set to
    // `height`, with `extra` merged in.
    void Write(json::Writer& w, uint64_t height, std::span<const ExtraMember> extra = {}) const;
  };
  // The stored record taken apart, when its bytes are as Write writes them;
  // nullopt otherwise (the record is then to be decoded).
  static std::optional<AsStored> TakeApart(std::string_view stored);
};

// What a transaction's input stores: a coinbase, or the output it spends.
struct InputEntry {
  bool is_coinbase = false;
  std::string coinbase;
  std::optional<std::vector<std::string>> addresses;  // written null when absent
  std::string asm_text;                               // the input's own scriptSig
  double value = 0;
};

struct OutputEntry {
  std::optional<std::vector<std::string>> addresses;
  std::string asm_text;
  uint64_t n = 0;
  double value = 0;
};

// Value under BlockTotalsKey(height): the sums of the "outputvalue" and
// "feevalue" of the block's transaction records, added in the order of its
// txids, as the block's reply has them. Written only when every listed txid
// has its record in the block, so that reading it gives what summing the
// records would.
struct BlockTotals {
  double alloutputvalue = 0;
  double allfeevalue = 0;

  Result<std::string> Encode() const;
  static Result<BlockTotals> Decode(std::string_view stored);
};

// Value under TxKey(txid).
struct TransactionRecord {
  uint64_t blockheight = 0;
  uint64_t confirmations = 0;
  double feevalue = 0;
  double inputvalue = 0;
  double outputvalue = 0;
  uint64_t size = 0;
  uint64_t time = 0;
  std::string txid;
  std::vector<InputEntry> vin;
  std::vector<OutputEntry> vout;

  Result<std::string> Encode() const;
};

// An output read back from a stored transaction record for the input that
// spends it. Read leniently, as the index has always been read: a missing or
// null address list is [], an address that is not a text is "", a value that
// is not a number is 0, and an "n" that is not a whole number reads as 0.
struct SpentOutput {
  std::vector<std::string> addresses;
  double value = 0;
};
// The output numbered `n` of a stored transaction record. A text that does
// not parse fails with the parser's error; a record without that output is
// NotFound("txid voutindex is null").
Result<SpentOutput> ReadSpentOutput(std::string_view stored, uint64_t n);

// Every address a stored transaction record lists, in its inputs and its
// outputs, repeats included: the addresses of its address-index entries.
Result<std::vector<std::string>> ReadRecordAddresses(std::string_view stored);

// The two totals a block's reply sums over its transactions, read without
// building the record; fails exactly where parsing the record would fail.
// A member that is missing or not a number reads as 0.
struct TransactionTotals {
  double outputvalue = 0;
  double feevalue = 0;
};
Result<TransactionTotals> ReadTransactionTotals(std::string_view stored);

// The text of an address-index value, a JSON string. A null reads as the
// empty text; any other kind fails with the decoder's error.
Result<std::string> DecodeStringValue(std::string_view value);

// Value under kHeightKey: the height of the last mirrored block, written as
// its decimal digits (BlockKey) in the batch that stores that block (or that
// undoes the block above it). Read back as a JSON number; an index without
// the record has mirrored nothing, height 0.
struct HeightRecord {
  // The value as stored; empty when there is none.
  std::string stored;
  // The height, or the decoder's error when the stored text is not one.
  Result<uint64_t> height = uint64_t{0};
};
// Reads the height record. Fails only when the index cannot be read; a value
// that does not decode is reported in `height`, beside the text as stored,
// so that the reader can name both in its own lines. Prints nothing.
Result<HeightRecord> ReadHeightRecord(const IndexStore& index);

}  // namespace txg::store
