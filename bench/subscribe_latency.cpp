// The subscriptions' delivery time: the real front end and hub in this
// process, N WebSocket clients over loopback subscribed to blocks; each block
// event is stamped just before the collector's sink is called (the moment its
// write returned) and again when each client has read it. Prints one JSON
// line: the median, 99th percentile and maximum over every client and event.
//
//   subscribe_latency [--connections 1000] [--events 200] [--interval-ms 20]
//                     [--threads 0]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "log/log.h"
#include "push/hub.h"
#include "service/server.h"
#include "service/signature.h"
#include "service/subscribe_messages.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Given both to the service and to the clients' signatures; the two must match for the service to
// find a subscription's signature right.
constexpr const char* kKey = "bench-key";

// A coin that is started and answers nothing: the subscription needs one.
class Coin : public txg::driver::Template {
 public:
  bool InitDriver() override { return true; }
  bool Started() const override { return true; }
  // The query overrides all end here, so the coin gives an error whatever is asked; the run needs
  // it registered and started, not answering.
  txg::driver::QueryResult Fail() { return txg::Status::Error("bench"); }
  txg::driver::QueryResult QueryBlockHeight(const txg::json::Value&) override { return Fail(); }
  txg::driver::QueryResult QueryBlockInfo(const txg::json::Value&) override { return Fail(); }
  txg::driver::QueryResult QueryByAddress(const txg::json::Value&) override { return Fail(); }
  txg::driver::QueryResult QueryByBlockId(const txg::json::Value&) override { return Fail(); }
  txg::driver::QueryResult QueryByTransId(const txg::json::Value&) override { return Fail(); }
  txg::driver::QueryResult QueryTransInfo(const txg::json::Value&) override { return Fail(); }
};

// The front end's per-connection lines would cost more than the delivery.
class Silent : public txg::log::Logger {
 public:
  void Write(txg::log::Level, std::string_view, int, std::string_view) override {}
  bool Enabled(txg::log::Level) const override { return false; }
};

// State shared by the main thread and the client threads. The stamps and counters are atomic;
// latencies_ms is guarded by mu while the clients run and is read without it after they are
// joined.
struct Shared {
  std::vector<std::atomic<int64_t>> sent_ns;  // per height
  // Counts messages that carried no height; main sends no event until this reaches the number of
  // connections.
  std::atomic<size_t> subscribed{0};
  // Counts clients that have read every event and merged their samples, so a client that fails
  // midway is missing from it.
  std::atomic<size_t> done{0};
  size_t events = 0;
  std::mutex mu;
  std::vector<double> latencies_ms;
  // Heights run from 1 to n and index sent_ns directly, so 200 events need 201 slots and slot 0
  // stays unused.
  explicit Shared(size_t n) : sent_ns(n + 1), events(n) {}
};

// Sender and clients are in one process and use the same monotonic clock, so their stamps can be
// subtracted directly.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One subscriber, driven wholly by completion handlers. Each pending handler holds a shared_ptr to
// the client, which keeps it alive; when a handler returns without starting another operation, the
// last reference goes and the client is destroyed.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Two threads run the io_context, so the strand keeps one client's handlers from overlapping;
  // buffer_ and mine_ need no lock for that reason.
  Client(asio::io_context& ioc, Shared& shared) : ws_(asio::make_strand(ioc)), shared_(shared) {}

  // Chains connect, handshake, subscribe and read, each begun by the handler of the step before.
  // The client must already be owned by a shared_ptr, or shared_from_this throws.
  void Start(uint16_t port) {
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
        [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->Fail("connect", ec);
          self->ws_.async_handshake("127.0.0.1", std::string(txg::service::kSubscribePath),
                                    [self](beast::error_code ec2) {
                                      if (ec2) return self->Fail("handshake", ec2);
                                      self->Subscribe();
                                    });
        });
  }

 private:
  void Subscribe() {
    const std::string ts = std::to_string(std::time(nullptr));
    // Kept in a member because async_write refers to the bytes without copying them, and they must
    // outlive this function.
    first_ = R"({"timestamp":")" + ts + R"(","signature":")" +
             txg::service::Signature(txg::service::kSubscribePath, ts, kKey) +
             R"(","cointype":"BTC","blocks":true})";
    ws_.async_write(asio::buffer(first_),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) return self->Fail("write", ec);
                      self->Read();
                    });
  }

  // Has one read outstanding at a time and starts the next from its own handler, until the last
  // event has arrived or a read fails.
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Fail("read", ec);
      // Stamped before the text is copied and searched, so that work is not counted in this
      // event's latency.
      const int64_t now = NowNs();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // A read appends to the buffer, so without this the next search would find the previous
      // message's height again.
      self->buffer_.consume(self->buffer_.size());
      const size_t at = text.find("\"height\":");
      if (at == std::string::npos) {
        ++self->shared_.subscribed;  // the reply
      } else {
        // The 9 skips the characters of "height": with its quotes and colon; the conversion stops
        // at the first character that is not a digit.
        const size_t h = std::strtoull(text.c_str() + at + 9, nullptr, 10);
        // The acquire load pairs with main's release store of the stamp. A difference of 2500000
        // ns is recorded as 2.5 ms.
        self->mine_.push_back(
            static_cast<double>(now - self->shared_.sent_ns[h].load(std::memory_order_acquire)) /
            1e6);
        // Samples are merged once, at the end, so clients don't contend for the mutex while events
        // are being timed; an unfinished client adds none.
        if (self->mine_.size() == self->shared_.events) {
          {
            std::lock_guard lock(self->shared_.mu);
            self->shared_.latencies_ms.insert(self->shared_.latencies_ms.end(), self->mine_.begin(),
                                              self->mine_.end());
          }
          // Raised after the merge, so when main sees the full count every client's samples are
          // already in latencies_ms.
          ++self->shared_.done;
          return;
        }
      }
      self->Read();
    });
  }

  // Reports and does not retry. The chain of operations ends here, and main notices the client by
  // a counter that stays short at its deadline.
  void Fail(const char* what, beast::error_code ec) {
    std::fprintf(stderr, "client %s: %s\n", what, ec.message().c_str());
  }

  websocket::stream<beast::tcp_stream> ws_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::string first_;
  std::vector<double> mine_;
};

