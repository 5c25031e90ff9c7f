// bench_synth_node: a coin node for the scale benchmarks. It serves a
// synthetic chain (synth_chain.h) over HTTP JSON-RPC with Basic auth, in the
// reply shapes of a regtest litecoind, for the calls a synchronisation and
// the block query make: getwalletinfo, getblockcount, getblockhash, getblock
// (verbosity 0 is refused; 1 and 2 are served) and getrawtransaction.
//
//   bench_synth_node --transactions N --user U --password W [--block-size 2000]
//                    [--seed 1] [--hoard-every 0] [--port 0] [--threads 4]
//                    [--layout FILE]
//
// Listens on 127.0.0.1 (port 0: any free one). When ready it prints one JSON
// line: {"port":..,"tip":..,"transactions":..,"setup_seconds":..,"sample":{..}};
// with --layout it first writes "<height> <transactions>" for every height.
// Runs until SIGINT or SIGTERM.
#include <boost/beast/core/detail/base64.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "beast_server.h"
#include "json/json.h"
#include "synth_chain.h"

namespace beast = boost::beast;
namespace http = beast::http;
using txg::bench::SynthChain;

namespace {

// The status stays 200 unless Error() sets another, so the success path only has to fill in the
// body.
struct Reply {
  http::status status = http::status::ok;
  std::string body;
};

// Gives the request's id back as JSON text, ready to be spliced into a reply: the number 7 stays
// 7, and a string is quoted and escaped again. A missing id, a boolean, an array or an object
// becomes null.
std::string IdText(const txg::json::Value* id) {
  if (id == nullptr || id->is_null()) return "null";
  if (id->is_number()) return id->text();
  if (id->is_string()) return txg::json::Quote(id->text());
  return "null";
}

// `id` is inserted as it stands and so must already be JSON text, such as IdText() returns;
// `message` is plain text and is quoted here.
Reply Error(int code, std::string_view message, const std::string& id,
            http::status status = http::status::internal_server_error) {
  Reply r;
  r.status = status;
  r.body = "{\"result\":null,\"error\":{\"code\":" + std::to_string(code) +
           ",\"message\":" + txg::json::Quote(message) + "},\"id\":" + id + "}\n";
  return r;
}

// The node's reply to a hash parameter of the wrong length.
Reply BadLength(std::string_view what, const std::string& given, const std::string& id) {
  return Error(-8,
               std::string(what) + " must be of length 64 (not " + std::to_string(given.size()) +
                   ", for '" + given + "')",
               id);
}

// A verbosity or verbose flag given as a number or a boolean; `fallback`
// when absent or null.
std::optional<int64_t> Level(const txg::json::Value::Array& params, size_t i, int64_t fallback) {
  // The size test must come first, since it keeps params[i] from being read past the end.
  if (params.size() <= i || params[i].is_null()) return fallback;
  // true counts as 1 and false as 0, so for "getblock" true asks for verbosity 1 and false is
  // refused like 0. An empty result is left to the callers, which answer it with error -1.
  if (params[i].type() == txg::json::Type::kBool) return params[i].bool_value() ? 1 : 0;
  return params[i].AsInt64();
}

// Keeps a reference to the chain, which must outlive it. Answering changes no member, so one
// request leaves nothing behind for the next.
class Node {
 public:
  Node(const SynthChain& chain, std::string auth) : chain_(chain), auth_(std::move(auth)) {}

  // Compares the whole header value, scheme included. A request without the header gives an empty
  // string, which never matches because auth_ starts with "Basic ".
  bool Authorized(std::string_view header) const { return header == auth_; }

