// The operators' HTTP listener: GET only, small requests, every read and
// write bounded in time, few connections. At the connection limit a new
// connection closes the one idle longest (waiting for a request's first
// byte), so that connections that send nothing cannot hold a probe off. It
// serves on one thread of its own and hands each request's path to the
// handler it was given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace txg::admin {

struct Reply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// Called on the listener's thread with the request's path (the query string
// cut off); it must not block for long.
using Handler = std::function<Reply(std::string_view path)>;

struct ListenerLimits {
  // Each read of a request under way, each write of a reply, and an idle
  // keep-alive connection's wait for its next request.
  std::chrono::milliseconds timeout{10000};
  // A new connection's wait for its first byte.
  std::chrono::milliseconds first_byte_timeout{2000};
  // Past it a new connection closes the idle one idle longest; with none
  // idle it is closed as soon as accepted.
  size_t max_connections = 16;
  size_t max_header_bytes = 8192;  // a larger head is refused with 431
};

class Listener {
 public:
  explicit Listener(Handler handler, ListenerLimits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on `bind_addr`, "host:port" with a host that must be named (an
  // address or a name; IPv6 in brackets) and a numeric port (0: any free
  // one), and serves until Stop.
  Status Start(std::string_view bind_addr);
  uint16_t port() const;
  // Stops serving; returns once the listener's thread has ended. Open
  // connections are closed when the listener is destroyed. Idempotent.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace txg::admin
