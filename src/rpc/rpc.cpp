#include "rpc/rpc.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "core/text.h"
#include "json/json.h"
#include "log/log.h"

namespace txg::rpc {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Error texts in the lower-case style of the node tooling ("connection
// refused", "no such host").
std::string ErrorText(const error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return "no such host";
  }
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec == http::error::body_limit) return "http: response body too large";
  std::string m = ec.message();
  // An acronym ("EOF") keeps its capital.
  return m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z' ? m : text::LowerFirst(std::move(m));
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string SocketPair(beast::tcp_stream& s) {
  error_code e1, e2;
  auto local = s.socket().local_endpoint(e1);
  auto remote = s.socket().remote_endpoint(e2);
  if (e1 || e2) return "tcp";
  return fmt::format("tcp {}->{}", EndpointText(local), EndpointText(remote));
}

void SetOption(beast::tcp_stream& s, int option) {
  int one = 1;
  ::setsockopt(s.socket().native_handle(), IPPROTO_TCP, option, &one, sizeof one);
}

// One TCP connection to the node; its stream runs on its own strand.
struct Conn {
  explicit Conn(asio::io_context& ioc, std::string k)
      : stream(asio::make_strand(ioc)), key(std::move(k)) {}
  beast::tcp_stream stream;
  std::string key;  // "host:port" it is connected to
};

// Everything one call needs, shared by the caller and its I/O.
struct Call {
  std::string host;
  int64_t port = 0;
  std::string url;  // without user information: it goes into error texts
  http::request<http::string_body> request;
  Clock::time_point deadline;
  std::chrono::milliseconds connect_timeout{};
  uint64_t body_limit = 0;
  // Set for good by Client::Cancel.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

// Lets the caller hold back the reading of a reply that has been asked for:
// the attempt sends its request, then waits for the grant. Touched only on
// the connection's strand.
struct ReadPermit {
  bool granted = false;
  asio::steady_timer* waiting = nullptr;  // the attempt's wait, while it waits
  Clock::time_point read_deadline;        // set by the grant
};

struct Outcome {
  enum class Stage { kSend, kBody, kDone };
  Stage stage = Stage::kSend;
  // The request cannot have been processed: a reused connection that was
  // already closed or went stale.
  bool retry = false;
  bool keep_alive = false;
  unsigned status = 0;
  std::string reason;
  std::string body;
  std::string error;
};

constexpr std::string_view kCanceled = "net/http: request canceled";

// One request on one connection: connects first unless the connection is a
// reused idle one. Never throws for network failures; they come back as texts.
asio::awaitable<Outcome> Attempt(std::shared_ptr<const Call> call, std::shared_ptr<Conn> conn,
                                 bool reused, std::shared_ptr<ReadPermit> permit) {
  Outcome out;
  beast::tcp_stream& s = conn->stream;
  if (!reused) {
    if (call->port < 0 || call->port > 65535) {
      out.error = fmt::format("dial tcp: address {}: invalid port", call->port);
      co_return out;
    }
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(call->host, std::to_string(call->port), kAwait);
    if (rec) {
      out.error = fmt::format("dial tcp: lookup {}: {}", call->host, ErrorText(rec));
      co_return out;
    }
    // Connecting opens a socket: one that Cancel has closed must stay closed.
    if (*call->cancelled) {
      out.error = kCanceled;
      co_return out;
    }
    s.expires_at(std::min(Clock::now() + call->connect_timeout, call->deadline));
    auto [cec, ep] = co_await s.async_connect(endpoints, kAwait);
    if (cec) {
      tcp::endpoint last;
      for (const auto& e : endpoints) last = e.endpoint();
      out.error = cec == beast::error::timeout
                      ? fmt::format("dial tcp {}: i/o timeout", EndpointText(last))
                      : fmt::format("dial tcp {}: connect: {}", EndpointText(last), ErrorText(cec));
      co_return out;
    }
    SetOption(s, TCP_NODELAY);
  }

  s.expires_at(call->deadline);
  auto [wec, written] = co_await http::async_write(s, call->request, kAwait);
  if (wec) {
    out.retry = reused && wec != beast::error::timeout;
    out.error = wec == beast::error::timeout
                    ? "net/http: request canceled (Client.Timeout exceeded while sending request)"
                    : fmt::format("write {}: write: {}", SocketPair(s), ErrorText(wec));
    co_return out;
  }

  if (permit) {
    if (!permit->granted) {
      asio::steady_timer wait(co_await asio::this_coro::executor, Clock::time_point::max());
      permit->waiting = &wait;
      co_await wait.async_wait(kAwait);
      permit->waiting = nullptr;
    }
    s.expires_at(permit->read_deadline);
  }

  // Reads take at most the buffer's free capacity: give them room for whole
  // socket-sized chunks.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  http::response_parser<http::string_body> parser;
  parser.body_limit(call->body_limit);
  bool received = false;
  // A failure once the head is complete (a body over the limit is refused as
  // soon as its length is known) belongs to the body.
  error_code body_error;
  while (!parser.is_header_done()) {
    SetOption(s, TCP_QUICKACK);
    auto [rec, n] = co_await http::async_read_some(s, buffer, parser, kAwait);
    if (n > 0 || buffer.size() > 0) received = true;
    if (!rec) continue;
    if (parser.is_header_done()) {
      body_error = rec;
      break;
    }
    if (rec == beast::error::timeout) {
      out.error = "net/http: request canceled (Client.Timeout exceeded while awaiting headers)";
    } else if (rec == http::error::end_of_stream || rec == asio::error::eof ||
               rec == http::error::partial_message) {
      out.error = ErrorText(rec);
    } else {
      out.error = fmt::format("read {}: read: {}", SocketPair(s), ErrorText(rec));
    }
    out.retry = reused && !received &&
                (rec == http::error::end_of_stream || rec == asio::error::eof ||
                 rec == asio::error::connection_reset || rec == asio::error::broken_pipe);
    co_return out;
  }

  out.stage = Outcome::Stage::kBody;
  out.status = parser.get().result_int();
  out.reason = std::string(parser.get().reason());
  while (!body_error && !parser.is_done()) {
    SetOption(s, TCP_QUICKACK);
    std::size_t n;
    std::tie(body_error, n) = co_await http::async_read_some(s, buffer, parser, kAwait);
  }
  if (body_error) {
    out.error = body_error == beast::error::timeout
                    ? "net/http: request canceled (Client.Timeout exceeded while reading body)"
                    : ErrorText(body_error);
    co_return out;
  }
  out.stage = Outcome::Stage::kDone;
  out.keep_alive = parser.get().keep_alive() && buffer.size() == 0;
  out.body = std::move(parser.get().body());
  s.expires_never();
  co_return out;
}

// Why the node URL would not parse, or nothing: its port must be digits and
// its host made of the characters a URL host may hold.
std::optional<std::string> UrlError(const std::string& url, std::string_view host, int64_t port) {
  const std::string quoted = text::QuoteForMessage(url);
  for (char c : host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fmt::format("parse {}: net/url: invalid control character in URL", quoted);
    }
  }
  if (port < 0) return fmt::format("parse {}: invalid port \":{}\" after host", quoted, port);
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u) ||
        std::string_view("-._~!$&'()*+,;=:<>\"%").find(c) != std::string_view::npos) {
      continue;
    }
    return fmt::format("parse {}: invalid character {} in host name", quoted,
                       text::QuoteForMessage(std::string(1, c)));
  }
  return std::nullopt;
}

}  // namespace

