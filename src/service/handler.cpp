#include "service/handler.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <ctime>

#include "driver/driver.h"
#include "json/json.h"
#include "log/log.h"
#include "service/errors.h"
#include "service/signature.h"

namespace txg::service {

namespace asio = boost::asio;

// Lives while its request waits: held by the reply slot's hand-over and by
// the wait's timer. Runs on the request's executor only.
class RequestHandler::Pending : public std::enable_shared_from_this<Pending> {
 public:
  Pending(RequestHandler& handler, Request request, const asio::any_io_executor& executor,
          Respond respond)
      : handler_(handler),
        request_(std::move(request)),
        timer_(executor),
        respond_(std::move(respond)) {}

  std::shared_ptr<ReplySlot> slot;

  // The wait begins once the task is on a queue.
  void StartWait() {
    if (done_) return;
    timer_.expires_after(handler_.options_.reply_wait);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->Expired();
    });
  }

  void Expired() {
    if (done_) return;
    if (!slot->Abandon()) return;  // the reply is already on its way here
    done_ = true;
    handler_.Untrack(slot);
    slot.reset();
    MLOG_ERROR("deal request timeout");
    handler_.Fail(request_, 1, 200, respond_);
    respond_ = nullptr;
  }

  void Replied(bool ok, std::string data) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    // Waits until the worker's hand-over has let go of this request, so that
    // it is never last to hold it after the service has gone.
    (void)slot->Abandon();
    handler_.Untrack(slot);
    slot.reset();
    MLOG_DEBUG("resp write:{}", data);
    const int errcode = ok ? 0 : ErrorReplyCode(data);
    handler_.Finish(request_, errcode, Reply{200, std::move(data)}, respond_);
    respond_ = nullptr;
  }

 private:
  RequestHandler& handler_;
  const Request request_;
  asio::steady_timer timer_;
  Respond respond_;
  bool done_ = false;
};

RequestHandler::RequestHandler(HandlerOptions options, TaskQueues& queues,
                               RequestObserver* observer)
    : options_(std::move(options)), queues_(queues), observer_(observer) {}

RequestHandler::~RequestHandler() {
  AbandonAll();
}

// Every way out without a reply ends in Fail.
void RequestHandler::Handle(Request request, const asio::any_io_executor& executor,
                            Respond respond) {
  const std::string& path = request.path;
  request.route = driver::FindRoute(path);
  if (request.body_error) {
    MLOG_ERROR("err:{}", *request.body_error);
    return Fail(request, 7, 200, respond);
  }
  const std::string body = std::move(request.body);
  MLOG_DEBUG("read body:{}", body);
  auto doc = json::ParseFirst(body);
  if (!doc.ok()) {
    MLOG_ERROR("err:{}", doc.error());
    return Fail(request, 4, 200, respond);
  }
  request.cointype = doc->StringMember("cointype");
  const std::string timestamp = doc->StringMember("timestamp");
  if (!CheckSignature(path, timestamp, doc->StringMember("signature"), options_.signature_key)) {
    MLOG_ERROR("check signature err");
    return Fail(request, 3, 200, respond);
  }
  if (options_.signature_max_age > 0 &&
      !FreshTimestamp(timestamp, static_cast<int64_t>(std::time(nullptr)),
                      options_.signature_max_age)) {
    MLOG_ERROR("check signature err: timestamp is not Unix seconds within {} seconds of now",
               options_.signature_max_age);
    return Fail(request, 3, 200, respond);
  }
  if (request.route == nullptr) {
    MLOG_ERROR("no path,invalid path:{}", path);
    return Fail(request, 3, 404, respond);
  }
  MLOG_DEBUG("path:{}", path);

  // Answers at once what needs no wait, else queues the request
  // and waits for its reply, at most `reply_wait` from the moment it is on a
  // queue.
  auto shared_doc = std::make_shared<const json::Value>(std::move(doc).value());
  auto task =
      std::make_shared<Task>(Task{shared_doc->StringMember("cointype"), path, nullptr, shared_doc});
  task->route = request.route;
  if (auto answer = ProcessWithoutWaiting(*task)) {
    const bool ok = answer->ok();
    std::string text = ok ? std::move(*answer).value() : answer->error();
    MLOG_DEBUG("resp write:{}", text);
    const int errcode = ok ? 0 : ErrorReplyCode(text);
    return Finish(request, errcode, Reply{200, std::move(text)}, respond);
  }
  Queue(std::move(task), std::move(request), executor, std::move(respond));
}

void RequestHandler::Queue(std::shared_ptr<Task> task, Request request,
                           const asio::any_io_executor& executor, Respond respond) {
  auto pending = std::make_shared<Pending>(*this, std::move(request), executor, std::move(respond));
  pending->slot = std::make_shared<ReplySlot>([pending, executor](bool ok, std::string data) {
    asio::post(executor, [pending, ok, data = std::move(data)]() mutable {
      pending->Replied(ok, std::move(data));
    });
  });
  {
    std::lock_guard<std::mutex> lock(slots_mu_);
    outstanding_.insert(pending->slot);
  }
  task->resp = pending->slot;
  queues_.Push(ChooseQueue(queues_.count()), std::move(task), [pending, executor] {
    asio::dispatch(executor, [pending] { pending->StartWait(); });
  });
}

void RequestHandler::Fail(const Request& request, int code, unsigned status,
                          const Respond& respond) {
  // Logged before the reply is handed over, so a client that has its reply
  // also finds the line in the log.
  std::string reply = ServiceErrorReply(code);
  MLOG_ERROR("send resp:{}", reply);
  Finish(request, code, Reply{status, std::move(reply)}, respond);
}

void RequestHandler::Finish(const Request& request, int errcode, Reply reply,
                            const Respond& respond) {
  if (observer_ != nullptr) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - request.started).count();
    observer_->RequestDone(
        request.route == nullptr ? std::string_view("other") : request.route->path,
        request.cointype, errcode, seconds);
  }
  respond(std::move(reply));
}

void RequestHandler::Untrack(const std::shared_ptr<ReplySlot>& slot) {
  std::lock_guard<std::mutex> lock(slots_mu_);
  outstanding_.erase(slot);
}

void RequestHandler::AbandonAll() {
  std::unordered_set<std::shared_ptr<ReplySlot>> slots;
  {
    std::lock_guard<std::mutex> lock(slots_mu_);
    slots.swap(outstanding_);
  }
  for (const auto& slot : slots) slot->Abandon();
}

}  // namespace txg::service
