// The HTTP front end: the service that owns the listener, the connections'
// I/O threads, the worker queues and the worker pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "push/hub.h"
#include "service/connection.h"
#include "service/dispatch.h"
#include "service/observer.h"

namespace txg::service {

struct ServiceOptions {
  // The number of worker queues and of connection I/O threads.
  unsigned threads = CpuNum();
  // Worker threads running the queued requests; 0: four per processor, at
  // least 16 (room for every coin's node calls in flight with requests
  // answered from the index beside them). Requests beyond them wait in the
  // queues, holding no thread.
  unsigned workers = 0;
  size_t queue_capacity = kChanNum;
  // Past `max_connections` open connections (0: what the descriptor limit
  // leaves beside the indexes and node connections) an idle one is closed
  // to admit a new one; with none idle, no new one is accepted until one
  // closes or turns idle.
  size_t max_connections = 0;
  // Seconds a request's timestamp may be away from now (SignatureMaxAge);
  // 0: not checked.
  int64_t signature_max_age = 0;
  std::chrono::milliseconds first_byte_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // The subscriptions' hub (null: GET /v1/txdepot/subscribe is not
  // upgraded); it must outlive the service. Its connections count against
  // its own limit, not max_connections.
  push::Hub* hub = nullptr;
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
};

// The serving half of the service. Start-up creates it (which creates the
// queues), initialises the drivers, then calls Start.
class Service {
 public:
  explicit Service(std::string signature_key, ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Where traffic is reported; set before Start. It must outlive the
  // service.
  void SetObserver(RequestObserver* observer);

  // Listens on `bind_addr` ("host:port", ":port" for
  // all interfaces, "" for port 80) and serves on background threads. The
  // error's text is the listener's failure, ready for the log.
  Status Start(std::string_view bind_addr);
  // The bound port, once started.
  uint16_t port() const;
  // Blocks while the server runs.
  void Wait();
  // The orderly end: closes every subscription with close code 1001 (going
  // away), stops accepting, closes idle connections, lets the requests in
  // flight finish and their replies (and the subscriptions' close
  // handshakes) go out for at most `grace`, then Stop. Connections still open then are closed. When
  // any is still open once the grace is over, `end_waits` is called first: it ends what running
  // requests wait on (the node's calls), since Stop waits for them.
  void Shutdown(std::chrono::milliseconds grace, const std::function<void()>& end_waits = {});
  // Stops serving, drops every request still waiting and joins every thread
  // of the service; idempotent.
  void Stop();

  struct Impl;  // opaque

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace txg::service
