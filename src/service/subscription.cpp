/*
 * Serves each WebSocket subscriber with one Session, from the upgrade to the closed socket. Start
 * lists the session, asks the hub for a place and accepts; Accepted then starts the read loop, the
 * pings and the limit on the first message. OnMessage subscribes or changes addresses and queues a
 * reply, and Pump writes replies and hub frames one at a time. CloseWith ends with a close frame
 * under a time limit, Gone by dropping the socket. The session's flags have no lock, so callbacks
 * from other threads must post to the stream's executor.
 */
#include "service/subscription.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "driver/driver.h"
#include "log/log.h"
#include "service/connection.h"
#include "service/errors.h"
#include "service/subscribe_messages.h"

namespace txg::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The kernel's buffer for a subscriber's unsent bytes: what a client that
// does not read holds there stays small, and its queue in the hub fills.
constexpr int kSendBufferBytes = 64 << 10;

// Owned by its pending operations: each completion handler holds a shared_ptr, and the session is
// destroyed when the last handler is released. The hub and the session list get weak pointers, so
// neither keeps it alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(beast::tcp_stream stream, const SubscriptionOptions& options)
      : options_(options),
        ws_(std::move(stream)),
        first_message_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()) {}

  ~Session() {
    if (subscriber_) options_.hub->Unsubscribe(subscriber_);
    // Taken off the list here and not in Gone, so WaitUntilNone reports none only after the
    // sessions' destructors have reached this point.
    if (listed_) options_.sessions->Closed(listed_id_);
  }

  void Start(beast::http::request<beast::http::string_body> upgrade) {
    upgrade_ = std::move(upgrade);
    if (options_.sessions != nullptr) {
      std::weak_ptr<Session> weak = weak_from_this();
      auto executor = ws_.get_executor();
      auto opening = options_.sessions->Opened([weak, executor] {
        // The list may call from any thread, so the work is posted to the session's executor, and
        // the weak pointer is locked only there.
        asio::post(executor, [weak] {
          if (auto self = weak.lock()) self->GoAway();
        });
      });
      listed_ = true;
      listed_id_ = opening.id;
      // The service may have begun to stop before this session was listed; Accepted acts on the
      // flag.
      going_away_ = opening.go_away;
    }
    // The place is asked for before the upgrade is answered, but a null result is acted on in
    // Accepted, since a close frame can be sent only after the handshake.
    admission_ = options_.hub->Admit();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
    // The TCP stream's own timer is turned off so that it does not compete with the WebSocket
    // stream's timeouts.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.handshake_timeout;
    // No idle timeout and no automatic pings: SchedulePing does the watching for dead peers.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // A longer message makes the read fail, which ends in Gone.
    ws_.read_message_max(kMaxBodyBytes);
    // Captures plain `this`: the callback is stored in ws_, a member, so a shared_ptr here would
    // make the session own itself. Beast calls it while a read is in progress, so pongs are
    // noticed only as long as Read keeps going.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) answered_ = true;
    });
    ws_.async_accept(upgrade_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // the handshake failed: the connection goes
      self->Accepted();
    });
  }

 private:
  void Accepted() {
    accepted_ = true;
    // A GoAway that came during the handshake could only set the flag; the close happens now.
    if (going_away_) return GoAway();
    if (!admission_) {
      MLOG_ERROR("subscribe: refused, {} subscribed connections are open",
                 options_.hub->options().max_connections);
      return Refuse(websocket::close_code::try_again_later, 5);
    }
    first_message_timer_.expires_after(options_.handshake_timeout);
    first_message_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // The check of subscriber_ matters: the timer may have expired, with this handler already
      // queued, when OnMessage cancels it.
      if (!ec && !self->subscriber_) self->Refuse(websocket::close_code::policy_error, 1);
    });
    SchedulePing();
    Read();
  }

  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Gone();
      std::string text = beast::buffers_to_string(self->in_.data());
      // async_read appends to the buffer, so the message must be consumed before the next read.
      self->in_.consume(self->in_.size());
      if (!self->ws_.got_text()) return self->Refuse(websocket::close_code::policy_error, 4);
      // After a refusal no further read is started here; async_close reads what is left up to the
      // peer's close frame.
      if (!self->OnMessage(text)) return;
      self->Read();
    });
  }

  SignatureRule Rule() const {
    return {options_.signature_key, options_.signature_max_age,
            static_cast<int64_t>(std::time(nullptr))};
  }

  // False once the connection is closing.
  bool OnMessage(const std::string& text) {
    const size_t max = options_.hub->options().max_addresses;
    // The first message accepted creates subscriber_; from then on each message is taken as an
    // address change.
    if (!subscriber_) {
      auto parsed = ParseSubscription(text, Rule(), max);
      if (parsed.refusal) return Refused(parsed.refusal);
      auto drv = driver::New(parsed.message.cointype);
      if (!drv.ok() || !(*drv)->Started()) return Refused({9, "no started driver of the coin"});
      push::Filter filter{parsed.message.blocks,
                          parsed.message.unconfirmed,
                          {parsed.message.addresses.begin(), parsed.message.addresses.end()}};
      first_message_timer_.cancel();
      std::weak_ptr<Session> weak = weak_from_this();
      auto executor = ws_.get_executor();
      // The callback only posts Pump, so whichever thread the hub calls it on, writing starts on
      // the session's executor.
      subscriber_ =
          options_.hub->Subscribe(parsed.message.cointype, std::move(filter), [weak, executor] {
            asio::post(executor, [weak] {
              if (auto self = weak.lock()) self->Pump();
            });
          });
      MLOG_DEBUG("subscribe: {} blocks:{} addresses:{} unconfirmed:{}", parsed.message.cointype,
                 parsed.message.blocks, parsed.message.addresses.size(),
                 parsed.message.unconfirmed);
    } else {
      auto parsed = ParseAddressChange(text, Rule());
      if (parsed.refusal) return Refused(parsed.refusal);
      // A subscription keeps its coin for life, so a change that names another one closes the
      // connection.
      if (parsed.message.cointype != subscriber_->cointype())
        return Refused({4, "cointype is not the subscription's"});
      if (!subscriber_->Change(parsed.message.add, parsed.message.remove, max))
        return Refused({6, "more than " + std::to_string(max) + " addresses"});
    }
    // The reply to a message accepted: it has no "event" member.
    replies_.push_back("{\"addresses\":" + std::to_string(subscriber_->address_count()) +
                       ",\"errcode\":0}");
    // The reply goes through Pump, because a frame may be in the middle of being written and Beast
    // allows one write at a time.
    Pump();
    return true;
  }

  bool Refused(const Refusal& refusal) {
    MLOG_ERROR("subscribe: refused ({}): {}", refusal.code, refusal.why);
    Refuse(websocket::close_code::policy_error, refusal.code);
    // False lets OnMessage return this call directly, which stops the read loop.
    return false;
  }

  // The service is stopping: a close frame 1001 (going away), without a
  // reason, once the upgrade is answered.
  void GoAway() {
    going_away_ = true;
    if (accepted_) CloseWith(websocket::close_reason(websocket::close_code::going_away));
  }

  // Closes with a close frame whose reason is the error reply of `code`.
  void Refuse(websocket::close_code code, int errcode) {
    CloseWith(websocket::close_reason(code, ServiceErrorReply(errcode)));
  }

  void CloseWith(const websocket::close_reason& reason) {
    // The first close wins: a GoAway that follows a refusal does not replace its code or reason.
    if (closing_) return;
    closing_ = true;
    first_message_timer_.cancel();
    ping_timer_.cancel();
    // Leaves the hub at once, not when the close handshake ends. Gone and the destructor repeat
    // the call, so Unsubscribe has to accept a subscriber already removed.
    if (subscriber_) options_.hub->Unsubscribe(subscriber_);
    // Limits the whole closing, so a peer that neither reads nor answers the close frame cannot
    // hold the session longer than close_timeout.
    close_timer_.expires_after(options_.close_timeout);
    close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Gone();
    });
    close_reason_ = reason;
    // A ping being written must end before the close frame may be sent.
    if (!pinging_) SendClose();
  }

  // A frame being written goes first; the close frame waits for it.
  void SendClose() {
    ws_.async_close(close_reason_,
                    [self = shared_from_this()](beast::error_code) { self->Gone(); });
  }

  // Writes the next reply or frame, one at a time.
  void Pump() {
    // Returning while a write is in progress loses nothing, as the write's handler calls Pump
    // again.
    if (closing_ || writing_ || !subscriber_) return;
    // Checked before the replies, so a client too far behind is closed even when a reply is
    // waiting.
    if (subscriber_->slow()) {
      MLOG_ERROR("subscribe: a client fell {} events behind; closed",
                 options_.hub->options().max_queued);
      return Refuse(websocket::close_code::try_again_later, 5);
    }
    bool event = false;
    if (!replies_.empty()) {
      // Replies go ahead of events. The text is moved to out_ because asio::buffer only refers to
      // it, and it must stay unchanged until the write ends.
      out_ = std::move(replies_.front());
      replies_.pop_front();
    } else if (auto next = subscriber_->Next()) {
      out_ = std::move(*next);
      event = true;
    } else {
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(out_),
                    [self = shared_from_this(), event](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) return self->Gone();
                      // Events count once written without error; replies are not counted.
                      if (event) self->options_.hub->NoteSent(1);
                      self->Pump();
                    });
  }

  void SchedulePing() {
    ping_timer_.expires_after(options_.ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closing_) return;
      // Counts pings in a row without a pong. For a silent client the first tick gives 0, as
      // nothing was sent yet, the second 1 and the third 2, which closes it: about 90 seconds at
      // an interval of 30. One pong sets it back to 0.
      self->unanswered_ = self->answered_ ? 0 : self->unanswered_ + (self->pinged_ ? 1 : 0);
      if (self->unanswered_ >= 2) {
        MLOG_ERROR("subscribe: two pings unanswered; closed");
        return self->Gone();
      }
      self->answered_ = false;
      self->pinged_ = true;
      self->pinging_ = true;
      // The next interval starts only after this ping is written, so two pings are never in
      // progress together.
      self->ws_.async_ping({}, [self](beast::error_code ping_ec) {
        self->pinging_ = false;
        if (ping_ec) return self->Gone();
        if (self->closing_) {
          // Refused meanwhile; unless the connection has gone already.
          if (self->close_reason_.code != websocket::close_code::none && !self->gone_)
            self->SendClose();
          return;
        }
        self->SchedulePing();
      });
    });
  }

  // The connection is over: everything pending ends.
  void Gone() {
    // May run several times, as closing the socket makes pending operations fail and their
    // handlers call it again. Those handlers then release their shared_ptr, which lets the session
    // be destroyed.
    closing_ = true;
    gone_ = true;
    first_message_timer_.cancel();
    ping_timer_.cancel();
    close_timer_.cancel();
    if (subscriber_) options_.hub->Unsubscribe(subscriber_);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // A reference, so the options must outlive each session.
  const SubscriptionOptions& options_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::http::request<beast::http::string_body> upgrade_;  // kept while it is answered
  // Null when the hub had no place; otherwise held until the session is destroyed.
  std::unique_ptr<push::Hub::Admission> admission_;
  std::shared_ptr<push::Subscriber> subscriber_;
  beast::flat_buffer in_;
  std::deque<std::string> replies_;
  std::string out_;  // the frame being written
  asio::steady_timer first_message_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer close_timer_;
  bool listed_ = false;  // on options_.sessions, as listed_id_
  uint64_t listed_id_ = 0;
  bool accepted_ = false;    // the upgrade is answered
  bool going_away_ = false;  // the service is stopping
  bool writing_ = false;
  bool closing_ = false;
  bool gone_ = false;
  bool pinging_ = false;                  // a ping is being written
  websocket::close_reason close_reason_;  // once refused
  bool pinged_ = false;                   // a ping was sent
  bool answered_ = false;                 // a pong came since the last ping
  int unanswered_ = 0;
};

}  // namespace

