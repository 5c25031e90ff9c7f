#include "service/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/text.h"
#include "driver/driver.h"
#include "json/json.h"
#include "log/log.h"
#include "service/errors.h"
#include "service/signature.h"
#include "service/urlpath.h"

namespace txg::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kReadTimeout{60};
constexpr std::chrono::seconds kWriteTimeout{60};
constexpr std::chrono::seconds kReplyWait{20};
// How long a connection closed with unread input keeps draining it, so that
// the close does not reset the reply away before the client reads it.
constexpr std::chrono::seconds kLinger{3};
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
// Unparsed input a connection may hold: a whole head, or a piece of body or
// chunk framing. Chunk-size lines and trailers count against no other limit.
constexpr size_t kMaxBufferedBytes = kMaxHeaderBytes + (size_t{64} << 10);
// Descriptors left to the indexes' table files and the node connections.
constexpr size_t kReservedDescriptors = 4096;
constexpr std::string_view kBodyTooLarge = "http: request body too large";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

size_t ConnectionLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  const auto descriptors = static_cast<size_t>(limit.rlim_cur);
  return descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                : std::max<size_t>(descriptors / 2, 16);
}

// Runs a context's handlers until it stops. A handler that throws (Beast
// refuses a header field of 64 KiB or more so) ends only its connection,
// whose state goes with the handler.
void RunContext(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: connection dropped: %s\n", e.what());
    }
  }
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

using text::LowerFirst;

