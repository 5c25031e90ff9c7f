/*
 * Runs a small HTTP/1.1 server on loopback whose replies are scripted by its owner. One thread
 * accepts connections and starts a serving thread for each, which cuts whole requests out of the
 * received bytes, records them, asks the handlers for a reply and sends it. Handlers, recorded
 * requests and the list of serving threads are shared under one mutex, while a pipe written at
 * shutdown wakes the threads blocked in poll. Stop has to finish joining those threads before the
 * pipe is closed.
 */
#include "rpc/fake_node.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "core/text.h"

namespace txg::rpc {

namespace {

// Port 0 lets the kernel choose a free port, so the number is read back with getsockname and
// handed out through `bound`. The caller owns the returned descriptor; failures throw.
int Listen(uint16_t port, uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake node: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("fake node: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return fd;
}

// Waits until fd is readable or the wake pipe fires; false on the latter.
bool WaitReadable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The wake pipe is checked first, so a stop wins even when data is waiting.
    if (fds[1].revents) return false;
    // Any event counts, hang-ups and errors included: the caller's next recv or accept then
    // reports what happened.
    if (fds[0].revents) return true;
  }
}

// A send may take only part of the data, so the loop drops what went out and goes on with the
// rest. MSG_NOSIGNAL turns a peer that has closed into a false return instead of a SIGPIPE that
// would end the process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Splits the head into request line and headers.
void ParseHead(FakeNode::Request& req) {
  std::string_view head = req.head;
  bool first = true;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (line.empty()) break;
    if (first) {
      first = false;
      size_t sp1 = line.find(' ');
      // With no second space sp2 is npos, and the length computed from it below runs past the end,
      // so the target is the rest of the line.
      size_t sp2 = line.find(' ', sp1 + 1);
      req.http_method = std::string(line.substr(0, sp1));
      if (sp1 != std::string_view::npos)
        req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
}

// Bytes of the first whole request in the buffer (head plus Content-Length
// bytes of body), or 0 while it is incomplete.
size_t RequestSize(const std::string& in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  FakeNode::Request probe;
  probe.head = in.substr(0, end + 4);
  ParseHead(probe);
  std::string cl = probe.Header("Content-Length");
  // For example, "POST / HTTP/1.1" with the single header "Content-Length: 5" has its blank line
  // at offset 34, so the head is 38 bytes and the total 43. Without the header the request ends
  // with its head.
  size_t total = end + 4 + (cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10));
  return in.size() < total ? 0 : total;
}

}  // namespace

// An absent header and an empty one both give ""; HasHeader tells them apart.
std::string FakeNode::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) return v;
  }
  return "";
}

bool FakeNode::Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::EqualFold(h.first, name)) return true;
  }
  return false;
}

// The text is pasted in unquoted, so it must already be valid JSON: "7" gives
// {"result":7,"error":null,"id":null}.
FakeNode::Reply FakeNode::Reply::Result(std::string_view result_json) {
  Reply r;
  r.body = fmt::format("{{\"result\":{},\"error\":null,\"id\":null}}", result_json);
  return r;
}

FakeNode::Reply FakeNode::Reply::Error(int code, std::string_view message, int status,
                                       std::string reason) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = fmt::format("{{\"result\":null,\"error\":{{\"code\":{},\"message\":{}}},\"id\":null}}",
                       code, json::Quote(message));
  return r;
}

FakeNode::Reply FakeNode::Reply::Status(int status, std::string reason, std::string body) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

FakeNode::Reply FakeNode::Reply::Silent() {
  Reply r;
  r.action = Action::kSilent;
  return r;
}

FakeNode::Reply FakeNode::Reply::HangUp() {
  Reply r;
  r.action = Action::kHangUp;
  return r;
}

FakeNode::Reply FakeNode::Reply::Truncated(std::string body) {
  Reply r;
  r.body = std::move(body);
  r.action = Action::kTruncate;
  return r;
}

FakeNode::FakeNode() : FakeNode(Handler{}) {}