// Partially reorders v in place rather than sorting it. With 1000 samples, p = 0.5 takes index
// 500; the min keeps p = 1 inside the vector, and an empty vector gives 0.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  size_t connections = 1000, events = 200, interval_ms = 20, threads = 0;
  // Arguments are read as name and value pairs: a last name without a value is ignored, as is an
  // unknown name, and a value that is not a number becomes 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const size_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--connections")
      connections = value;
    else if (name == "--events")
      events = value;
    else if (name == "--interval-ms")
      interval_ms = value;
    else if (name == "--threads")
      threads = value;
  }
  txg::log::SetServiceLogger(std::make_shared<Silent>());
  txg::driver::Register("BTC", std::make_shared<Coin>());
  txg::push::Hub hub(txg::push::HubOptions{connections, 1000, 10000});
  txg::service::ServiceOptions options;
  if (threads != 0) options.threads = static_cast<unsigned>(threads);
  options.hub = &hub;
  txg::service::Service service(kKey, options);
  // Port 0 lets the system choose a free port, which the clients then get from service.port().
  if (auto s = service.Start("127.0.0.1:0"); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }

  Shared shared(events);
  // Declared after shared and so destroyed before it: handlers still queued here own clients that
  // refer to shared.
  asio::io_context ioc;
  // The connects are started before any thread calls run(), which would return at once if it found
  // no work.
  for (size_t i = 0; i < connections; ++i)
    std::make_shared<Client>(ioc, shared)->Start(service.port());
  std::vector<std::thread> client_threads;
  for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { ioc.run(); });

  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (shared.subscribed < connections && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (shared.subscribed < connections) {
    std::fprintf(stderr, "only %zu of %zu subscribed\n", shared.subscribed.load(), connections);
    return 1;
  }
  auto& sink = hub.SinkFor("BTC");
  for (size_t h = 1; h <= events; ++h) {
    // Stored before the sink is called, because a client may read the event before BlockWritten
    // returns and needs the stamp by then.
    shared.sent_ns[h].store(NowNs(), std::memory_order_release);
    sink.BlockWritten({h, std::string(64, 'a'), {}});
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  const auto end_deadline = Clock::now() + std::chrono::seconds(60);
  while (shared.done < connections && Clock::now() < end_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before the shutdown below, so connections closed by it don't alter the results.
  const size_t complete = shared.done;
  const auto figures = hub.Figures();
  service.Stop();
  ioc.stop();
  // After the joins no client can touch latencies_ms, so it is read below without the mutex.
  for (auto& t : client_threads) t.join();

  std::vector<double>& v = shared.latencies_ms;
  const double median = Percentile(v, 0.5), p99 = Percentile(v, 0.99),
               worst = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  std::printf(
      "{\"connections\":%zu,\"events\":%zu,\"complete_connections\":%zu,\"samples\":%zu,"
      "\"median_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,\"slow_closed\":%llu}\n",
      connections, events, complete, v.size(), median, p99, worst,
      static_cast<unsigned long long>(figures.slow_closed));
  // The exit status is 0 only when every client received every event, so a script can reject a
  // partial run.
  return complete == connections ? 0 : 1;
}