// Splits a listen address the way Go's net package does.
Status SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) {
    return Status::Error("listen tcp: address " + std::string(addr) + ": " + std::string(why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = std::string(addr.substr(1, end - 1));
  } else {
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  port = std::string(addr.substr(colon + 1));
  return Status::Ok();
}

}  // namespace

struct Service::Impl {
  Impl(std::string key, unsigned threads, size_t capacity, size_t connection_limit)
      : signature_key(std::move(key)),
        thread_count(threads == 0 ? 1 : threads),
        max_connections(connection_limit == 0 ? ConnectionLimit() : connection_limit),
        queues(thread_count, capacity, DispatchToWorkers()) {
    for (const auto& route : driver::Handler()) paths.insert(route.first);
    for (unsigned i = 0; i < thread_count; ++i) connection_iocs.push_back(std::make_unique<asio::io_context>(1));
  }

  void Track(const std::shared_ptr<ReplySlot>& slot) {
    std::lock_guard<std::mutex> lock(slots_mu);
    outstanding.insert(slot);
  }
  void Untrack(const std::shared_ptr<ReplySlot>& slot) {
    std::lock_guard<std::mutex> lock(slots_mu);
    outstanding.erase(slot);
  }

  Status Listen(std::string_view bind_addr);
  void Accept();
  // Accepts the next connection unless the limit is reached; then the
  // connection that brings the count below it resumes accepting.
  void MaybeAccept();
  void ConnectionClosed();

  const std::string signature_key;
  const unsigned thread_count;
  const size_t max_connections;
  std::atomic<size_t> connections{0};
  std::atomic<bool> accept_paused{false};
  std::set<std::string, std::less<>> paths;  // `handler`: the accepted paths
  TaskQueues queues;

  std::mutex slots_mu;
  std::unordered_set<std::shared_ptr<ReplySlot>> outstanding;  // replies still awaited

  // Declared after the queues and slots: destroying the contexts destroys
  // the connections they still hold, which must go before what they refer to.
  // The connections, spread over one single-threaded context per I/O thread:
  // a reply posted to a connection wakes that connection's thread alone,
  // instead of every thread contending for one shared context.
  std::vector<std::unique_ptr<asio::io_context>> connection_iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> connection_work;
  size_t next_ioc = 0;  // used on the listener's thread only
  // The listener. Destroyed before the connections' contexts: a pending
  // accept holds a socket of one of them.
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::vector<std::thread> io_threads;
  uint16_t bound_port = 0;
  bool started = false;
  bool stopped = false;
};

namespace {

// One client connection, served on its own strand, one request at a time.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Service::Impl& service, tcp::socket socket)
      : service_(service), stream_(std::move(socket)), buffer_(kMaxBufferedBytes), wait_timer_(stream_.get_executor()) {
    ++service_.connections;
  }
  ~Connection() { service_.ConnectionClosed(); }

  void Begin() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    parser_->header_limit(kMaxHeaderBytes);
    stream_.expires_after(kReadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Connection::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, size_t) {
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
      WriteRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Connection: close\r\n\r\n400 Bad Request");
      return;
    }
    target_ = std::move(*target);
    if (req.method() == http::verb::options && target_.path == "*") {
      close_after_ = too_large || !parser_->is_done();
      Send(http::status::ok, "");
      return;
    }
    clean_path_ = CleanPath(target_.path);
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
    const bool expect_continue = version_ >= 11 && beast::iequals(req[http::field::expect], "100-continue");
    if (redirect_ && expect_continue) {
      // The client waits for our go-ahead before sending the body; without
      // it the body is never read, so the connection cannot be reused.
      close_after_ = true;
      Route();
      return;
    }
    if (expect_continue) {
      continue_.emplace(http::status::continue_, 11);
      stream_.expires_after(kWriteTimeout);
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
    stream_.expires_after(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Connection::OnBody, shared_from_this()));
  }

  // A body that cannot be read is answered with code 7 unless the socket is
  // already gone: a timed-out stream has been closed under us.
  void OnBody(beast::error_code ec, size_t) {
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
      WriteRaw("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Connection: close\r\n\r\n431 Request Header Fields Too Large");
      return;
    }
    if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      WriteRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Connection: close\r\n\r\n400 Bad Request");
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
    CommonHandler();
  }

  // `commonHandler`: every way out without a reply written ends in Fail.
  void CommonHandler() {
    const std::string& path = target_.path;
    if (body_error_) {
      MLOG_ERROR("err:{}", *body_error_);
      Fail(7, http::status::ok);
      return;
    }
    std::string body = std::move(parser_->get().body());
    MLOG_DEBUG("read body:{}", body);
    auto doc = json::ParseFirst(body);
    if (!doc.ok()) {
      MLOG_ERROR("err:{}", doc.error());
      Fail(4, http::status::ok);
      return;
    }
    std::string timestamp = doc->StringMember("timestamp");
    std::string signature = doc->StringMember("signature");
    if (!CheckSignature(path, timestamp, signature, service_.signature_key)) {
      MLOG_ERROR("check signature err");
      Fail(3, http::status::ok);
      return;
    }
    if (service_.paths.find(path) == service_.paths.end()) {
      MLOG_ERROR("no path,invalid path:{}", path);
      Fail(3, http::status::not_found);
      return;
    }
    MLOG_DEBUG("path:{}", path);
    CommonFunc(std::make_shared<const json::Value>(std::move(doc).value()));
  }

  void Fail(int code, http::status status) {
    // Logged before the write starts, so a client that has its reply also
    // finds the line in the log.
    std::string reply = ServiceErrorReply(code);
    MLOG_ERROR("send resp:{}", reply);
    Send(status, std::move(reply));
  }

  // `commonFunc`: answers at once what needs no wait, else queues the
  // request and waits for its reply, at most 20 seconds from the moment it
  // is on a queue.
  void CommonFunc(std::shared_ptr<const json::Value> doc) {
    auto task = std::make_shared<Task>(Task{doc->StringMember("cointype"), target_.path, nullptr, std::move(doc)});
    if (auto answer = ProcessWithoutWaiting(*task)) {
      MLOG_DEBUG("resp write:{}", *answer);
      Send(http::status::ok, std::move(*answer));
      return;
    }
    const uint64_t seq = ++seq_;
    auto self = shared_from_this();
    auto exec = stream_.get_executor();
    waiting_ = true;
    slot_ = std::make_shared<ReplySlot>([self, exec, seq](std::string data) {
      asio::post(exec, [self, seq, data = std::move(data)]() mutable { self->OnReply(seq, std::move(data)); });
    });
    service_.Track(slot_);
    task->resp = slot_;
    service_.queues.Push(ChooseQueue(service_.queues.count()), std::move(task), [self, exec, seq] {
      asio::dispatch(exec, [self, seq] { self->StartWait(seq); });
    });
  }

  void StartWait(uint64_t seq) {
    if (seq != seq_ || !waiting_) return;
    wait_timer_.expires_after(kReplyWait);
    wait_timer_.async_wait([self = shared_from_this(), seq](beast::error_code ec) {
      if (!ec) self->OnWaitExpired(seq);
    });
  }

  void OnWaitExpired(uint64_t seq) {
    if (seq != seq_ || !waiting_) return;
    if (!slot_->Abandon()) return;  // the reply is already on its way here
    waiting_ = false;
    service_.Untrack(slot_);
    slot_.reset();
    MLOG_ERROR("deal request timeout");
    Fail(1, http::status::ok);
  }

  void OnReply(uint64_t seq, std::string data) {
    if (seq != seq_ || !waiting_) return;
    waiting_ = false;
    wait_timer_.cancel();
    // Waits until the worker's hand-over has let go of this connection, so
    // that it is never last to hold it after the service has gone.
    (void)slot_->Abandon();
    service_.Untrack(slot_);
    slot_.reset();
    MLOG_DEBUG("resp write:{}", data);
    Send(http::status::ok, std::move(data));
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
    stream_.expires_after(kWriteTimeout);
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
    ReadHeader();
  }

  void WriteRaw(std::string text) {
    raw_ = std::move(text);
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(raw_), [self = shared_from_this()](beast::error_code ec, size_t) {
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
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  Service::Impl& service_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer wait_timer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string raw_;
  std::string drain_;

  // The request being served.
  unsigned version_ = 11;
  bool head_ = false;
  bool get_ = false;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool redirect_ = false;
  std::optional<std::string> body_error_;
  RequestTarget target_;
  std::string clean_path_;

  // The reply wait of the current request; `seq_` tells stale callbacks of
  // an earlier request on this connection apart.
  uint64_t seq_ = 0;
  bool waiting_ = false;
  std::shared_ptr<ReplySlot> slot_;
};

}  // namespace

