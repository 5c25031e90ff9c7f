// The HTTP transport: one client connection read and written with Beast, one
// request at a time, and the registry of open connections that counts them
// and closes idle ones to make room.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "service/handler.h"
#include "service/observer.h"

namespace txg::service {

// Largest request body read; a larger one is answered with code 7 and the
// connection is closed.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;
// Largest request head (request line and header fields). A larger one, or a
// single field name or value over kMaxFieldBytes, is answered with 431.
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
inline constexpr size_t kMaxFieldBytes = 65533;

struct SubscriptionOptions;

struct ConnectionSettings {
  // For a new connection's first byte.
  std::chrono::milliseconds first_byte_timeout{std::chrono::seconds(10)};
  // For each read of a request in progress, and for an idle keep-alive
  // connection's next request.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // A WebSocket upgrade on the subscription path goes there; null: none is
  // served.
  const SubscriptionOptions* subscriptions = nullptr;
};

class Connection;

// The open connections. Thread-safe; connections register themselves.
class Connections {
 public:
  // `observer` (may be null) hears of every connection opened and closed.
  // `on_room` is called, from any thread, when a connection closes or turns
  // idle: a paused listener may accept again.
  Connections(size_t limit, RequestObserver* observer, std::function<void()> on_room);

  size_t limit() const { return limit_; }
  size_t open() const;
  bool HasIdle() const;
  // Closes the connection idle longest (no request in progress); false when
  // none is idle.
  bool EvictOldestIdle();
  // From now on a connection is closed as soon as it is idle; those idle now
  // are closed at once.
  void Drain();
  // Waits until every connection has closed or `deadline` has passed; true
  // when none is left.
  bool WaitUntilNone(std::chrono::steady_clock::time_point deadline);

  // A connection's place in the idle list, guarded by the registry's lock.
  struct IdleMark {
    std::list<std::weak_ptr<Connection>>::iterator pos;
    bool listed = false;
  };
  void Opened();
  void Closed();
  // False when draining: the connection is to close instead.
  bool EnterIdle(std::weak_ptr<Connection> connection, IdleMark& mark);
  // False when it was closed meanwhile to make room.
  bool LeaveIdle(IdleMark& mark);

 private:
  std::vector<std::shared_ptr<Connection>> TakeIdle(size_t count);  // under mu_

  const size_t limit_;
  RequestObserver* const observer_;
  const std::function<void()> on_room_;

  mutable std::mutex mu_;
  std::condition_variable none_cv_;
  size_t open_ = 0;
  bool draining_ = false;
  std::list<std::weak_ptr<Connection>> idle_;  // idle longest first
};

// Serves a newly accepted connection until it closes; it counts as open in
// `registry` from now on. The handler, the registry and the settings must
// outlive it (it goes with its socket's I/O context at the latest).
void ServeConnection(boost::asio::ip::tcp::socket socket, RequestHandler& handler,
                     Connections& registry, const ConnectionSettings& settings);

}  // namespace txg::service