std::string RequestBody(std::string_view method, const std::optional<std::vector<Param>>& args) {
  json::Writer w;
  w.BeginObject();
  w.Key("method");
  w.String(method);
  w.Key("params");
  if (!args) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Param& p : *args) {
      if (const auto* s = std::get_if<std::string>(&p)) {
        w.String(*s);
      } else if (const auto* u = std::get_if<uint64_t>(&p)) {
        w.Uint(*u);
      } else {
        w.Int(std::get<int64_t>(p));
      }
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

struct Client::Impl {
  Impl(Settings s, Options o)
      : settings(std::move(s)), options(std::move(o)), work(asio::make_work_guard(ioc)) {
    for (int i = 0; i < std::max(1, options.io_threads); ++i)
      threads.emplace_back([this] { ioc.run(); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      idle.clear();
    }
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  std::shared_ptr<Conn> TakeIdle(const std::string& key) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->key == key) {
        auto conn = std::move(*it);
        idle.erase(std::next(it).base());
        return conn;
      }
    }
    return nullptr;
  }

  void PutIdle(std::shared_ptr<Conn> conn) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (idle.size() < options.pool_size) idle.push_back(std::move(conn));
  }

  // Runs one attempt on the connection's strand and waits for it. The wait
  // has a backstop past the deadline for the one step the stream's timer does
  // not cover (name resolution).
  // With `before_read`, the request is sent while the caller runs it, and
  // the reply is read, within a new exchange time-out, once it has returned.
  // Once the client is cancelled, no attempt starts and the result is the
  // cancellation whatever the attempt had got to.
  Outcome Run(const std::shared_ptr<const Call>& call, std::shared_ptr<Conn> conn, bool reused,
              const std::function<void()>* before_read = nullptr) {
    std::shared_ptr<ReadPermit> permit;
    if (before_read != nullptr) permit = std::make_shared<ReadPermit>();
    std::list<InFlight>::iterator entry;
    {
      std::lock_guard<std::mutex> lock(flight_mutex);
      if (*cancelled) return Canceled();
      entry = in_flight.insert(in_flight.end(), InFlight{conn, permit});
    }
    Outcome out = Wait(call, std::move(conn), reused, before_read, permit);
    std::lock_guard<std::mutex> lock(flight_mutex);
    in_flight.erase(entry);
    return *cancelled && out.stage != Outcome::Stage::kDone ? Canceled() : std::move(out);
  }

  // Closes the connections of the attempts in flight, on their strands, and
  // ends any wait for the caller's grant; the idle ones go too.
  void Cancel() {
    std::vector<InFlight> ending;
    {
      std::lock_guard<std::mutex> lock(flight_mutex);
      *cancelled = true;
      ending.assign(in_flight.begin(), in_flight.end());
    }
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      idle.clear();
    }
    for (InFlight& f : ending) {
      asio::post(f.conn->stream.get_executor(), [f] {
        f.conn->stream.close();
        if (f.permit && f.permit->waiting != nullptr) f.permit->waiting->cancel();
      });
    }
  }

  static Outcome Canceled() {
    Outcome out;
    out.error = kCanceled;
    return out;
  }

  Outcome Wait(const std::shared_ptr<const Call>& call, std::shared_ptr<Conn> conn, bool reused,
               const std::function<void()>* before_read,
               const std::shared_ptr<ReadPermit>& permit) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    auto executor = conn->stream.get_executor();
    asio::co_spawn(executor, Attempt(call, std::move(conn), reused, permit),
                   [promise](const std::exception_ptr& e, Outcome out) {
                     if (e) {
                       out = Outcome{};
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         out.error = ex.what();
                       } catch (...) {
                         out.error = "unknown failure";
                       }
                     }
                     promise->set_value(std::move(out));
                   });
    Clock::time_point deadline = call->deadline;
    if (permit) {
      (*before_read)();
      deadline = std::max(deadline, Clock::now() + options.exchange_timeout);
      asio::post(executor, [permit, deadline] {
        permit->granted = true;
        permit->read_deadline = deadline;
        if (permit->waiting != nullptr) permit->waiting->cancel();
      });
    }
    if (future.wait_until(deadline + std::chrono::seconds(1)) != std::future_status::ready) {
      Outcome out;
      out.error = "net/http: request canceled (Client.Timeout exceeded while awaiting headers)";
      return out;
    }
    return future.get();
  }

  Settings settings;
  const Options options;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::mutex pool_mutex;  // guards idle
  std::vector<std::shared_ptr<Conn>> idle;
  // An attempt's connection, and its grant when the caller holds the reading back.
  struct InFlight {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<ReadPermit> permit;
  };
  std::mutex flight_mutex;  // guards in_flight and the setting of cancelled
  std::list<InFlight> in_flight;
  const std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