Status Service::Impl::Listen(std::string_view bind_addr) {
  std::string addr = bind_addr.empty() ? std::string(":80") : std::string(bind_addr);
  std::string host, port_text;
  if (Status s = SplitHostPort(addr, host, port_text); !s.ok()) return s;

  uint16_t port = 0;
  if (!port_text.empty()) {
    bool numeric = port_text.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
      unsigned long v = port_text.size() > 5 ? 70000 : std::stoul(port_text);
      if (v > 65535) return Status::Error("listen tcp: address " + addr + ": invalid port");
      port = static_cast<uint16_t>(v);
    } else {
      beast::error_code ec;
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(tcp::v4(), "", port_text, tcp::resolver::passive, ec);
      if (ec || results.empty()) return Status::Error("listen tcp: lookup tcp/" + port_text + ": unknown port");
      port = results.begin()->endpoint().port();
    }
  }

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), port);  // dual-stack when the system has IPv6
    candidates.emplace_back(tcp::v4(), port);
  } else {
    beast::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, port);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
      if (ec || results.empty())
        return Status::Error("listen tcp: lookup " + host + ": " + (ec ? ec.message() : std::string("no such host")));
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) candidates.emplace_back(r.endpoint().address(), port);
      for (const auto& r : results)
        if (r.endpoint().address().is_v6()) candidates.emplace_back(r.endpoint().address(), port);
    }
  }

  beast::error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    tcp::acceptor a(ioc);
    ec = {};
    a.open(ep.protocol(), ec);
    if (ec) {
      if (host.empty() && ep.address().is_v6()) continue;  // no IPv6: take the IPv4 any-address
      return Status::Error("listen tcp " + addr + ": socket: " + LowerFirst(ec.message()));
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    ec = {};
    a.bind(ep, ec);
    if (ec) {
      if (i + 1 < candidates.size() && !host.empty()) continue;
      return Status::Error("listen tcp " + addr + ": bind: " + LowerFirst(ec.message()));
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Status::Error("listen tcp " + addr + ": listen: " + LowerFirst(ec.message()));
    bound_port = a.local_endpoint(ec).port();
    acceptor.emplace(std::move(a));
    return Status::Ok();
  }
  return Status::Error("listen tcp " + addr + ": bind: " + LowerFirst(ec ? ec.message() : "no address"));
}

