// bench_node_limit: how fast a coin node serves the calls a synchronisation
// makes, with no indexing behind them. Prints one JSON line:
// {"seconds":..,"calls":..,"transactions":..,"bytes":..}: the calls made,
// the transactions fetched (in block mode the blocks' "nTx") and the reply
// bytes read.
//
//   bench_node_limit --port P --user U --password W --from H1 --to H2
//                    --mode transaction|block|mempool [--concurrency N]
//
// transaction: one thread walks the heights ("getblockhash", "getblock") and
//   N threads fetch every txid with "getrawtransaction" verbose, each on its
//   own kept-alive connection (the next block's list is read while the
//   current block's transactions are fetched).
// block: N threads each take the next height and call "getblockhash" and
//   "getblock" with verbosity 2 on their kept-alive connections.
// mempool: one "getrawmempool", then N threads fetch every txid it lists
//   with "getrawtransaction" verbose, each on its own kept-alive connection
//   (the heights are not used).
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Settings {
  unsigned short port = 0;
  std::string auth;  // "Basic ..."
  uint64_t from = 1;
  uint64_t to = 0;
  std::string mode = "transaction";
  size_t concurrency = 8;
};

// One kept-alive JSON-RPC connection to the node; reconnects when the node
// closes it.
class Client {
 public:
  Client(asio::io_context& io, const Settings& s) : settings_(s), socket_(io) {}

  // The reply body; exits the process on a transport failure or a status
  // other than 200, since a limit measured over failed calls means nothing.
  std::string Call(const std::string& body) {
    for (int attempt = 0;; ++attempt) {
      try {
        if (!socket_.is_open()) Connect();
        http::request<http::string_body> req{http::verb::post, "/", 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, settings_.auth);
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
        http::write(socket_, req);
        http::response_parser<http::string_body> parser;
        parser.body_limit(size_t{1} << 30);
        QuickAck();
        http::read(socket_, buffer_, parser);
        auto res = parser.release();
        if (!res.keep_alive()) Close();
        if (res.result_int() != 200) {
          std::fprintf(stderr, "node answered %d: %.200s\n", res.result_int(), res.body().c_str());
          std::exit(1);
        }
        return std::move(res.body());
      } catch (const std::exception& e) {
        Close();
        if (attempt > 0) {
          std::fprintf(stderr, "node call failed: %s\n", e.what());
          std::exit(1);
        }
      }
    }
  }

 private:
  void Connect() {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), settings_.port));
    socket_.set_option(tcp::no_delay(true));
    buffer_.clear();
  }
  // Delayed acknowledgements meet the node's Nagle on large replies; Linux
  // clears the flag after a while, so it is set again before each read.
  void QuickAck() {
    int one = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  void Close() {
    beast::error_code ec;
    socket_.close(ec);
    buffer_.clear();
  }

  const Settings& settings_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::string Request(std::string_view method, std::string_view params) {
  std::string body = "{\"method\":\"";
  body.append(method).append("\",\"params\":").append(params).append("}");
  return body;
}

// The text of "result" when it is a JSON string.
std::string ResultString(const std::string& reply) {
  auto at = reply.find("\"result\":\"");
  if (at == std::string::npos) return {};
  at += 10;
  return reply.substr(at, reply.find('"', at) - at);
}

// The strings of the list that follows `opening` (a member name, its colon
// and the bracket) in a reply.
std::vector<std::string> ListAfter(const std::string& reply, std::string_view opening) {
  std::vector<std::string> txids;
  auto at = reply.find(opening);
  if (at == std::string::npos) return txids;
  auto end = reply.find(']', at);
  for (at = reply.find('"', at + opening.size()); at != std::string::npos && at < end;
       at = reply.find('"', at + 1)) {
    auto close = reply.find('"', at + 1);
    txids.push_back(reply.substr(at + 1, close - at - 1));
    at = close;
  }
  return txids;
}

// The txids of a "getblock" verbosity 1 reply: the strings of its "tx" list.
std::vector<std::string> TxList(const std::string& reply) {
  return ListAfter(reply, "\"tx\":[");
}

// The block's "nTx" in a "getblock" reply; it follows the "tx" list, so the
// last one is the block's own.
uint64_t TxCount(const std::string& reply) {
  auto at = reply.rfind("\"nTx\":");
  if (at == std::string::npos) return 0;
  return std::strtoull(reply.c_str() + at + 6, nullptr, 10);
}

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

struct Totals {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> transactions{0};
  std::atomic<uint64_t> bytes{0};
};

// A queue of txids with an end mark, bounded so the walker stays about one
// block ahead.
class TxidQueue {
 public:
  explicit TxidQueue(size_t bound) : bound_(bound) {}
  void PushBlock(std::vector<std::string> txids) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < bound_; });
    for (auto& t : txids) items_.push_back(std::move(t));
    not_empty_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }
  std::optional<std::string> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::string t = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return t;
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<std::string> items_;
  size_t bound_;
  bool closed_ = false;
};