void SubscriptionSessions::GoAway() {
  std::vector<std::function<void()>> open;
  {
    // The callbacks are copied under the lock and called without it, so one that reaches Opened or
    // Closed cannot deadlock. Setting the flag under the same lock leaves no gap: a session is
    // either in the copy or gets go_away from Opened.
    std::lock_guard lock(mu_);
    going_away_ = true;
    for (const auto& [id, go_away] : open_) open.push_back(go_away);
  }
  for (const auto& go_away : open) go_away();
}

bool SubscriptionSessions::WaitUntilNone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Returns at once when nothing is open; otherwise it gives the state at the deadline.
  return none_cv_.wait_until(lock, deadline, [this] { return open_.empty(); });
}

SubscriptionSessions::Opening SubscriptionSessions::Opened(std::function<void()> go_away) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  open_.emplace(id, std::move(go_away));
  return {id, going_away_};
}

void SubscriptionSessions::Closed(uint64_t id) {
  std::lock_guard lock(mu_);
  open_.erase(id);
  if (open_.empty()) none_cv_.notify_all();
}

void ServeSubscription(beast::tcp_stream stream,
                       beast::http::request<beast::http::string_body> upgrade,
                       const SubscriptionOptions& options) {
  // The temporary shared_ptr ends with this statement; the handler of the pending accept keeps the
  // session from then on. Start needs such an owner, since it calls shared_from_this.
  std::make_shared<Session>(std::move(stream), options)->Start(std::move(upgrade));
}

}  // namespace txg::service
