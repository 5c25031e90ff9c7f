// The WebSocket subscriptions on the service's listener: a connection
// upgraded on the subscription path reads the client's signed subscription,
// then sends the hub's frames for it, one at a time, from its own strand. No
// thread waits for a subscriber.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "push/hub.h"

namespace txg::service {

struct SubscriptionOptions {
  push::Hub* hub = nullptr;  // null: no subscriptions; outlives the service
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
