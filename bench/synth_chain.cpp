/*
 * Makes a repeatable artificial chain from a seed and writes its blocks and transactions as the
 * JSON a node would give. The constructor runs Build, which lays out the blocks, chooses the
 * outputs each transaction spends and keeps just block starts, totals and input slots. Everything
 * else, such as addresses, signatures and hashes, is computed again on each call by hashing the
 * seed with a tag and an index. Block hashes and txids can be turned back into indexes by
 * arithmetic, so no lookup table is kept. After Build, rendering changes nothing in the object but
 * the atomic cache of block sizes.
 */
#include "synth_chain.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace txg::bench {

namespace {

// Hash tags: each derived quantity has its own.
enum Tag : uint64_t {
  // The numbers enter the hashes, so inserting or moving a tag changes the chain that a given seed
  // produces.
  kBlockSize = 1,
  kOutputs,
  kData,
  kReuse,
  kKind,
  kAddress,
  kAge,
  kInputs,
  kFee,
  kCut,
  kCoinbaseFee,
  kBytes,
  kSequence,
  kWtxid,
  kMerkle,
  kNonce,
  kTxidWords,
  kHashWords,
};

constexpr uint64_t kCoin = 100000000;
// This key and the next are XORed into the index before mixing, so that transaction 5 and block 5
// start with different words.
constexpr uint64_t kTxidKey = 0x6a09e667f3bcc908ULL;
constexpr uint64_t kBlockKey = 0xbb67ae8584caa73bULL;
constexpr uint64_t kMul1 = 0xbf58476d1ce4e5b9ULL;
constexpr uint64_t kMul2 = 0x94d049bb133111ebULL;
// The flags sit far above the ordinary ids, which are (tx << 2) | n, so reused, miner, hoard and
// one-time addresses can't share an id.
constexpr uint64_t kReusedFlag = 1ULL << 62;
constexpr uint64_t kMinerFlag = 1ULL << 61;
constexpr uint64_t kHoardId = 1ULL << 60;
constexpr uint64_t kReuseWindow = 100000;  // transactions over which a reused address is paid
constexpr uint64_t kReusedPerWindow = 1024;
constexpr uint64_t kTimeBase = 1700000000;

// The splitmix64 finaliser: a bijection of 64-bit words.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * kMul1;
  z = (z ^ (z >> 27)) * kMul2;
  return z ^ (z >> 31);
}

// Inverts x ^ (x >> shift). The top shift bits are right at the start and each pass makes shift
// more right: for 31, two passes take it from 31 to 62 and then past 64.
uint64_t UnXorShift(uint64_t x, int shift) {
  uint64_t r = x;
  for (int done = shift; done < 64; done += shift) r = x ^ (r >> shift);
  return r;
}

// An odd number is its own inverse modulo 8, so the first guess has 3 right bits and each step
// doubles them: 6, 12, 24, 48, 96. An even number has no inverse here.
uint64_t Inverse(uint64_t odd) {  // modulo 2^64, by Newton's iteration
  uint64_t inv = odd;
  for (int i = 0; i < 6; ++i) inv *= 2 - odd * inv;
  return inv;
}

// Undoes the steps of Mix in reverse order, each multiplication by its modular inverse. The
// inverses are worked out once, on the first call.
uint64_t UnMix(uint64_t z) {
  static const uint64_t inv1 = Inverse(kMul1), inv2 = Inverse(kMul2);
  z = UnXorShift(z, 31) * inv2;
  z = UnXorShift(z, 27) * inv1;
  return UnXorShift(z, 30);
}

constexpr char kHex[] = "0123456789abcdef";

void HexWord(uint64_t w, std::string& out) {  // 16 digits, most significant first
  char buf[16];
  for (int i = 15; i >= 0; --i, w >>= 4) buf[i] = kHex[w & 15];
  out.append(buf, 16);
}

// The bytes run from the lowest up, but within a byte the high digit comes first: 0x1234 in 2
// bytes is "3412". Bits above the given width are dropped.
void HexLe(uint64_t v, int bytes, std::string& out) {  // little-endian bytes
  for (int i = 0; i < bytes; ++i, v >>= 8) {
    out.push_back(kHex[(v >> 4) & 15]);
    out.push_back(kHex[v & 15]);
  }
}

void HexByte(unsigned b, std::string& out) {
  HexLe(b, 1, out);
}

void VarInt(uint64_t n, std::string& out) {  // below 0xfd only in these chains
  // Counts from 0xfd take a marker and two bytes, so 253 becomes "fdfd00"; this form holds nothing
  // above 0xffff.
  if (n < 0xfd) return HexByte(static_cast<unsigned>(n), out);
  out += "fd";
  HexLe(n, 2, out);
}

// Must agree with VarInt on lengths, as the sizes reported are added up from it. It also serves a
// block's transaction count, which can be large: 3000 takes 3 bytes.
size_t VarIntBytes(uint64_t n) {
  return n < 0xfd ? 1 : n <= 0xffff ? 3 : 5;
}

void Decimal(uint64_t v, std::string& out) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // The body runs before the test so that 0 is written as "0"; the buffer has room for the 20
  // digits of the largest value.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, end);
}

