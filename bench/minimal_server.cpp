// bench_minimal_server: the reference HTTP server of the query benchmark. It
// reads each request whole and answers every one with the same fixed body,
// so its rate is what the machine's HTTP path allows for a reply of that size.
//
//   bench_minimal_server <port> <threads> <reply bytes>
//
// Threads as the service's: one single-threaded io_context per thread, the
// connections dealt out over them in turn by the listener's own context.
// Keep-alive connections; the reply carries the same headers as the
// service's (Content-Type, Date, Content-Length). Listens on 127.0.0.1 until
// killed.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Reply {
  std::string body;
  std::string date = "Mon, 01 Jan 2024 00:00:00 GMT";  // same length as a real one
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Reply& reply) : stream_(std::move(socket)), reply_(reply) {}

  void Start() { Read(); }

 private:
  void Read() {
    req_ = {};
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Write();
    });
  }

  void Write() {
    res_ = {};
    res_.version(req_.version());
    res_.result(http::status::ok);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.set(http::field::date, reply_.date);
    res_.keep_alive(req_.keep_alive());
    res_.body() = reply_.body;
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return self->Close();
      self->Read();
    });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  const Reply& reply_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

struct Listener {
  tcp::acceptor acceptor;
  const Reply& reply;
  std::vector<std::unique_ptr<asio::io_context>>& contexts;
  size_t next = 0;

  void Accept() {
    asio::io_context& target = *contexts[next++ % contexts.size()];
    acceptor.async_accept(asio::make_strand(target), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        std::make_shared<Session>(std::move(socket), reply)->Start();
      }
      Accept();
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_minimal_server <port> <threads> <reply bytes>\n");
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  int threads = std::max(1, std::atoi(argv[2]));
  Reply reply;
  reply.body.assign(std::strtoull(argv[3], nullptr, 10), 'x');

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (int i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*contexts.back()));
  }
  asio::io_context io(1);
  Listener listener{tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)), reply, contexts};
  listener.Accept();
  std::vector<std::thread> pool;
  for (auto& c : contexts) pool.emplace_back([ctx = c.get()] { ctx->run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
