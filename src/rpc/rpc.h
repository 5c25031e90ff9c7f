// The node JSON-RPC client: one instance per coin driver, each with its own
// settings, talking HTTP/1.1 to the coin's full node and handing back the raw
// reply body. Safe for concurrent RunCall from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/sink.h"

namespace txg::rpc {

// One JSON-RPC argument: a JSON string or a JSON integer.
using Param = std::variant<std::string, uint64_t, int64_t>;

// Where the node is and who we are. The default port differs per coin.
struct Settings {
  std::string user = "quorvex";
  std::string password;
  std::string host = "localhost";
  int64_t port = 8332;
};

// Per-coin behaviour and transport limits.
struct Options {
  // Sends "Connection: close" and never reuses a connection.
  bool close_connection = false;
  // When set, a port below 0 or above 65535 is replaced by this one for the
  // call; otherwise such a port is used as is (and the call cannot connect).
  std::optional<int64_t> out_of_range_port;
  // After the status line of a non-200 reply, also prints
  // " cn.responseData: []".
  bool print_response_data = false;
  // Idle kept-alive connections held for reuse.
  std::size_t pool_size = 16;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Bound on one whole call: connecting, sending and reading the reply.
  std::chrono::milliseconds exchange_timeout = std::chrono::seconds(120);
  // Largest reply body accepted (node blocks can be tens of MB).
  std::uint64_t body_limit = std::uint64_t{512} << 20;
  // Threads running the client's network I/O.
  int io_threads = 2;
  // The lines that report failed calls and the settings in force.
  LineSink info_log;
};

// The request document: {"method":"<method>","params":<args or null>}.
std::string RequestBody(std::string_view method, const std::optional<std::vector<Param>>& args);

class Client {
 public:
  explicit Client(Settings defaults = {}, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Prints "default rpc config: ..." with the settings in force, replaces
  // each non-empty text and non-zero port, then prints "current rpc config:
  // ...". The password is always shown masked. Always true. Called during
  // start-up, before any RunCall.
  bool InitRpcConfig(std::string_view user, std::string_view password, std::string_view host,
                     int64_t port);

  // Sends one request and returns the complete, non-empty reply body; a
  // non-200 status is not an error by itself (the body carries the node's
  // error object). With `before_read`, the caller runs it once the request
  // is on its way and the reply is read only after it returns, so that the
  // node works on a reply the caller is not ready to hold yet; the exchange
  // time-out then starts again for the reading.
  Result<std::string> RunCall(std::string_view method,
                              const std::optional<std::vector<Param>>& args,
                              const std::function<void()>& before_read = {});

  // Ends the calls in flight at once, and every later call, with the error
  // "net/http: request canceled": for a stop that must not wait on a node
  // that does not answer. For good; a reply already whole is still returned.
  void Cancel();

  Settings settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace txg::rpc
