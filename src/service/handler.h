// The request protocol behind the HTTP transport: the body's JSON, the
// signature, the path table, the answer without waiting or the hand-over to
// a worker, and the bounded wait for the worker's reply. It knows no sockets: the transport hands
// over what it read of a request and writes the reply it gets back.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "driver/driver.h"
#include "service/dispatch.h"
#include "service/observer.h"

namespace txg::service {

struct HandlerOptions {
  std::string signature_key;
  // Seconds a request's timestamp may be away from now; 0: not checked.
  int64_t signature_max_age = 0;
  // How long a queued request waits for its worker's reply.
  std::chrono::milliseconds reply_wait{std::chrono::seconds(20)};
};

// One request as the transport read it.
struct Request {
  std::string path;  // percent-decoded and canonical
  std::string body;
  std::optional<std::string> body_error;          // why the body could not be read
  std::chrono::steady_clock::time_point started;  // its first byte
  // The path's row of the route table (null: not routed), looked up once by
  // the handler.
  const driver::Route* route = nullptr;
  std::string cointype{};  // the body's, once it has been read; for the observer
};

struct Reply {
  unsigned status = 200;  // 404 for a signed request on an unknown path
  std::string body;
};

class RequestHandler {
 public:
  // Called once per request with its reply.
  using Respond = std::function<void(Reply)>;

  // Requests go on `queues` for the workers; `observer` (may be null) hears
  // of every answered request and must outlive the handler.
  RequestHandler(HandlerOptions options, TaskQueues& queues, RequestObserver* observer);
  ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Serves `request`. `respond` runs on `executor`: within this call when the
  // reply needs no wait, else once the worker's reply or the wait's end comes.
  void Handle(Request request, const boost::asio::any_io_executor& executor, Respond respond);

  // Gives up every wait still running: those replies are dropped and their
  // respond functions released uncalled. For a stopping service.
  void AbandonAll();

  class Pending;  // one request waiting for its worker

 private:
  friend class Pending;
  void Fail(const Request& request, int code, unsigned status, const Respond& respond);
  void Finish(const Request& request, int errcode, Reply reply, const Respond& respond);
  void Queue(std::shared_ptr<Task> task, Request request,
             const boost::asio::any_io_executor& executor, Respond respond);
  void Untrack(const std::shared_ptr<ReplySlot>& slot);

  const HandlerOptions options_;
  TaskQueues& queues_;
  RequestObserver* const observer_;

  std::mutex slots_mu_;
  std::unordered_set<std::shared_ptr<ReplySlot>> outstanding_;  // replies still awaited
};

}  // namespace txg::service
