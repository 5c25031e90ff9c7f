// The HTTP front end: the server, the request handler (`commonHandler`) and
// the path handler that queues a request and waits for its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "service/dispatch.h"
#include "service/observer.h"

namespace txg::service {

// Largest request body read; a larger one is answered with code 7 and the
// connection is closed.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;

// The serving half of the service: worker queues, their workers and the HTTP
// server. Start-up creates it (which creates the queues), initialises the
// drivers, then calls Start.
class Service {
 public:
  // `threads` sets the number of queues and I/O threads. Past
  // `max_connections` open connections (0: what the descriptor limit leaves
  // beside the indexes and node connections), no new one is accepted until
  // one closes.
  explicit Service(std::string signature_key, unsigned threads = CpuNum(),
                   size_t queue_capacity = kChanNum, size_t max_connections = 0);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens on `bind_addr` ("host:port", ":port" for
  // all interfaces, "" for port 80) and serves on background threads. The
  // error's text is the listener's failure, ready for the log.
  Status Start(std::string_view bind_addr);
  // Where traffic is reported (nullptr: nowhere); set before Start.
  void SetObserver(RequestObserver* observer);
  // The bound port, once started.
  uint16_t port() const;
  // Blocks while the server runs.
  void Wait();
  // Stops serving and drops every request still waiting; idempotent.
  void Stop();

  struct Impl;  // opaque; shared with the connections

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace txg::service
