#include "admin/listener.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <list>
#include <memory>
#include <optional>
#include <thread>

namespace txg::admin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::chrono::milliseconds kAcceptRetry{100};

Status AddressError(std::string_view addr, std::string_view why) {
  return Status::Error("admin listener: address " + std::string(addr) + ": " + std::string(why));
}

Result<tcp::endpoint> ResolveBindAddr(std::string_view addr, asio::io_context& ioc) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return AddressError(addr, "missing port");
  std::string_view host = addr.substr(0, colon);
  const std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Every interface is a choice to be written out (0.0.0.0), never a default.
  if (host.empty()) return AddressError(addr, "missing host (name one, such as 127.0.0.1)");
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port_text)) > 65535) {
    return AddressError(addr, "invalid port");
  }
  const auto port = static_cast<uint16_t>(std::stoul(std::string(port_text)));
  beast::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) return tcp::endpoint(ip, port);
  tcp::resolver resolver(ioc);
  const auto results =
      resolver.resolve(std::string(host), std::string(port_text), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return AddressError(
        addr, "lookup " + std::string(host) + ": " + (ec ? ec.message() : "no such host"));
  }
  return results.begin()->endpoint();
}

}  // namespace

namespace {
class Session;
}  // namespace

struct Listener::Impl {
  Impl(Handler h, ListenerLimits l) : handler(std::move(h)), limits(l) {}

  void Accept();
  // Closes the connection idle longest; false when none is idle.
  bool EvictOldestIdle();

  const Handler handler;
  const ListenerLimits limits;
  // On the listener's thread only.
  size_t connections = 0;
  std::list<std::weak_ptr<Session>> idle;  // idle longest first
  // The sessions live in the context's handlers: destroying it ends them,
  // before the fields above that they use.
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::thread thread;
  uint16_t port = 0;
  bool started = false;
  bool stopped = false;
};

namespace {

// One connection: requests read and answered one at a time, kept alive when
// the client asks for it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Listener::Impl& listener, tcp::socket socket)
      : listener_(listener), stream_(std::move(socket)), buffer_(listener.limits.max_header_bytes) {
    ++listener_.connections;
  }
  ~Session() {
    LeaveIdle();
    --listener_.connections;
  }

  void Read() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(listener_.limits.max_header_bytes));
    if (buffer_.size() > 0) return ReadRest();  // pipelined: it is here already
    // No byte of a request yet: idle, and closed to make room for another
    // connection until its first byte comes.
    idle_ = listener_.idle.insert(listener_.idle.end(), weak_from_this());
    listed_ = true;
    stream_.expires_after(first_request_ ? listener_.limits.first_byte_timeout
                                         : listener_.limits.timeout);
    first_request_ = false;
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              const bool evicted = !self->listed_;
                              self->LeaveIdle();
                              if (ec || evicted) return self->Close();
                              self->ReadRest();
                            });
  }

  // Closes the connection while it waits for a request; it leaves the idle
  // list at once.
  void Evict() {
    LeaveIdle();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  static constexpr size_t kFirstRead = 512;

  void ReadRest() {
    stream_.expires_after(listener_.limits.timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void LeaveIdle() {
    if (!listed_) return;
    listener_.idle.erase(idle_);
    listed_ = false;
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      Send(Reply{431, std::string(kPlainText), "request header fields too large\n"}, 11, false);
      return;
    }
    if (ec == http::error::unexpected_body) {
      Send(Reply{400, std::string(kPlainText), "a request has no body here\n"}, 11, false);
      return;
    }
    const bool malformed = ec && ec != http::error::end_of_stream &&
                           ec != http::error::partial_message &&
                           ec.category() == beast::error_code(http::error::bad_target).category();
    if (malformed) {
      Send(Reply{400, std::string(kPlainText), "bad request\n"}, 11, false);
      return;
    }
    if (ec) {  // closed, timed out or reset
      Close();
      return;
    }
    const auto& req = parser_->get();
    if (req.method() != http::verb::get) {
      Send(Reply{405, std::string(kPlainText), "method not allowed\n"}, req.version(),
           req.keep_alive(), true);
      return;
    }
    std::string_view path(req.target().data(), req.target().size());
    path = path.substr(0, path.find('?'));
    Reply reply;
    try {
      reply = listener_.handler(path);
    } catch (const std::exception&) {
      reply = Reply{500, std::string(kPlainText), "internal error\n"};
    }
    Send(std::move(reply), req.version(), req.keep_alive());
  }

  void Send(Reply reply, unsigned version, bool keep_alive, bool allow_get = false) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version);
    res->set(http::field::content_type, reply.content_type);
    res->set(http::field::cache_control, "no-store");
    if (allow_get) res->set(http::field::allow, "GET");
    res->body() = std::move(reply.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    stream_.expires_after(listener_.limits.timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !res->keep_alive()) {
                          self->Close();
                          return;
                        }
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  Listener::Impl& listener_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::list<std::weak_ptr<Session>>::iterator idle_;
  bool listed_ = false;
  bool first_request_ = true;
};

}  // namespace

void Listener::Impl::Accept() {
  acceptor->async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like passes: try again shortly.
      accept_retry.emplace(ioc, kAcceptRetry);
      accept_retry->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    if (connections < limits.max_connections || EvictOldestIdle()) {
      std::make_shared<Session>(*this, std::move(socket))->Read();
    }  // else the socket closes here
    Accept();
  });
}

bool Listener::Impl::EvictOldestIdle() {
  for (const std::weak_ptr<Session>& entry : idle) {
    if (std::shared_ptr<Session> oldest = entry.lock()) {
      oldest->Evict();  // unlists it, so `entry` is not used again
      return true;
    }
  }
  return false;
}

Listener::Listener(Handler handler, ListenerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

Listener::~Listener() {
  Stop();
}

Status Listener::Start(std::string_view bind_addr) {
  if (impl_->started) return Status::Error("admin listener: already started");
  auto endpoint = ResolveBindAddr(bind_addr, impl_->ioc);
  if (!endpoint.ok()) return endpoint.status();
  const std::string where = "admin listener " + std::string(bind_addr) + ": ";
  tcp::acceptor a(impl_->ioc);
  beast::error_code ec;
  if (a.open(endpoint->protocol(), ec); ec) return Status::Error(where + "socket: " + ec.message());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(*endpoint, ec); ec) return Status::Error(where + "bind: " + ec.message());
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Status::Error(where + "listen: " + ec.message());
  }
  impl_->port = a.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(a));
  impl_->started = true;
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
  return Status::Ok();
}

uint16_t Listener::port() const {
  return impl_->port;
}

void Listener::Stop() {
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  beast::error_code ignored;
  impl_->acceptor->close(ignored);
}

}  // namespace txg::admin