  // Each branch either returns an error at once or leaves finished JSON text in `result`; the
  // shared code at the end wraps that in the success envelope. A new method needs only a branch
  // that follows the same rule.
  Reply Answer(std::string_view body) const {
    auto doc = txg::json::Parse(body);
    // No id can be read from a body that does not parse or is not an object, so the reply carries
    // null.
    if (!doc.ok() || !doc->is_object()) return Error(-32700, "Parse error", "null");
    const std::string id = IdText(doc->Find("id"));
    const std::string method = doc->StringMember("method");
    // Static, so that the reference below has an array to bind to when "params" is missing or not
    // an array; both cases then act as an empty list.
    static const txg::json::Value::Array kNone;
    const txg::json::Value* p = doc->Find("params");
    const txg::json::Value::Array& params = p != nullptr && p->is_array() ? p->array() : kNone;
    std::string result;
    if (method == "getblockcount") {
      result = std::to_string(chain_.tip());
    } else if (method == "getwalletinfo") {
      SynthChain::AppendWalletInfo(result);
    } else if (method == "getblockhash") {
      auto h = params.empty() ? std::nullopt : params[0].AsInt64();
      if (!h) return Error(-1, "JSON value is not an integer as expected", id);
      // The tip itself is a valid height: with a tip of 5, 5 is answered, while 6 and -1 get error
      // -8.
      if (*h < 0 || static_cast<uint64_t>(*h) > chain_.tip())
        return Error(-8, "Block height out of range", id);
      result = "\"" + chain_.BlockHash(static_cast<uint64_t>(*h)) + "\"";
    } else if (method == "getblock") {
      if (params.empty() || !params[0].is_string())
        return Error(-1, "JSON value is not a string as expected", id);
      const std::string& hash = params[0].text();
      // Length is checked before the lookup, so a hash of the wrong size gets -8 and a
      // 64-character one that matches no block gets -5.
      if (hash.size() != 64) return BadLength("blockhash", hash, id);
      auto height = chain_.HeightOfHash(hash);
      if (!height) return Error(-5, "Block not found", id);
      // The default is 1 here but 0 for "getrawtransaction". An unknown hash is reported before a
      // bad verbosity, as the lookup has already run.
      auto verbosity = Level(params, 1, 1);
      if (!verbosity) return Error(-1, "JSON value is not an integer as expected", id);
      if (*verbosity <= 0) return Error(-8, "verbosity 0 is not served by this node", id);
      // Values above 2 are served like 2.
      chain_.AppendBlock(*height, *verbosity >= 2, result);
    } else if (method == "getrawtransaction") {
      if (params.empty() || !params[0].is_string())
        return Error(-1, "JSON value is not a string as expected", id);
      const std::string& txid = params[0].text();
      if (txid.size() != 64) return BadLength("parameter 1", txid, id);
      auto tx = chain_.TxOfTxid(txid);
      if (!tx) {
        return Error(-5,
                     "No such mempool or blockchain transaction. Use gettransaction for wallet "
                     "transactions.",
                     id);
      }
      auto verbose = Level(params, 1, 0);
      if (!verbose) return Error(-1, "JSON value is not an integer as expected", id);
      if (*verbose) {
        chain_.AppendTransaction(*tx, result);
      } else {
        result.push_back('"');
        chain_.AppendRawHex(*tx, result);
        result.push_back('"');
      }
    } else {
      return Error(-32601, "Method not found", id, http::status::not_found);
    }
    Reply r;
    // The fixed text around the result takes 31 bytes, which leaves 9 for the id; a longer id only
    // makes the string grow. Reserving first avoids repeated copies of a large block.
    r.body.reserve(result.size() + 40);
    r.body += "{\"result\":";
    r.body += result;
    r.body += ",\"error\":null,\"id\":";
    r.body += id;
    r.body += "}\n";  // the node ends every reply with a line break
    return r;
  }

