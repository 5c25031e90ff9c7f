// A stand-in coin node for tests: an HTTP/1.1 server on 127.0.0.1 and an
// ephemeral port, on its own threads, that records every request byte for
// byte and answers through a handler, by JSON-RPC method name by default.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/json.h"

namespace txg::rpc {

class FakeNode {
 public:
  struct Request {
    std::string raw;   // head and body exactly as received
    std::string head;  // request line and headers, up to the blank line included
    std::string body;
    std::string http_method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    int connection = 0;  // which accepted connection it came on, counting from 0
    // From a JSON body: the "method" text ("" when absent) and "params" (null
    // when absent).
    std::string rpc_method;
    json::Value params;

    // First header of that name, ignoring case; "" when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
  };

  struct Reply {
    enum class Action {
      kAnswer,    // the reply below
      kSilent,    // never answers; the connection stays open until Stop
      kHangUp,    // closes the connection without replying
      kTruncate,  // announces the body's length plus 10, sends the body, closes
    };
    int status = 200;
    std::string reason = "OK";
    std::string body;
    bool close = false;  // sends "Connection: close" and closes after the reply
    Action action = Action::kAnswer;

    // The node's reply shapes: {"result":<json>,"error":null,"id":null} with
    // 200, and {"result":null,"error":{"code":..,"message":..},"id":null}.
    static Reply Result(std::string_view result_json);
    static Reply Error(int code, std::string_view message, int status = 500,
                       std::string reason = "Internal Server Error");
    static Reply Status(int status, std::string reason, std::string body = "");
    static Reply Silent();
    static Reply HangUp();
    static Reply Truncated(std::string body);
  };

  // May be called from several connection threads at once.
  using Handler = std::function<Reply(const Request&)>;
  using MethodHandler = std::function<Reply(const json::Value& params)>;

  // Answers the methods registered with On; any other method gets the node's
  // "Method not found" error with status 404.
  FakeNode();
  explicit FakeNode(Handler handler);
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }

  void On(std::string method, MethodHandler handler);
  void SetHandler(Handler handler);

  std::vector<Request> requests() const;
  int connections() const { return accepted_.load(); }

  // Closes the listener and every connection; connecting is refused after.
  void Stop();

  // A loopback port that nothing listens on (bound, then released).
  static uint16_t UnusedPort();

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  Reply Dispatch(const Request& req);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written once by Stop; wakes every poll
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;

  mutable std::mutex mutex_;  // guards everything below
  Handler handler_;
  std::map<std::string, MethodHandler, std::less<>> methods_;
  std::vector<Request> requests_;
  std::vector<std::thread> servers_;
  std::vector<int> fds_;
  bool stopped_ = false;
};

}  // namespace txg::rpc
