// The WebSocket subscriptions on the service's listener: a connection
// upgraded on the subscription path reads the client's signed subscription,
// then sends the hub's frames for it, one at a time, from its own strand. No
// thread waits for a subscriber.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "push/hub.h"

namespace txg::service {

// The subscribed connections open, so that a stopping service can tell each
// one that it is going away. Thread-safe.
class SubscriptionSessions {
 public:
  // Every session open closes with close code 1001 (going away), and every
  // one opened from now on closes so once its upgrade is answered.
  void GoAway();
  // True once no session is open; false when `deadline` came first.
  bool WaitUntilNone(std::chrono::steady_clock::time_point deadline);

  // For the sessions: one opens, with what tells it to go away (called on
  // any thread; it must return at once). Its id, and whether it is to go
  // away at once.
  struct Opening {
    uint64_t id = 0;
    bool go_away = false;
  };
  Opening Opened(std::function<void()> go_away);
  void Closed(uint64_t id);

 private:
  std::mutex mu_;
  std::condition_variable none_cv_;
  std::map<uint64_t, std::function<void()>> open_;
  uint64_t next_id_ = 1;
  bool going_away_ = false;
};

struct SubscriptionOptions {
  push::Hub* hub = nullptr;                  // null: no subscriptions; outlives the service
  SubscriptionSessions* sessions = nullptr;  // where sessions are listed; outlives them
  std::string signature_key;
  int64_t signature_max_age = 0;
  // For the upgrade and, after it, for the client's first message.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // A ping every interval; the connection is closed after two unanswered.
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  // How long a close frame may take to go out before the socket is closed.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
};

// Takes over a connection whose request `upgrade` asks for a WebSocket on
// the subscription path: answers the upgrade and serves it until it closes.
void ServeSubscription(boost::beast::tcp_stream stream,
                       boost::beast::http::request<boost::beast::http::string_body> upgrade,
                       const SubscriptionOptions& options);

}  // namespace txg::service