// Works in integers, so no amount is rounded as a double would be: 150000000 is written
// "1.50000000".
void Amount(uint64_t satoshis, std::string& out) {  // 8 decimals, as the node writes
  Decimal(satoshis / kCoin, out);
  out.push_back('.');
  char buf[8];
  uint64_t frac = satoshis % kCoin;
  for (int i = 7; i >= 0; --i, frac /= 10) buf[i] = static_cast<char>('0' + frac % 10);
  out.append(buf, 8);
}

enum class Kind { kP2pkh, kP2sh, kP2wpkh };

constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kBech32[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// 25 bytes: version, 20-byte hash, 4-byte check (made up: these chains are
// for load, not for wallets), in base58.
void Base58(const unsigned char* bytes, std::string& out) {
  // Base-58 digits, lowest first; 25 bytes need at most 35 of them.
  unsigned char digits[40] = {};
  size_t len = 0;
  for (int i = 0; i < 25; ++i) {
    // Multiplies the number so far by 256 and adds the next byte; what is left in carry becomes
    // new high digits.
    unsigned carry = bytes[i];
    for (size_t j = 0; j < len; ++j) {
      carry += static_cast<unsigned>(digits[j]) << 8;
      digits[j] = static_cast<unsigned char>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits[len++] = static_cast<unsigned char>(carry % 58);
      carry /= 58;
    }
  }
  // Leading zero bytes add nothing to the number, so base58 shows each as a '1'.
  for (int i = 0; i < 25 && bytes[i] == 0; ++i) out.push_back('1');
  for (size_t j = len; j-- > 0;) out.push_back(kBase58[digits[j]]);
}

}  // namespace

SynthChain::SynthChain(const ChainParams& params) : params_(params) {
  // With a block size of 0 most blocks would get no transactions, not even a coinbase. At 4,
  // ordinary blocks hold 3 to 5 and every hundredth holds 2, unless the end of the chain cuts one
  // short.
  if (params_.block_size < 4) params_.block_size = 4;
  Build();
}

namespace {

// Kept apart from the class so that the file's free functions, which know just the seed, get the
// same values as SynthChain::Hash.
struct Hasher {
  uint64_t seed;
  uint64_t operator()(uint64_t tag, uint64_t a, uint64_t b = 0) const {
    return Mix(Mix(a ^ Mix(seed + tag * 0x9e3779b97f4a7c15ULL)) + b * 0xd1b54a32d192ed03ULL);
  }
};

}  // namespace

uint64_t SynthChain::Hash(uint64_t tag, uint64_t a, uint64_t b) const {
  return Hasher{params_.seed}(tag, a, b);
}

// Finds the first block that starts after tx and steps back one. With starts 0, 1, 5, 9,
// transaction 4 gives height 1 and transaction 5 gives 2. The index must be below the last entry
// of start_.
uint64_t SynthChain::HeightOf(uint64_t tx) const {
  return static_cast<uint64_t>(std::upper_bound(start_.begin(), start_.end(), tx) -
                               start_.begin()) -
         1;
}

unsigned SynthChain::ValueOutputs(uint64_t tx) const {
  return ValueOutputs(tx, IsCoinbase(tx));
}

// For callers that already know whether tx is a coinbase, which saves the search in HeightOf. It
// reads total_[tx], so during Build it may be asked just about transactions already finished.
unsigned SynthChain::ValueOutputs(uint64_t tx, bool coinbase) const {
  if (coinbase) return 1;
  uint64_t r = Hash(kOutputs, tx) % 10;
  // Of ten hash values two give one output, six give two and two give three. The count then drops
  // until the total covers 10000 per output: 25000 allows at most two.
  unsigned n = r < 2 ? 1 : r < 8 ? 2 : 3;
  while (n > 1 && total_[tx] < n * 10000) --n;
  return n;
}

// The last output takes what the others leave, so the outputs always add up to total_[tx] whatever
// the rounding.
uint64_t SynthChain::OutputValue(uint64_t tx, unsigned n) const {
  const uint64_t total = total_[tx];
  const unsigned outputs = ValueOutputs(tx);
  if (outputs == 1) return total;
  uint64_t h = Hash(kCut, tx);
  // Takes 50 to 950 thousandths of the total, multiplying thousands and remainder separately to
  // keep products small. A total of 123456 at 500 thousandths gives 61500 + 228 = 61728.
  uint64_t first = total / 1000 * (50 + h % 901) + (total % 1000) * (50 + h % 901) / 1000;
  if (outputs == 2) return n == 0 ? first : total - first;
  uint64_t rest = total - first;
  uint64_t second =
      rest / 1000 * (100 + (h >> 20) % 801) + (rest % 1000) * (100 + (h >> 20) % 801) / 1000;
  return n == 0 ? first : n == 1 ? second : rest - second;
}

// Marks output 0 of every hoard_every-th transaction, coinbases excepted. Build never spends these
// and AddressId pays them all to one address, whose unspent outputs therefore keep growing; 0
// turns this off.
bool SynthChain::Hoarded(uint64_t tx, unsigned n) const {
  return params_.hoard_every != 0 && n == 0 && tx % params_.hoard_every == 0 && !IsCoinbase(tx);
}