Client::Client(Settings defaults, Options options)
    : impl_(std::make_unique<Impl>(std::move(defaults), std::move(options))) {}

Client::~Client() = default;

Settings Client::settings() const {
  return impl_->settings;
}

void Client::Cancel() {
  impl_->Cancel();
}

bool Client::InitRpcConfig(std::string_view user, std::string_view password, std::string_view host,
                           int64_t port) {
  Settings& s = impl_->settings;
  log::Report(impl_->options.info_log, fmt::format("default rpc config: {} {} {} {}", s.user,
                                                   text::kSecretMask, s.host, s.port));
  if (!user.empty()) s.user = std::string(user);
  if (!password.empty()) s.password = std::string(password);
  if (!host.empty()) s.host = std::string(host);
  if (port != 0) s.port = port;
  log::Report(impl_->options.info_log, fmt::format("current rpc config: {} {} {} {}", s.user,
                                                   text::kSecretMask, s.host, s.port));
  return true;
}

Result<std::string> Client::RunCall(std::string_view method,
                                    const std::optional<std::vector<Param>>& args,
                                    const std::function<void()>& before_read) {
  if (method.empty()) return Status::Error("method is not set");
  const Settings& s = impl_->settings;
  const Options& o = impl_->options;

  auto call = std::make_shared<Call>();
  call->host = s.host.empty() ? "localhost" : s.host;
  call->port = s.port;
  if (o.out_of_range_port && (call->port < 0 || call->port > 65535))
    call->port = *o.out_of_range_port;
  // An IPv6 literal may be configured with or without its brackets; the URL
  // carries them and the resolver takes the bare address.
  const bool bracketed =
      call->host.size() > 2 && call->host.front() == '[' && call->host.back() == ']';
  if (bracketed) call->host = call->host.substr(1, call->host.size() - 2);
  const bool literal_v6 = call->host.find(':') != std::string::npos;
  const std::string authority = literal_v6 ? fmt::format("[{}]:{}", call->host, call->port)
                                           : fmt::format("{}:{}", call->host, call->port);
  call->url = fmt::format("http://{}/", authority);
  if (auto bad = UrlError(call->url, call->host, call->port)) {
    log::Report(o.info_log, " http.NewRequest fail: " + *bad);
    return Status::Error(std::move(*bad));
  }
  call->connect_timeout = o.connect_timeout;
  call->body_limit = o.body_limit;
  call->cancelled = impl_->cancelled;

  auto& req = call->request;
  req.version(11);
  req.method(http::verb::post);
  req.target("/");
  req.set(http::field::host, authority);
  req.set(http::field::user_agent, "txgleaner");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, "Basic " + Base64(s.user + ":" + s.password));
  if (o.close_connection) req.set(http::field::connection, "close");
  req.body() = RequestBody(method, args);
  req.prepare_payload();

  call->deadline = Clock::now() + o.exchange_timeout;
  const std::string& key = authority;
  std::shared_ptr<Conn> conn = o.close_connection ? nullptr : impl_->TakeIdle(key);
  // The caller's wait runs once; a retry after it reads at once.
  const std::function<void()>* wait = before_read ? &before_read : nullptr;
  Outcome out;
  if (conn) {
    out = impl_->Run(call, conn, true, wait);
    if (out.retry) conn = nullptr;
    wait = nullptr;
  }
  if (!conn) {
    conn = std::make_shared<Conn>(impl_->ioc, key);
    out = impl_->Run(call, conn, false, wait);
  }

  if (out.stage == Outcome::Stage::kSend) {
    std::string text = fmt::format("Post {}: {}", text::QuoteForMessage(call->url), out.error);
    log::Report(o.info_log, " cn.client.Do fail: " + text);
    return Status::Error(std::move(text));
  }
  if (out.status != 200) {
    log::Report(o.info_log, out.reason.empty()
                                ? fmt::format(" resp.StatusCode: {}", out.status)
                                : fmt::format(" resp.StatusCode: {} {}", out.status, out.reason));
    if (o.print_response_data) log::Report(o.info_log, " cn.responseData: []");
  }
  if (out.stage == Outcome::Stage::kBody) {
    log::Report(o.info_log, " resp.Body read fail: " + out.error);
    return Status::Error(std::move(out.error));
  }
  if (out.keep_alive && !o.close_connection) impl_->PutIdle(std::move(conn));
  if (out.body.empty()) return Status::Error("response data is empty");
  return std::move(out.body);
}

}  // namespace txg::rpc
