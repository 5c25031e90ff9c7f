// The HTTP server of the benchmark programs, threaded as the service's: one
// single-threaded io_context per thread, the connections dealt out over them
// in turn by the listener's own context. Keep-alive sessions read each
// request whole and answer it through a callback. Listens on 127.0.0.1 until
// SIGINT or SIGTERM.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace txg::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// Fills the response (status, headers, body); version, keep-alive and the
// payload length are set around it. Called on the connection's thread.
using Respond = std::function<void(const Request&, Response&)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Respond& respond)
      : stream_(std::move(socket)), respond_(respond) {}

  void Start() { Read(); }

 private:
  void Read() {
    req_ = {};
    http::async_read(stream_, buffer_, req_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->Write();
                     });
  }

  void Write() {
    res_ = {};
    res_.version(req_.version());
    res_.keep_alive(req_.keep_alive());
    respond_(req_, res_);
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
  const Respond& respond_;
  beast::flat_buffer buffer_;
  Request req_;
  Response res_;
};

class Server {
 public:
  // Port 0 takes any free port.
  Server(unsigned short port, int threads, Respond respond)
      : respond_(std::move(respond)),
        io_(1),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
        signals_(io_, SIGINT, SIGTERM) {
    for (int i = 0; i < std::max(1, threads); ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // Serves until a signal; the threads are joined before it returns.
  void Run() {
    Accept();
    signals_.async_wait([this](beast::error_code, int) {
      beast::error_code ec;
      acceptor_.close(ec);
      for (auto& c : contexts_) c->stop();
    });
    std::vector<std::thread> pool;
    for (auto& c : contexts_) pool.emplace_back([ctx = c.get()] { ctx->run(); });
    io_.run();
    for (auto& t : pool) t.join();
  }

 private:
  void Accept() {
    asio::io_context& target = *contexts_[next_++ % contexts_.size()];
    acceptor_.async_accept(asio::make_strand(target),
                           [this](beast::error_code ec, tcp::socket socket) {
                             if (ec == asio::error::operation_aborted) return;
                             if (!ec) {
                               socket.set_option(tcp::no_delay(true));
                               std::make_shared<Session>(std::move(socket), respond_)->Start();
                             }
                             Accept();
                           });
  }

  Respond respond_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  size_t next_ = 0;
};

}  // namespace txg::bench