uint64_t SynthChain::AddressId(uint64_t tx, unsigned n) const {
  // The miner's address changes every 50 blocks and repeats after 16, so height 820 pays the same
  // one as height 0.
  if (IsCoinbase(tx)) return kMinerFlag | (HeightOf(tx) / 50 % 16);
  if (Hoarded(tx, n)) return kHoardId;
  uint64_t r = Hash(kReuse, tx, n);
  // About 30 in 100 outputs go to one of 1024 addresses belonging to their stretch of 100000
  // transactions: transaction 250000 is in window 2 and draws from 2048 to 3071.
  if (r % 100 < 30)
    return kReusedFlag | (tx / kReuseWindow * kReusedPerWindow + (r >> 8) % kReusedPerWindow);
  // An output number is at most 2 and fits in the two low bits, so this id belongs to one output
  // alone: transaction 7, output 2 gives 30.
  return (tx << 2) | n;
}

namespace {

// Depends on the address id and not on the output, so a reused address has the same type each time
// it is paid or spent.
Kind KindOf(uint64_t seed, uint64_t id) {
  if (id & kMinerFlag) return Kind::kP2wpkh;
  uint64_t r = Hasher{seed}(kKind, id) % 100;
  return r < 35 ? Kind::kP2pkh : r < 55 ? Kind::kP2sh : Kind::kP2wpkh;
}

// Fills 20 bytes from three hashed words, using just four bytes of the last. The result depends on
// seed and id alone, so scripts and address texts made from it agree.
void Hash160(uint64_t seed, uint64_t id, unsigned char* h20) {
  for (int w = 0; w < 3; ++w) {
    uint64_t v = Hasher{seed}(kAddress, id, w);
    for (int i = 0; i < 8 && w * 8 + i < 20; ++i)
      h20[w * 8 + i] = static_cast<unsigned char>(v >> (8 * i));
  }
}

void AddressText(uint64_t seed, Kind kind, const unsigned char* h20, std::string& out) {
  if (kind == Kind::kP2wpkh) {
    out += "rltc1q";
    uint64_t acc = 0;
    int bits = 0;
    // Regroups 8-bit bytes into 5-bit characters. The 160 bits make exactly 32 characters, so
    // nothing is left over to pad; old bits in acc are masked off.
    for (int i = 0; i < 20; ++i) {
      acc = (acc << 8) | h20[i];
      bits += 8;
      while (bits >= 5) {
        bits -= 5;
        out.push_back(kBech32[(acc >> bits) & 31]);
      }
    }
    uint64_t check =
        Hasher{seed}(kAddress, h20[0] | (uint64_t{h20[1]} << 8) | (uint64_t{h20[2]} << 16), 99);
    for (int i = 0; i < 6; ++i) out.push_back(kBech32[(check >> (5 * i)) & 31]);
    return;
  }
  unsigned char bytes[25];
  bytes[0] = kind == Kind::kP2pkh ? 0x6f : 0x3a;
  std::copy(h20, h20 + 20, bytes + 1);
  uint64_t check = Hasher{seed}(kAddress, h20[0] | (uint64_t{h20[19]} << 8), 98);
  for (int i = 0; i < 4; ++i) bytes[21 + i] = static_cast<unsigned char>(check >> (8 * i));
  Base58(bytes, out);
}

void HexBytes(const unsigned char* b, int n, std::string& out) {
  for (int i = 0; i < n; ++i) HexByte(b[i], out);
}

// n pseudo-random bytes as hex, from (tag, a, b).
void RandomHex(uint64_t seed, uint64_t tag, uint64_t a, uint64_t b, int n, std::string& out) {
  for (int w = 0; n > 0; ++w) {
    // Each b has 64 word numbers of its own, so runs of up to 512 bytes for neighbouring values of
    // b don't overlap.
    uint64_t v = Hasher{seed}(tag, a, b * 64 + w);
    for (int i = 0; i < 8 && n > 0; ++i, --n, v >>= 8) HexByte(v & 0xff, out);
  }
}

struct Scratch {
  std::string vin, vout, raw_in, raw_out, witness, txs, tmp;
};

// Transactions are rendered on several threads at once, so each has its own buffers. They keep
// their capacity between calls, and RenderTransaction must clear them before use.
Scratch& LocalScratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

// Works in two passes: first where each block starts, then the spending in transaction order. The
// order matters, because an input's value comes from the total of an earlier transaction, which
// must already be set.
void SynthChain::Build() {
  // Counts the transactions between the genesis and the tip; asking for 0 gives 1, and the chain
  // holds two more than this in all.
  const uint64_t n = std::max<uint64_t>(params_.transactions, 1);
  const uint64_t bs = params_.block_size;
  start_.assign({0, 1});  // the genesis holds transaction 0
  uint64_t next = 1;
  for (uint64_t h = 1; next < n + 1; ++h) {
    // Every hundredth block is small and the rest vary around the block size: for 2000, 501
    // against 1500 to 2500. The line below cuts the last one to the number asked for.
    uint64_t size = h % 100 == 0 ? bs / 4 + 1 : bs * 3 / 4 + Hash(kBlockSize, h) % (bs / 2 + 1);
    next = std::min(next + size, n + 1);
    start_.push_back(next);
  }
  // Also the closing entry of start_, which has one more element than there are blocks, so
  // start_[h + 1] is valid for the tip too.
  start_.push_back(next + 1);  // the tip: one coinbase
  blocks_ = start_.size() - 1;
  // Zero means that the sizes are not yet known; AppendBlock fills them in on first need.
  block_sizes_ = std::vector<std::atomic<uint64_t>>(blocks_);

  const uint64_t count = start_.back();
  total_.assign(count, 0);
  // Three slots per transaction, each k * 3 + j for output j of transaction k. Zero means no
  // input, which is free to use because it would name the genesis output. Slots are 32 bits wide,
  // which bounds the chain at about 1.4 billion transactions.
  inputs_.assign(count * 3, 0);
  // Bits 0-2: output n spent; bit 7: a coinbase.
  std::vector<uint8_t> state(count, 0);
  const uint64_t recent = 20 * bs;
  for (uint64_t h = 0; h < blocks_; ++h) {
    const uint64_t first = start_[h];
    state[first] = 0x80;
    total_[first] = 50 * kCoin + (h == 0 ? 0 : Hash(kCoinbaseFee, h) % 2000000);
    if (h == 0) state[first] |= 1;  // the genesis output is never spent
    for (uint64_t tx = first + 1; tx < start_[h + 1]; ++tx) {
      // Coinbase outputs mature after 100 blocks (not in the first 100,
      // where nothing else could be spent).
      auto spendable = [&](uint64_t k) {
        if (!(state[k] & 0x80)) return true;
        // From block 101 on, block h may spend coinbases up to height h - 100, so block 150
        // reaches back to those of block 50.
        return h <= 100 || HeightOf(k) + 100 <= h;
      };
      // Claims the lowest unspent output of transaction k and returns its slot, or 0 if there is
      // none to take. Setting the bit here is what keeps two inputs from spending the same output.
      auto take = [&](uint64_t k) -> uint32_t {
        if (!spendable(k)) return 0;
        unsigned outs = ValueOutputs(k, state[k] & 0x80);
        for (unsigned j = 0; j < outs; ++j) {
          if (!(state[k] & (1u << j)) && !Hoarded(k, j)) {
            state[k] |= static_cast<uint8_t>(1u << j);
            return static_cast<uint32_t>(k * 3 + j);
          }
        }
        return 0;
      };
      // Half of the transactions try for one input, three in ten for two and two in ten for three;
      // they can end up with fewer.
      uint64_t want_r = Hash(kInputs, tx) % 10;
      unsigned want = want_r < 5 ? 1 : want_r < 8 ? 2 : 3;
      unsigned got = 0;
      for (unsigned a = 0; a < want; ++a) {
        uint64_t u = Hash(kAge, tx, a);
        // Transactions 0 and 1 are coinbases, so tx is at least 2 here and the modulo below never
        // divides by zero. An age of at most tx - 1 also keeps the search off the genesis.
        uint64_t span = tx - 1;
        uint64_t age;
        if (u % 10 == 0) {  // the long tail: anywhere back to the first blocks
          age = 1 + (u >> 8) % span;
        } else {  // recent: log-uniform over the last 20 blocks
          uint64_t top = std::min(span, recent);
          // Uses the top 53 bits, as many as a double holds exactly, to get r from 0 up to but not
          // including 1.
          double r = static_cast<double>(u >> 11) / 9007199254740992.0;
          // Makes each doubling of age about equally likely, so recent outputs are spent most.
          // With top 40000, r = 0.5 gives an age of 200; the clamp catches rounding at the ends.
          age = std::clamp<uint64_t>(static_cast<uint64_t>(std::exp(r * std::log(double(top) + 1))),
                                     1, top);
        }
        uint32_t slot = 0;
        // If the chosen transaction has nothing to spend, tries up to 64 in a row going back;
        // failing those, this input is dropped.
        for (uint64_t k = tx - age, probes = 0; k >= 1 && probes < 64 && !slot; --k, ++probes)
          slot = take(k);
        // Found slots are packed to the front, since readers of inputs_ stop at the first zero.
        if (slot) inputs_[tx * 3 + got++] = slot;
      }
      // Runs only when no input was found above, and searches back to transaction 1 without the
      // limit of 64 probes.
      for (uint64_t k = tx - 1; got == 0 && k >= 1; --k) {
        if (uint32_t slot = take(k)) inputs_[tx * 3 + got++] = slot;
      }
      uint64_t in = 0;
      for (unsigned i = 0; i < got; ++i) {
        uint32_t slot = inputs_[tx * 3 + i];
        in += OutputValue(slot / 3, slot % 3);
      }
      // The fee is 1000 to 200999 but at most a quarter of the inputs, so small transactions keep
      // most of their value: 2000 in pays 500 and leaves 1500.
      uint64_t fee = std::min(in / 4, 1000 + Hash(kFee, tx) % 200000);
      total_[tx] = in - fee;
    }
  }
}

// 64 hex digits: the first 16 a bijection of the index (so that the index
// is read back from them), the rest derived from those.
std::string SynthChain::HashText(uint64_t index, uint64_t key, uint64_t tag) const {
  std::string out;
  out.reserve(64);
  // XOR with constants and Mix can both be undone, so different indexes always give different
  // first words, and UnMix recovers the index.
  uint64_t x = Mix(index ^ key ^ params_.seed);
  HexWord(x, out);
  for (int w = 1; w < 4; ++w) HexWord(Hash(tag, x, w), out);
  return out;
}

std::string SynthChain::Txid(uint64_t tx) const {
  return HashText(tx, kTxidKey, kTxidWords);
}

std::string SynthChain::BlockHash(uint64_t height) const {
  return HashText(height, kBlockKey, kHashWords);
}

namespace {

// Decodes the first 16 digits, in either case, and leaves the other 48 unexamined; callers compare
// the whole text afterwards.
std::optional<uint64_t> LeadingWord(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  uint64_t x = 0;
  for (size_t i = 0; i < 16; ++i) {
    char c = hex[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    x = (x << 4) | static_cast<uint64_t>(d);
  }
  return x;
}

// Ignores the case of a alone; the second text must already be lower case, as HashText writes it.
bool SameHex(std::string_view a, const std::string& lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i] >= 'A' && a[i] <= 'F' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> SynthChain::HeightOfHash(std::string_view hash) const {
  auto x = LeadingWord(hash);
  if (!x) return std::nullopt;
  // Every 16 digits decode to some number, so a foreign hash gives a height too. The range test
  // and the comparison with the full 64 digits on the next line are what reject it.
  uint64_t h = UnMix(*x) ^ kBlockKey ^ params_.seed;
  if (h >= blocks_ || !SameHex(hash, BlockHash(h))) return std::nullopt;
  return h;
}

std::optional<uint64_t> SynthChain::TxOfTxid(std::string_view txid) const {
  auto x = LeadingWord(txid);
  if (!x) return std::nullopt;
  // Same method as HeightOfHash with the other key, so a block hash passed here decodes to an
  // unrelated index and fails the comparison.
  uint64_t tx = UnMix(*x) ^ kTxidKey ^ params_.seed;
  if (tx >= total_transactions() || !SameHex(txid, Txid(tx))) return std::nullopt;
  return tx;
}

// Appends one JSON object to out and returns its sizes in bytes. Inputs and outputs are built
// twice side by side, as JSON and as raw hex, and sizes come from the hex at two digits per byte.
// Without block_fields the block hash, confirmations and times are left out, as for transactions
// nested in a block.
SynthChain::Sizes SynthChain::RenderTransaction(uint64_t tx, bool block_fields,
                                                std::string& out) const {
  Scratch& s = LocalScratch();
  s.vin.clear();
  s.vout.clear();
  s.raw_in.clear();
  s.raw_out.clear();
  s.witness.clear();
  const uint64_t seed = params_.seed;
  const uint64_t height = HeightOf(tx);
  // A coinbase is the first transaction of its block; comparing with the start avoids a second
  // search by IsCoinbase.
  const bool coinbase = start_[height] == tx;
  const std::string txid = Txid(tx);
  bool segwit = false;
  unsigned inputs = 0;

  if (coinbase) {
    inputs = 1;
    segwit = true;
    // The height is pushed as three low-first bytes, which makes each coinbase script differ:
    // height 300 gives 032c01000101.
    std::string script = "03";
    HexLe(height, 3, script);
    script += "0101";
    s.vin += "{\"ismweb\":false,\"coinbase\":\"";
    s.vin += script;
    s.vin +=
        "\",\"txinwitness\":[\"0000000000000000000000000000000000000000000000000000000000000000\"],"
        "\"sequence\":4294967295}";
    s.raw_in.append(64, '0');
    s.raw_in += "ffffffff";
    VarInt(script.size() / 2, s.raw_in);
    s.raw_in += script;
    s.raw_in += "ffffffff";
    s.witness += "0120";
    s.witness.append(64, '0');
  } else {
    for (unsigned i = 0; i < 3 && inputs_[tx * 3 + i]; ++i, ++inputs) {
      uint32_t slot = inputs_[tx * 3 + i];
      uint64_t k = slot / 3;
      unsigned n = slot % 3;
      // Taken from the output being spent, so the input's form fits the type of address that was
      // paid.
      uint64_t id = AddressId(k, n);
      Kind kind = KindOf(seed, id);
      std::string prev = Txid(k);
      uint64_t sequence = Hash(kSequence, tx, i) % 4 == 0 ? 4294967294ULL : 4294967295ULL;
      std::string& sig = s.tmp;
      sig.clear();
      sig += "30440220";
      // Each input owns four values of b, i * 4 to i * 4 + 3, so the signature halves, key prefix
      // and key bytes are independent. The data output uses 1000, well clear of them.
      RandomHex(seed, kBytes, tx, i * 4, 32, sig);
      sig += "0220";
      RandomHex(seed, kBytes, tx, i * 4 + 1, 32, sig);
      std::string pub = (Hash(kBytes, tx, i * 4 + 2) & 1) ? "03" : "02";
      RandomHex(seed, kBytes, tx, i * 4 + 3, 32, pub);
      std::string asm_text, script;
      if (kind == Kind::kP2pkh) {
        asm_text = sig + "[ALL] " + pub;
        // The push lengths are in hex: 47 covers the 70 signature bytes and the 01 after them, 21
        // the 33-byte key.
        script = "47" + sig + "0121" + pub;
      } else if (kind == Kind::kP2sh) {
        unsigned char h20[20];
        // Altering the id gives the inner witness program a hash of its own, different from the
        // script hash in the address.
        Hash160(seed, id ^ 0x5555, h20);
        asm_text = "0014";
        HexBytes(h20, 20, asm_text);
        script = "16" + asm_text;
      }
      if (i) s.vin.push_back(',');
      s.vin += "{\"ismweb\":false,\"txid\":\"";
      s.vin += prev;
      s.vin += "\",\"vout\":";
      Decimal(n, s.vin);
      s.vin += ",\"scriptSig\":{\"asm\":\"";
      s.vin += asm_text;
      s.vin += "\",\"hex\":\"";
      s.vin += script;
      s.vin += "\"}";
      if (kind != Kind::kP2pkh) {
        segwit = true;
        s.vin += ",\"txinwitness\":[\"";
        s.vin += sig;
        s.vin += "01\",\"";
        s.vin += pub;
        s.vin += "\"]";
        s.witness += "0248";
        s.witness += sig;
        s.witness += "0121";
        s.witness += pub;
      } else {
        // An empty witness entry. If another input has a witness, the serialised form needs an
        // entry for every input; if none has, s.witness is not written at all.
        s.witness += "00";
      }
      s.vin += ",\"sequence\":";
      Decimal(sequence, s.vin);
      s.vin.push_back('}');
      s.raw_in += prev;
      HexLe(n, 4, s.raw_in);
      VarInt(script.size() / 2, s.raw_in);
      s.raw_in += script;
      HexLe(sequence, 4, s.raw_in);
    }
  }

  const unsigned values = ValueOutputs(tx);
  // Coinbases always carry a data output and about 3 in 100 other transactions do. It comes last,
  // with value 0 and no address, so the value outputs keep numbers from 0.
  const bool data = coinbase || Hash(kData, tx) % 100 < 3;
  const unsigned outputs = values + (data ? 1 : 0);
  for (unsigned n = 0; n < outputs; ++n) {
    if (n) s.vout.push_back(',');
    uint64_t value = n < values ? OutputValue(tx, n) : 0;
    std::string asm_text, script, type, address;
    if (n < values) {
      uint64_t id = AddressId(tx, n);
      Kind kind = KindOf(seed, id);
      unsigned char h20[20];
      Hash160(seed, id, h20);
      std::string hash;
      HexBytes(h20, 20, hash);
      AddressText(seed, kind, h20, address);
      if (kind == Kind::kP2pkh) {
        asm_text = "OP_DUP OP_HASH160 " + hash + " OP_EQUALVERIFY OP_CHECKSIG";
        script = "76a914" + hash + "88ac";
        type = "pubkeyhash";
      } else if (kind == Kind::kP2sh) {
        asm_text = "OP_HASH160 " + hash + " OP_EQUAL";
        script = "a914" + hash + "87";
        type = "scripthash";
      } else {
        asm_text = "0 " + hash;
        script = "0014" + hash;
        type = "witness_v0_keyhash";
      }
    } else {
      std::string payload = coinbase ? "aa21a9ed" : "";
      // At most 40 bytes here, or 4 + 32 = 36 for a coinbase, so the script's length fits the
      // single byte written below: 36 gives "6a24".
      RandomHex(seed, kBytes, tx, 1000,
                coinbase ? 32 : 20 + static_cast<int>(Hash(kData, tx, 1) % 21), payload);
      asm_text = "OP_RETURN " + payload;
      script = "6a";
      HexByte(static_cast<unsigned>(payload.size() / 2), script);
      script += payload;
      type = "nulldata";
    }
    s.vout += "{\"ismweb\":false,\"value\":";
    Amount(value, s.vout);
    s.vout += ",\"n\":";
    Decimal(n, s.vout);
    s.vout += ",\"scriptPubKey\":{\"asm\":\"";
    s.vout += asm_text;
    s.vout += "\",\"hex\":\"";
    s.vout += script;
    s.vout += "\",";
    if (!address.empty()) s.vout += "\"reqSigs\":1,";
    s.vout += "\"type\":\"";
    s.vout += type;
    s.vout += "\"";
    if (!address.empty()) {
      s.vout += ",\"addresses\":[\"";
      s.vout += address;
      s.vout += "\"]";
    }
    s.vout += "}}";
    HexLe(value, 8, s.raw_out);
    VarInt(script.size() / 2, s.raw_out);
    s.raw_out += script;
  }

  Sizes sizes;
  // The two 4s are the version and lock time, written as fixed digits further down. This sum must
  // follow the layout of the raw hex, or the sizes would disagree with it.
  sizes.base = 4 + VarIntBytes(inputs) + s.raw_in.size() / 2 + VarIntBytes(outputs) +
               s.raw_out.size() / 2 + 4;
  // The 2 is the marker and flag, written as "0001" and present only with a witness.
  sizes.size = sizes.base + (segwit ? 2 + s.witness.size() / 2 : 0);
  const uint64_t weight = sizes.base * 3 + sizes.size;

  out += "{\"txid\":\"";
  out += txid;
  out += "\",\"hash\":\"";
  if (segwit) {
    for (int w = 0; w < 4; ++w) HexWord(Hash(kWtxid, tx, w), out);
  } else {
    out += txid;
  }
  out += "\",\"version\":2,\"size\":";
  Decimal(sizes.size, out);
  out += ",\"vsize\":";
  // Rounds up: base 200 and size 281 give weight 881 and vsize 221.
  Decimal((weight + 3) / 4, out);
  out += ",\"weight\":";
  Decimal(weight, out);
  out += ",\"locktime\":0,\"vin\":[";
  out += s.vin;
  out += "],\"vout\":[";
  out += s.vout;
  // Without block_fields this must stay the last field, since AppendRawHex cuts the hex from the
  // end of the object.
  out += "],\"hex\":\"02000000";
  if (segwit) out += "0001";
  VarInt(inputs, out);
  out += s.raw_in;
  VarInt(outputs, out);
  out += s.raw_out;
  if (segwit) out += s.witness;
  out += "00000000\"";
  if (block_fields) {
    out += ",\"blockhash\":\"";
    out += BlockHash(height);
    out += "\",\"confirmations\":";
    // The tip itself counts as one confirmation.
    Decimal(tip() - height + 1, out);
    out += ",\"time\":";
    Decimal(kTimeBase + height * 150, out);
    out += ",\"blocktime\":";
    Decimal(kTimeBase + height * 150, out);
  }
  out.push_back('}');
  return sizes;
}

void SynthChain::AppendTransaction(uint64_t tx, std::string& out) const {
  RenderTransaction(tx, true, out);
}

void SynthChain::AppendRawHex(uint64_t tx, std::string& out) const {
  std::string object;
  RenderTransaction(tx, false, object);
  // Scripts have "hex" fields too, so the search runs from the end to find the transaction's own.
  // Adding 6 stops at the opening quote and the length drops just the closing brace, so the result
  // is a quoted JSON string.
  size_t at = object.rfind("\"hex\":\"");
  out += object.substr(at + 6, object.size() - at - 7);
}

void SynthChain::AppendBlock(uint64_t height, bool verbose_transactions, std::string& out) const {
  const uint64_t first = start_[height], count = TxCount(height);
  // A block's transactions are rendered in parts on threads of their own, so
  // that one call is served at several cores' speed; without the objects
  // only their sizes are needed, which are kept after the first time.
  std::vector<std::string> parts;
  uint64_t size = 0, base = 0;
  // Zero can stand for unknown because every block has a coinbase and so a size. Relaxed order is
  // enough: the word is complete in itself, and threads that compute it at the same time store the
  // same value.
  uint64_t cached = block_sizes_[height].load(std::memory_order_relaxed);
  if (verbose_transactions || cached == 0) {
    const uint64_t chunk = 256;
    // Rounds up, so 600 transactions make 3 parts of 256, 256 and 88.
    const size_t n = static_cast<size_t>((count + chunk - 1) / chunk);
    parts.resize(n);
    std::vector<Sizes> sums(n);
    // Writes to its own elements of parts and sums only, so parts can be rendered at the same time
    // without a lock.
    auto render = [&](size_t part) {
      std::string scratch;
      std::string& text = verbose_transactions ? parts[part] : scratch;
      for (uint64_t tx = first + part * chunk;
           tx < std::min(first + count, first + (part + 1) * chunk); ++tx) {
        if (!verbose_transactions) scratch.clear();
        // The comma goes before every transaction but the block's first, so parts can be joined
        // with nothing between them.
        if (verbose_transactions && tx > first) text.push_back(',');
        Sizes z = RenderTransaction(tx, false, text);
        sums[part].size += z.size;
        sums[part].base += z.base;
      }
    };
    {
      std::vector<std::jthread> helpers;
      const size_t threads = std::min<size_t>(n, 4);
      std::atomic<size_t> next{0};
      auto work = [&] {
        // The counter hands each part to one thread, and a thread that finishes early takes the
        // next; the calling thread works too, making at most four.
        for (size_t part = next++; part < n; part = next++) render(part);
      };
      for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
      work();
    }
    // The helpers were joined when the scope above ended, so all the sums are final here.
    for (const Sizes& z : sums) {
      size += z.size;
      base += z.base;
    }
    // Packs both sizes in one word so a reader can't see one without the other; each must stay
    // below 2^32.
    block_sizes_[height].store(size << 32 | base, std::memory_order_relaxed);
  } else {
    size = cached >> 32;
    base = cached & 0xffffffffULL;
  }
  std::string txs;
  if (!verbose_transactions) {
    // 64 digits, two quotes and a comma for each txid.
    txs.reserve(count * 67);
    for (uint64_t tx = first; tx < first + count; ++tx) {
      if (tx > first) txs.push_back(',');
      txs.push_back('"');
      txs += Txid(tx);
      txs.push_back('"');
    }
  }
  const uint64_t header = 80 + VarIntBytes(count);
  const uint64_t stripped = header + base, full = header + size;
  out += "{\"hash\":\"";
  out += BlockHash(height);
  out += "\",\"confirmations\":";
  Decimal(tip() - height + 1, out);
  out += ",\"strippedsize\":";
  Decimal(stripped, out);
  out += ",\"size\":";
  Decimal(full, out);
  out += ",\"weight\":";
  Decimal(stripped * 3 + full, out);
  out += ",\"height\":";
  Decimal(height, out);
  out += ",\"version\":536870912,\"versionHex\":\"20000000\",\"merkleroot\":\"";
  for (int w = 0; w < 4; ++w) HexWord(Hash(kMerkle, height, w), out);
  out += "\",\"tx\":[";
  if (verbose_transactions) {
    size_t total = out.size();
    for (const std::string& part : parts) total += part.size();
    out.reserve(total + 1024);
    for (const std::string& part : parts) out += part;
  } else {
    out += txs;
  }
  out += "],\"time\":";
  Decimal(kTimeBase + height * 150, out);
  out += ",\"mediantime\":";
  // Times rise by 150 per block, so the median of the last 11 is that of the block five back:
  // height 20 shows the time of 15. Heights up to 5 show the genesis time.
  Decimal(kTimeBase + (height > 5 ? height - 5 : 0) * 150, out);
  out += ",\"nonce\":";
  Decimal(Hash(kNonce, height) % 4, out);
  out += ",\"bits\":\"207fffff\",\"difficulty\":4.656542373906925e-10,\"chainwork\":\"";
  out.append(48, '0');
  // Counts two units of work per block, the genesis included, after 48 zeros that fill the field
  // to 64 digits: height 9 ends in 14, hex for 20.
  HexWord(2 * (height + 1), out);
  out += "\",\"nTx\":";
  Decimal(count, out);
  if (height > 0) {
    out += ",\"previousblockhash\":\"";
    out += BlockHash(height - 1);
    out += "\"";
  }
  if (height < tip()) {
    out += ",\"nextblockhash\":\"";
    out += BlockHash(height + 1);
    out += "\"";
  }
  out.push_back('}');
}

// A fixed answer that depends on neither the seed nor the chain's size, so its balances have no
// relation to the blocks.
void SynthChain::AppendWalletInfo(std::string& out) {
  out +=
      "{\"walletname\":\"miner\",\"walletversion\":210000,\"format\":\"bdb\",\"balance\":799."
      "84105980,"
      "\"unconfirmed_balance\":0.00000000,\"immature_balance\":5000.00654020,\"txcount\":128,"
      "\"keypoololdest\":1797882219,\"keypoolsize\":1000,\"hdseedid\":"
      "\"d420c1cd0f83ddd59cd70909128e588193d76f84\","
      "\"keypoolsize_hd_internal\":999,\"paytxfee\":0.00000000,\"private_keys_enabled\":true,"
      "\"avoid_reuse\":false,"
      "\"scanning\":false,\"descriptors\":false}";
}

ChainSample SynthChain::Sample() const {
  ChainSample s;
  const uint64_t mirrored = total_transactions() - 2;  // without the genesis and the tip
  // Half way along the chain but never past transaction 500000, so much longer chains still give a
  // sample from their first million.
  const uint64_t middle = std::max<uint64_t>(1, std::min<uint64_t>(mirrored, 1000000) / 2);
  uint64_t tx = middle;
  if (IsCoinbase(tx)) ++tx;
  s.txid = Txid(tx);
  // The first reused address of the window that holds middle: for 500000 that is window 5 and
  // number 5120.
  uint64_t id = kReusedFlag | (middle / kReuseWindow * kReusedPerWindow);
  unsigned char h20[20];
  Hash160(params_.seed, id, h20);
  AddressText(params_.seed, KindOf(params_.seed, id), h20, s.address);
  const uint64_t last = tip() - 1;
  // Rounds down to a hundred, where Build puts the small blocks: 250 gives 200, and 201 then
  // serves as the large one. Near either end the choice is kept between block 1 and the block
  // before the tip where the chain allows it.
  uint64_t h = HeightOf(middle) / 100 * 100;
  if (h == 0) h = std::min<uint64_t>(100, last);
  if (h > last) h = last;
  s.small_block = h;
  s.large_block = h + 1 <= last ? h + 1 : (h > 1 ? h - 1 : h);
  if (params_.hoard_every != 0) {
    Hash160(params_.seed, kHoardId, h20);
    AddressText(params_.seed, KindOf(params_.seed, kHoardId), h20, s.hoard_address);
  }
  return s;
}

}  // namespace txg::bench