FakeNode::FakeNode(Handler handler) : handler_(std::move(handler)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake node: pipe failed");
  // The pipe and the port are set before the thread starts, because AcceptLoop polls both
  // descriptors at once.
  listen_fd_ = Listen(0, &port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeNode::~FakeNode() {
  Stop();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeNode::On(std::string method, MethodHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  methods_[std::move(method)] = std::move(handler);
}

void FakeNode::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<FakeNode::Request> FakeNode::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Later calls return at once, which lets the destructor follow an explicit Stop. A handler must
// not call this: it runs on a serving thread, which would then be joined from itself.
void FakeNode::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_ = true;
  // The byte is never read back, so the pipe stays readable and one write wakes every present and
  // later poll.
  char c = 1;
  (void)!::write(wake_[1], &c, 1);
  // Once the acceptor has ended, nothing polls the listener and no thread can be added to
  // servers_.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    servers.swap(servers_);
  }
  // Joined without the lock, since a serving thread may still need it to record a request or look
  // up its handler.
  for (auto& t : servers) t.join();
}

uint16_t FakeNode::UnusedPort() {
  uint16_t port = 0;
  ::close(Listen(0, &port));
  return port;
}

void FakeNode::AcceptLoop() {
  while (WaitReadable(listen_fd_, wake_[0])) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int connection = accepted_++;
    std::lock_guard<std::mutex> lock(mutex_);
    servers_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

// A handler set for all requests takes precedence over those registered by method. The chosen one
// is copied under the lock and called outside it, so it may itself call On or requests(), and a
// slow one does not hold up other connections.
FakeNode::Reply FakeNode::Dispatch(const Request& req) {
  Handler handler;
  MethodHandler method;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = handler_;
    if (!handler) {
      auto it = methods_.find(req.rpc_method);
      if (it != methods_.end()) method = it->second;
    }
  }
  if (handler) return handler(req);
  if (method) return method(req.params);
  return Reply::Error(-32601, "Method not found", 404, "Not Found");
}

void FakeNode::Serve(int fd, int connection) {
  std::string in;
  char chunk[65536];
  bool silent = false;
  for (;;) {
    size_t size;
    // The buffer is tested before polling, because a second request may have arrived with the
    // first and the socket would not become readable for it again.
    while ((size = RequestSize(in)) == 0) {
      if (!WaitReadable(fd, wake_[0])) break;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      in.append(chunk, size_t(n));
    }
    if (size == 0) break;  // closed, or the node stops
    // After a silent reply, further requests are read and dropped, neither recorded nor
    // dispatched, until the peer closes or the node stops.
    if (silent) {
      in.erase(0, size);
      continue;
    }

    Request req;
    req.connection = connection;
    req.head = in.substr(0, in.find("\r\n\r\n") + 4);
    ParseHead(req);
    req.body = in.substr(req.head.size(), size - req.head.size());
    req.raw = in.substr(0, size);
    in.erase(0, size);
    // A body that is not a JSON object leaves rpc_method empty and is still recorded and
    // dispatched.
    if (auto doc = json::Parse(req.body); doc.ok() && doc->is_object()) {
      req.rpc_method = doc->StringMember("method");
      if (const json::Value* p = doc->Find("params")) req.params = *p;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before dispatch, so requests that get silence or a hang-up are listed too, and a
      // handler can find its own.
      requests_.push_back(req);
    }

    Reply reply = Dispatch(req);
    if (reply.action == Reply::Action::kSilent) {
      silent = true;
      continue;
    }
    if (reply.action == Reply::Action::kHangUp) break;
    const bool close = reply.close || reply.action == Reply::Action::kTruncate ||
                       text::EqualFold(req.Header("Connection"), "close");
    // A truncated "abc" is announced as 13 bytes and 3 are sent; closing then leaves the client
    // short of 10.
    size_t announced = reply.body.size() + (reply.action == Reply::Action::kTruncate ? 10 : 0);
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n",
        reply.status, reply.reason, announced, close ? "Connection: close\r\n" : "");
    out += reply.body;
    if (!SendAll(fd, out) || close) break;
  }
  ::close(fd);
}

}  // namespace txg::rpc
