// The operators' HTTP listener: GET only, small requests, every read and
// write bounded in time, few connections. It serves on one thread of its own
// and hands each request's path to the handler it was given.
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
  std::chrono::milliseconds timeout{10000};  // each read of a request and each write of a reply
  size_t max_connections = 16;               // more are closed as soon as accepted
  size_t max_header_bytes = 8192;            // a larger head is refused with 431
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
