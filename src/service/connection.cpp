#include "service/connection.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/urlpath.h"

namespace txg::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long a connection closed with unread input keeps draining it, so that
// the close does not reset the reply away before the client reads it.
constexpr std::chrono::seconds kLinger{3};
// Unparsed input a connection may hold: a whole head, or a piece of body or
// chunk framing. Chunk-size lines and trailers count against no other limit.
constexpr size_t kMaxBufferedBytes = kMaxHeaderBytes + (size_t{64} << 10);
constexpr size_t kReadChunk = size_t{64} << 10;
constexpr std::string_view kBodyTooLarge = "http: request body too large";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace

// One client connection, served on its own strand, one request at a time.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, RequestHandler& handler, Connections& registry,
             const ConnectionSettings& settings)
      : handler_(handler),
        registry_(registry),
        settings_(settings),
        stream_(std::move(socket)),
        buffer_(kMaxBufferedBytes) {
    registry_.Opened();
  }
  ~Connection() {
    (void)registry_.LeaveIdle(idle_);
    registry_.Closed();
  }

  void Begin() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
  }
  // Closes the socket on the connection's own strand; what it waits for ends.
  void CloseSoon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  enum class Until { kHeader, kMessage };

  void ReadRequest() {
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    parser_->header_limit(kMaxHeaderBytes);
    head_bytes_ = 0;
    if (buffer_.size() == 0) return WaitForRequest();
    started_ = std::chrono::steady_clock::now();  // pipelined: it is here already
    stream_.expires_after(settings_.read_timeout);
    Read(Until::kHeader);
  }

  // No byte of a request yet: the connection is idle, and may be closed to
  // make room for another until its first byte comes.
  void WaitForRequest() {
    if (!registry_.EnterIdle(weak_from_this(), idle_)) return Close();
    stream_.expires_after(first_request_ ? settings_.first_byte_timeout : settings_.read_timeout);
    first_request_ = false;
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              // Closed to make room, or gone (end of stream, time-out, reset)
                              // before anything of a request came.
                              if (!self->registry_.LeaveIdle(self->idle_) || ec)
                                return self->Close();
                              self->started_ = std::chrono::steady_clock::now();
                              self->stream_.expires_after(self->settings_.read_timeout);
                              self->Read(Until::kHeader);
                            });
  }

  // Parses what is buffered and reads more until the head (or the whole
  // message) is in, then goes on in OnHeader (or OnBody).
  void Read(Until until) {
    until_ = until;
    ParseOrRead();
  }

  void ParseOrRead() {
    for (;;) {
      if (until_ == Until::kHeader ? parser_->is_header_done() : parser_->is_done())
        return OnRead({});
      if (buffer_.size() > 0) {
        beast::error_code ec;
        size_t used = 0;
        try {
          used = parser_->put(buffer_.data(), ec);
        } catch (const std::length_error&) {
          // A field name or value longer than a field holds (kMaxFieldBytes).
          ec = http::error::header_limit;
        }
        buffer_.consume(used);
        if (until_ == Until::kHeader) {
          // The parser's own limit applies to each piece it is given; the
          // head as a whole is counted here.
          head_bytes_ += used;
          const size_t pending = ec == http::error::need_more ? buffer_.size() : 0;
          if (head_bytes_ + pending > kMaxHeaderBytes) ec = http::error::header_limit;
        }
        if (!ec) continue;
        if (ec != http::error::need_more) return OnRead(ec);
      }
      const size_t size = beast::read_size(buffer_, kReadChunk);
      if (size == 0) return OnRead(http::error::buffer_overflow);
      stream_.async_read_some(
          buffer_.prepare(size),
          [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnSome(ec, n); });
      return;
    }
  }

  void OnSome(beast::error_code ec, size_t n) {
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      if (!parser_->got_some()) return OnRead(http::error::end_of_stream);
      ec = {};
      parser_->put_eof(ec);
      return OnRead(ec);
    }
    if (ec) return OnRead(ec);
    ParseOrRead();
  }

  void OnRead(beast::error_code ec) {
    if (until_ == Until::kHeader) return OnHeader(ec);
    OnBody(ec);
  }

  void OnHeader(beast::error_code ec) {
    const bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) {
      OnReadError(ec);
      return;
    }
    const auto& req = parser_->get();
    version_ = req.version();
    head_ = req.method() == http::verb::head;
    get_ = req.method() == http::verb::get;
    keep_alive_ = req.keep_alive();
    close_after_ = false;
    body_error_.reset();

    auto target = ParseTarget(req.target());
    if (!target) {
      WriteRaw(kBadRequest);
      return;
    }
    target_ = std::move(*target);
    // "OPTIONS *" asks about the server, not a path: there is nothing to
    // redirect it to, and like any other request it is answered by the
    // handler's checks (the signature first).
    const bool server_wide = req.method() == http::verb::options && target_.path == "*";
    clean_path_ = server_wide ? target_.path : CleanPath(target_.path);
    redirect_ = clean_path_ != target_.path;

    if (too_large) {
      close_after_ = true;
      body_error_ = std::string(kBodyTooLarge);
      Route();
      return;
    }
    if (parser_->is_done()) {
      Route();
      return;
    }
    const bool expect_continue =
        version_ >= 11 && beast::iequals(req[http::field::expect], "100-continue");
    if (redirect_ && expect_continue) {
      // The client waits for our go-ahead before sending the body; without
      // it the body is never read, so the connection cannot be reused.
      close_after_ = true;
      Route();
      return;
    }
    if (expect_continue) {
      continue_.emplace(http::status::continue_, 11);
      stream_.expires_after(settings_.write_timeout);
      http::async_write(stream_, *continue_,
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(settings_.read_timeout);
    Read(Until::kMessage);
  }

  // A body that cannot be read is answered with code 7 unless the socket is
  // already gone: a timed-out stream has been closed under us.
  void OnBody(beast::error_code ec) {
    if (ec == beast::error::timeout) return Close();
    if (ec) {
      close_after_ = true;
      body_error_ = BodyErrorText(ec);
    }
    Route();
  }

  static std::string BodyErrorText(beast::error_code ec) {
    if (ec == http::error::body_limit) return std::string(kBodyTooLarge);
    if (ec == http::error::partial_message) return "unexpected EOF";
    return ec.message();
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      WriteRaw(kHeadTooLarge);
      return;
    }
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      WriteRaw(kBadRequest);
      return;
    }
    Close();
  }

  // Non-canonical paths are redirected before any handling.
  void Route() {
    stream_.expires_never();
    if (redirect_) {
      std::string location = RedirectLocation(clean_path_, target_.query);
      std::string body;
      std::string_view type;
      if (get_ || head_) type = "text/html; charset=utf-8";
      if (get_) body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      Send(http::status::moved_permanently, std::move(body), type, location);
      return;
    }
    Request request{target_.path, {}, std::move(body_error_), started_};
    body_error_.reset();
    if (!request.body_error) request.body = std::move(parser_->get().body());
    handler_.Handle(std::move(request), stream_.get_executor(),
                    [self = shared_from_this()](Reply reply) {
                      self->Send(static_cast<http::status>(reply.status), std::move(reply.body));
                    });
  }

  // Replies carry Date and Content-Length, and a content type only with a
  // body; the handler adds nothing else.
  void Send(http::status status, std::string body, std::string_view content_type = kPlainText,
            std::string_view location = {}) {
    res_.emplace();
    res_->version(version_ == 10 ? 10 : 11);
    res_->result(status);
    if (!location.empty()) res_->set(http::field::location, location);
    if (!content_type.empty() && (!body.empty() || content_type != kPlainText))
      res_->set(http::field::content_type, content_type);
    res_->set(http::field::date, HttpDate());
    res_->body() = std::move(body);
    res_->prepare_payload();
    res_->keep_alive(keep_alive_ && !close_after_);
    serializer_.emplace(*res_);
    stream_.expires_after(settings_.write_timeout);
    auto done = beast::bind_front_handler(&Connection::OnWrite, shared_from_this());
    if (head_)
      http::async_write_header(stream_, *serializer_, std::move(done));
    else
      http::async_write(stream_, *serializer_, std::move(done));
  }

  void OnWrite(beast::error_code ec, size_t) {
    if (ec) return Close();
    if (close_after_) return Linger();
    if (!res_->keep_alive()) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return Close();
    }
    ReadRequest();
  }

  void WriteRaw(std::string_view text) {
    stream_.expires_after(settings_.write_timeout);
    asio::async_write(stream_, asio::buffer(text),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->Linger();
                      });
  }

  // Stops sending, drains what the client still sends for a moment, then
  // closes.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    Drain();
  }

  void Drain() {
    drain_.resize(64 * 1024);
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  RequestHandler& handler_;
  Connections& registry_;
  const ConnectionSettings& settings_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string drain_;
  Connections::IdleMark idle_;
  bool first_request_ = true;
  size_t head_bytes_ = 0;  // of the request being read
  Until until_ = Until::kHeader;

  // The request being served.
  std::chrono::steady_clock::time_point started_;
  unsigned version_ = 11;
  bool head_ = false;
  bool get_ = false;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool redirect_ = false;
  std::optional<std::string> body_error_;
  RequestTarget target_;
  std::string clean_path_;

  friend class Connections;
};