void RunTransactionMode(const Settings& s, Totals& totals) {
  TxidQueue queue(1000);
  std::thread walker([&] {
    asio::io_context io;
    Client c(io, s);
    for (uint64_t h = s.from; h <= s.to; ++h) {
      std::string hash =
          ResultString(c.Call(Request("getblockhash", "[" + std::to_string(h) + "]")));
      std::string block = c.Call(Request("getblock", "[" + Quoted(hash) + ",1]"));
      totals.calls += 2;
      totals.bytes += block.size();
      queue.PushBlock(TxList(block));
    }
    queue.Close();
  });
  std::vector<std::thread> workers;
  for (size_t i = 0; i < s.concurrency; ++i) {
    workers.emplace_back([&] {
      asio::io_context io;
      Client c(io, s);
      while (auto txid = queue.Pop()) {
        std::string reply = c.Call(Request("getrawtransaction", "[" + Quoted(*txid) + ",1]"));
        totals.calls += 1;
        totals.transactions += 1;
        totals.bytes += reply.size();
      }
    });
  }
  walker.join();
  for (auto& w : workers) w.join();
}

void RunBlockMode(const Settings& s, Totals& totals) {
  std::atomic<uint64_t> next{s.from};
  std::vector<std::thread> workers;
  for (size_t i = 0; i < s.concurrency; ++i) {
    workers.emplace_back([&] {
      asio::io_context io;
      Client c(io, s);
      for (uint64_t h = next++; h <= s.to; h = next++) {
        std::string hash =
            ResultString(c.Call(Request("getblockhash", "[" + std::to_string(h) + "]")));
        std::string block = c.Call(Request("getblock", "[" + Quoted(hash) + ",2]"));
        totals.calls += 2;
        totals.transactions += TxCount(block);
        totals.bytes += block.size();
      }
    });
  }
  for (auto& w : workers) w.join();
}

void RunMempoolMode(const Settings& s, Totals& totals) {
  std::vector<std::string> txids;
  {
    asio::io_context io;
    Client c(io, s);
    std::string listing = c.Call(Request("getrawmempool", "[]"));
    totals.calls += 1;
    totals.bytes += listing.size();
    txids = ListAfter(listing, "\"result\":[");
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t i = 0; i < s.concurrency; ++i) {
    workers.emplace_back([&] {
      asio::io_context io;
      Client c(io, s);
      for (size_t t = next++; t < txids.size(); t = next++) {
        std::string reply = c.Call(Request("getrawtransaction", "[" + Quoted(txids[t]) + ",1]"));
        totals.calls += 1;
        totals.transactions += 1;
        totals.bytes += reply.size();
      }
    });
  }
  for (auto& w : workers) w.join();
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_node_limit --port P --user U --password W --from H1 --to H2 "
               "--mode transaction|block|mempool [--concurrency N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::string user, password;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--port")
      s.port = static_cast<unsigned short>(std::atoi(value));
    else if (name == "--user")
      user = value;
    else if (name == "--password")
      password = value;
    else if (name == "--from")
      s.from = std::strtoull(value, nullptr, 10);
    else if (name == "--to")
      s.to = std::strtoull(value, nullptr, 10);
    else if (name == "--mode")
      s.mode = value;
    else if (name == "--concurrency")
      s.concurrency = std::strtoull(value, nullptr, 10);
    else
      return Usage();
  }
  if (argc % 2 != 1 || s.port == 0 || (s.mode != "mempool" && s.to < s.from) || s.concurrency == 0)
    return Usage();
  std::string plain = user + ":" + password;
  std::string encoded(beast::detail::base64::encoded_size(plain.size()), '\0');
  encoded.resize(beast::detail::base64::encode(encoded.data(), plain.data(), plain.size()));
  s.auth = "Basic " + encoded;

  Totals totals;
  auto start = std::chrono::steady_clock::now();
  if (s.mode == "transaction")
    RunTransactionMode(s, totals);
  else if (s.mode == "block")
    RunBlockMode(s, totals);
  else if (s.mode == "mempool")
    RunMempoolMode(s, totals);
  else
    return Usage();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"seconds\":%.6f,\"calls\":%llu,\"transactions\":%llu,\"bytes\":%llu}\n", seconds,
              static_cast<unsigned long long>(totals.calls.load()),
              static_cast<unsigned long long>(totals.transactions.load()),
              static_cast<unsigned long long>(totals.bytes.load()));
  return 0;
}