 private:
  const SynthChain& chain_;
  std::string auth_;
};

// gmtime_r fills a local buffer, so concurrent calls do not share gmtime's static one. The program
// never sets a locale, so the day and month names stay English, as HTTP requires.
std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_synth_node --transactions N --user U --password W [--block-size 2000] "
               "[--seed 1] [--hoard-every 0] "
               "[--port 0] [--threads 4] [--layout FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  txg::bench::ChainParams params;
  // Replaces the struct's default of 1000, so that a missing --transactions can be told apart
  // below.
  params.transactions = 0;
  std::string user, password, layout;
  unsigned short port = 0;
  int threads = 4;
  // Options are read as name and value pairs; a last name without a value is not visited here and
  // is caught by the parity test after the loop.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--transactions")
      params.transactions = std::strtoull(value, nullptr, 10);
    else if (name == "--block-size")
      params.block_size = std::strtoull(value, nullptr, 10);
    else if (name == "--seed")
      params.seed = std::strtoull(value, nullptr, 10);
    else if (name == "--hoard-every")
      params.hoard_every = std::strtoull(value, nullptr, 10);
    else if (name == "--port")
      port = static_cast<unsigned short>(std::atoi(value));
    else if (name == "--threads")
      threads = std::max(1, std::atoi(value));
    else if (name == "--user")
      user = value;
    else if (name == "--password")
      password = value;
    else if (name == "--layout")
      layout = value;
    else
      return Usage();
  }
  // argc counts the program name, so complete pairs make it odd: "--transactions 1000 --user"
  // gives 4 and prints the usage. A count that is not a number parses as 0 and is refused too.
  if (argc % 2 != 1 || params.transactions == 0) return Usage();

  auto started = std::chrono::steady_clock::now();
  SynthChain chain(params);
  // Taken before the layout is written, so the figure covers only building the chain.
  double setup = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!layout.empty()) {
    std::FILE* f = std::fopen(layout.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", layout.c_str());
      return 1;
    }
    for (uint64_t h = 0; h <= chain.tip(); ++h) {
      std::fprintf(f, "%llu %llu\n", static_cast<unsigned long long>(h),
                   static_cast<unsigned long long>(chain.TxCount(h)));
    }
    std::fclose(f);
  }

  std::string plain = user + ":" + password;
  // encoded_size() is an upper bound that sizes the buffer; encode() returns the length it wrote,
  // and the string is cut to that.
  std::string encoded(beast::detail::base64::encoded_size(plain.size()), '\0');
  encoded.resize(beast::detail::base64::encode(encoded.data(), plain.data(), plain.size()));
  Node node(chain, "Basic " + encoded);

  // The handler holds `node` by reference; `node` and `chain` are declared before the server and
  // so are destroyed after it. Credentials are checked before the method, so a GET without them
  // gets 401, not 405.
  txg::bench::Server server(port, threads,
                            [&](const txg::bench::Request& req, txg::bench::Response& res) {
                              res.set(http::field::date, HttpDate());
                              if (!node.Authorized(req[http::field::authorization])) {
                                res.result(http::status::unauthorized);
                                res.set(http::field::www_authenticate, "Basic realm=\"jsonrpc\"");
                              } else if (req.method() != http::verb::post) {
                                res.result(http::status::method_not_allowed);
                              } else {
                                Reply reply = node.Answer(req.body());
                                res.result(reply.status);
                                res.set(http::field::content_type, "application/json");
                                res.body() = std::move(reply.body);
                              }
                            });

  auto sample = chain.Sample();
  // "transactions" repeats the parameter and so leaves out the coinbases of the genesis and the
  // tip. The port comes from the server, as the option may have been 0.
  std::printf(
      "{\"port\":%u,\"tip\":%llu,\"transactions\":%llu,\"setup_seconds\":%.3f,"
      "\"sample\":{\"txid\":\"%s\",\"address\":\"%s\",\"small_block\":%llu,\"large_block\":%llu,"
      "\"hoard_address\":\"%s\"}}\n",
      server.port(), static_cast<unsigned long long>(chain.tip()),
      static_cast<unsigned long long>(params.transactions), setup, sample.txid.c_str(),
      sample.address.c_str(), static_cast<unsigned long long>(sample.small_block),
      static_cast<unsigned long long>(sample.large_block), sample.hoard_address.c_str());
  // Output to a pipe is buffered, so without the flush a process waiting for this line might not
  // see it while Run() is serving.
  std::fflush(stdout);

  server.Run();
  return 0;
}