Connections::Connections(size_t limit, RequestObserver* observer, std::function<void()> on_room)
    : limit_(limit), observer_(observer), on_room_(std::move(on_room)) {}

size_t Connections::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

bool Connections::HasIdle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !idle_.empty();
}

void Connections::Opened() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++open_;
  }
  if (observer_ != nullptr) observer_->ConnectionOpened();
}

void Connections::Closed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (--open_ == 0) none_cv_.notify_all();
  }
  if (observer_ != nullptr) observer_->ConnectionClosed();
  on_room_();
}

bool Connections::EnterIdle(std::weak_ptr<Connection> connection, IdleMark& mark) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (draining_) return false;
    mark.pos = idle_.insert(idle_.end(), std::move(connection));
    mark.listed = true;
  }
  on_room_();
  return true;
}

bool Connections::LeaveIdle(IdleMark& mark) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!mark.listed) return false;
  idle_.erase(mark.pos);
  mark.listed = false;
  return true;
}

// Takes live connections off the idle list, up to `count`; one going away
// stays listed until it unlists itself.
std::vector<std::shared_ptr<Connection>> Connections::TakeIdle(size_t count) {
  std::vector<std::shared_ptr<Connection>> taken;
  for (auto it = idle_.begin(); it != idle_.end() && taken.size() < count;) {
    auto connection = it->lock();
    if (!connection) {
      ++it;
      continue;
    }
    connection->idle_.listed = false;
    it = idle_.erase(it);
    taken.push_back(std::move(connection));
  }
  return taken;
}

bool Connections::EvictOldestIdle() {
  std::vector<std::shared_ptr<Connection>> oldest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    oldest = TakeIdle(1);
  }
  for (auto& connection : oldest) connection->CloseSoon();
  return !oldest.empty();
}

void Connections::Drain() {
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    draining_ = true;
    idle = TakeIdle(idle_.size());
  }
  for (auto& connection : idle) connection->CloseSoon();
}

bool Connections::WaitUntilNone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return none_cv_.wait_until(lock, deadline, [this] { return open_ == 0; });
}

void ServeConnection(tcp::socket socket, RequestHandler& handler, Connections& registry,
                     const ConnectionSettings& settings) {
  std::make_shared<Connection>(std::move(socket), handler, registry, settings)->Begin();
}

}  // namespace txg::service