void Service::Impl::Accept() {
  asio::io_context& target = *connection_iocs[next_ioc++ % connection_iocs.size()];
  acceptor->async_accept(asio::make_strand(target), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Running out of descriptors and the like passes: try again shortly.
      accept_retry.emplace(ioc, std::chrono::milliseconds(10));
      accept_retry->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    // A reply goes out when written, not once the client has acknowledged
    // the one before it (pipelined requests would wait for delayed ACKs).
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(*this, std::move(socket))->Begin();
    MaybeAccept();
  });
}

void Service::Impl::MaybeAccept() {
  if (connections.load() >= max_connections) {
    accept_paused.store(true);
    // A connection that closed before the flag was set did not see it.
    if (connections.load() >= max_connections || !accept_paused.exchange(false)) return;
  }
  Accept();
}

void Service::Impl::ConnectionClosed() {
  if (connections.fetch_sub(1) - 1 < max_connections && accept_paused.exchange(false)) {
    asio::post(ioc, [this] { MaybeAccept(); });
  }
}

Service::Service(std::string signature_key, unsigned threads, size_t queue_capacity, size_t max_connections)
    : impl_(std::make_unique<Impl>(std::move(signature_key), threads, queue_capacity, max_connections)) {}

Service::~Service() { Stop(); }

Status Service::Start(std::string_view bind_addr) {
  if (impl_->started) return Status::Error("service already started");
  impl_->started = true;
  if (Status s = impl_->Listen(bind_addr); !s.ok()) return s;
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->Accept();
  impl_->io_threads.emplace_back([this] { RunContext(impl_->ioc); });
  for (auto& c : impl_->connection_iocs) {
    impl_->connection_work.push_back(asio::make_work_guard(*c));
    impl_->io_threads.emplace_back([ctx = c.get()] { RunContext(*ctx); });
  }
  return Status::Ok();
}

// Stand-in until the connections report to the observer.
void Service::SetObserver(RequestObserver* observer) { (void)observer; }

uint16_t Service::port() const { return impl_->bound_port; }

void Service::Wait() {
  for (auto& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
}

void Service::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  for (auto& c : impl_->connection_iocs) c->stop();
  Wait();
  impl_->io_threads.clear();
  // No handler runs any more: a connection closed from now on must not
  // resume accepting on the stopped listener.
  impl_->accept_paused.store(false);
  if (impl_->acceptor) {
    beast::error_code ignored;
    impl_->acceptor->close(ignored);
  }
  impl_->queues.Close();
  // Workers still running keep their slots; abandoning them now drops their
  // hold on the connections, which go with the I/O context.
  std::unordered_set<std::shared_ptr<ReplySlot>> slots;
  {
    std::lock_guard<std::mutex> lock(impl_->slots_mu);
    slots.swap(impl_->outstanding);
  }
  for (const auto& slot : slots) slot->Abandon();
}

}  // namespace txg::service
