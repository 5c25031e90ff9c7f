/*
 * Runs a real Service with a push::Hub on a loopback port and checks what blocking WebSocket
 * clients receive. The tests subscribe, report blocks to the hub through Tell, and compare the
 * frames read, or the close code and reason. The fixture owns both hub and service, and the
 * service must go first because it holds a plain pointer to the hub. Limits, ping intervals and
 * queue lengths are made small so that each ending comes quickly. Where the server's side finishes
 * later than the client's, the tests poll for a bounded time.
 */
#include "service/subscription.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "push/frames.h"
#include "service/errors.h"
#include "service/server.h"
#include "service/subscribe_messages.h"
#include "service/test_support.h"

namespace txg::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::kKey;

// Fixes the coin to STB, the one Tell reports blocks for. `rest` goes on with further members and
// so begins with a comma.
std::string SubscribeText(const std::string& rest, const std::string& key = kKey) {
  return testing::SignedEnvelope(std::string(kSubscribePath), R"(,"cointype":"STB")" + rest, key);
}

// A blocking WebSocket client.
class Client {
 public:
  explicit Client(uint16_t port, int receive_buffer = 0) : ws_(ioc_) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    // Set before connecting, since the receive buffer affects the window the connection
    // negotiates. A small one makes the server's writes block sooner when the client stops
    // reading.
    if (receive_buffer > 0)
      socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1", std::string(kSubscribePath));
  }
  void Send(const std::string& text) { ws_.write(asio::buffer(text)); }
  // The next frame, or "closed <code> <reason>" / "error <message>".
  std::string Read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    // This is also where the client answers pings and close frames, so a client that is not in
    // Read looks dead to the server.
    ws_.read(buffer, ec);
    if (ec == websocket::error::closed)
      return "closed " + std::to_string(ws_.reason().code) + " " +
             std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    if (ec) return "error " + ec.message();
    return beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RegisterStubs();
    log::SetServiceLogger(std::make_shared<testing::CaptureLogger>());
  }
  void TearDown() override {
    service_.reset();
    hub_.reset();
    log::SetServiceLogger(log::DefaultLogger());
  }
  void Start(push::HubOptions hub_options = {}, ServiceOptions options = {}) {
    hub_ = std::make_unique<push::Hub>(hub_options);
    options.threads = 2;
    options.hub = hub_.get();
    service_ = std::make_unique<Service>(kKey, options);
    // Port 0 lets the system choose a free port, which the clients get from service_->port().
    ASSERT_TRUE(service_->Start("127.0.0.1:0").ok());
  }
  // Waits until `n` subscribers are on the hub (their reply read).
  std::unique_ptr<Client> Subscribed(const std::string& rest, int receive_buffer = 0) {
    auto c = std::make_unique<Client>(service_->port(), receive_buffer);
    c->Send(SubscribeText(rest));
    // Compares the 13 characters up to the count, which differs between subscriptions. Once the
    // reply is read the subscriber is on the hub, so a Tell after this reaches it.
    EXPECT_EQ(c->Read().substr(0, 13), R"({"addresses":)");
    return c;
  }
  void Tell(uint64_t height, std::vector<driver::AddressActivity> activity = {},
            const std::string& hash = "") {
    hub_->SinkFor("STB").BlockWritten(
        {height, hash.empty() ? "h" + std::to_string(height) : hash, std::move(activity)});
  }

  std::unique_ptr<push::Hub> hub_;  // outlives the service
  std::unique_ptr<Service> service_;
};

TEST_F(SubscriptionTest, EventsFollowTheSubscriptionAndItsChanges) {
  Start();
  auto c = std::make_unique<Client>(service_->port());
  c->Send(SubscribeText(R"(,"blocks":true,"addresses":["a1","a2"])"));
  EXPECT_EQ(c->Read(), R"({"addresses":2,"errcode":0})");
  // Only a2 is watched so far, so the activity of b gives no frame. The address frame comes before
  // its block's frame, and they are numbered 1 and 2.
  Tell(5, {{"a2", "t1"}, {"b", "t1"}});
  EXPECT_EQ(c->Read(), push::AddressFrame("a2", "STB", 5, 1, "t1"));
  EXPECT_EQ(c->Read(), push::BlockFrame("STB", "h5", 5, 2));
  c->Send(SubscribeText(R"(,"add":["b"],"remove":["a1","a2"])"));
  EXPECT_EQ(c->Read(), R"({"addresses":1,"errcode":0})");
  // Block 5 is taken back to height 4 and then written again. The numbers run on from 3, and now b
  // is reported and a2 is not.
  hub_->SinkFor("STB").Reorganised({4, "h4", {5}});
  Tell(5, {{"a2", "t9"}, {"b", "t9"}});
  EXPECT_EQ(c->Read(), push::ReorgFrame("STB", 4, "h4", 3, std::vector<uint64_t>{5}));
  EXPECT_EQ(c->Read(), push::AddressFrame("b", "STB", 5, 4, "t9"));
  EXPECT_EQ(c->Read(), push::BlockFrame("STB", "h5", 5, 5));
  EXPECT_EQ(hub_->Figures().connections, 1u);
  // Counted once the server's write has ended, which the client may outrun.
  for (int i = 0; i < 100 && hub_->Figures().events_sent < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Two events before the change and three after it; the two replies are left out of the figure.
  EXPECT_EQ(hub_->Figures().events_sent, 5u);
}

TEST_F(SubscriptionTest, RefusedMessagesCloseWithPolicyViolation) {
  // Allows 10 connections and 2 addresses for each.
  Start(push::HubOptions{10, 2, 100});
  const std::string policy = std::to_string(static_cast<int>(websocket::close_code::policy_error));
  struct Case {
    std::vector<std::string> messages;
    int code;
  };
  const std::string wrong_key = SubscribeText(R"(,"blocks":true)", "not the key");
  // The OFF case is signed by hand because SubscribeText fixes the coin. In the first two-message
  // case one address is held and two are added, which makes 3 against a limit of 2.
  const Case cases[] = {
      {{wrong_key}, 3},
      {{"{"}, 4},
      {{SubscribeText(R"(,"blocks":1)")}, 4},
      {{SubscribeText(R"(,"addresses":["a","b","c"])")}, 6},
      {{R"({"timestamp":"1700000000","signature":")" +
        Signature(kSubscribePath, "1700000000", kKey) + R"(","cointype":"OFF"})"},
       9},
      // A later message is checked like the first.
      {{SubscribeText(R"(,"addresses":["a"])"), SubscribeText(R"(,"add":["b","c"])")}, 6},
      {{SubscribeText(R"(,"addresses":["a"])"), wrong_key}, 3},
  };
  for (const Case& c : cases) {
    // A new connection for each case, since a refusal closes it.
    Client client(service_->port());
    for (const std::string& m : c.messages) client.Send(m);
    std::string got = client.Read();
    if (c.messages.size() > 1) got = client.Read();  // past the first reply
    EXPECT_EQ(got, "closed " + policy + " " + ServiceErrorReply(c.code)) << c.messages.back();
  }
}

TEST_F(SubscriptionTest, FirstMessageMustComeWithinTheHandshakeTimeout) {
  ServiceOptions options;
  options.first_byte_timeout = std::chrono::milliseconds(200);
  Start({}, options);
  // The client upgrades but sends nothing, so the first thing it reads is the close: 1008 is the
  // policy error.
  Client c(service_->port());
  EXPECT_EQ(c.Read(), "closed 1008 " + ServiceErrorReply(1));
}

TEST_F(SubscriptionTest, ConnectionLimitHolds) {
  Start(push::HubOptions{2, 10, 100});
  auto a = Subscribed(R"(,"blocks":true)");
  auto b = Subscribed(R"(,"blocks":true)");
  // The handshake succeeds even without a free place; the refusal comes afterwards as a close
  // frame with 1013, try again later.
  Client refused(service_->port());
  EXPECT_EQ(refused.Read(), "closed 1013 " + ServiceErrorReply(5));
  a.reset();
  // The place is free once the server has seen the connection go.
  for (int i = 0; i < 100 && hub_->Figures().connections > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto c = Subscribed(R"(,"blocks":true)");
  Tell(1);
  // Both get number 1, though one joined later, as this is the first event for either.
  EXPECT_EQ(b->Read(), push::BlockFrame("STB", "h1", 1, 1));
  EXPECT_EQ(c->Read(), push::BlockFrame("STB", "h1", 1, 1));
}

// A client that stops reading fills the kernel's buffers, then its queue,
// and is closed; another one gets every event.
TEST_F(SubscriptionTest, SlowClientIsClosedOthersKeepReceiving) {
  // The queue limit is 4 events, so the stalled client is dropped soon after its writes block.
  Start(push::HubOptions{10, 10, 4});
  auto stalled = Subscribed(R"(,"blocks":true)", 4096);
  auto reader = Subscribed(R"(,"blocks":true)");
  const std::string big(8 << 10, 'f');
  const uint64_t blocks = 400;  // 3 MiB: well past both buffers
  uint64_t read = 0;
  for (uint64_t h = 1; h <= blocks; ++h) {
    Tell(h, {}, big + std::to_string(h));
    // Each block is flushed and read before the next is told, so the reader does not come near the
    // same limit of 4.
    hub_->Flush();
    EXPECT_EQ(reader->Read(), push::BlockFrame("STB", big + std::to_string(h), h, h));
    ++read;
  }
  EXPECT_EQ(read, blocks);
  EXPECT_EQ(hub_->Figures().slow_closed, 1u);
  // What it reads now ends with the connection's end.
  std::string last;
  // Frames already in the kernel's buffers are read first, so the end may come only after many
  // reads.
  for (int i = 0; i < 1000; ++i) {
    last = stalled->Read();
    if (last.rfind("closed", 0) == 0 || last.rfind("error", 0) == 0) break;
  }
  // A close frame that got through reads as closed. If the socket was dropped before that, the
  // read fails with an error.
  EXPECT_TRUE(last.rfind("closed", 0) == 0 || last.rfind("error", 0) == 0) << last;
}

// A stalled client's pings wait behind its blocked writes; whether its queue
// or its pings end it, the connection goes and the service goes on.
TEST_F(SubscriptionTest, StalledClientEndsWhilePingsWait) {
  ServiceOptions options;
  options.ping_interval = std::chrono::milliseconds(30);
  Start(push::HubOptions{10, 10, 4}, options);
  const std::string big(8 << 10, 'f');
  uint64_t h = 0;
  // With pings every 30 ms, the pauses let none, about one or about three fall due between the two
  // bursts, so the connection ends with pings in different states.
  for (int delay_ms : {0, 45, 100}) {
    auto stalled = Subscribed(R"(,"blocks":true)", 4096);
    // 40 frames of 8 KiB are 320 KiB, against a requested receive buffer of 4 KiB and a send
    // buffer of 64 KiB.
    for (int i = 0; i < 40; ++i) Tell(++h, {}, big);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    for (int i = 0; i < 400; ++i) Tell(++h, {}, big);
    hub_->Flush();
    std::string last;
    for (int i = 0; i < 2000; ++i) {
      last = stalled->Read();
      if (last.rfind("closed", 0) == 0 || last.rfind("error", 0) == 0) break;
    }
    EXPECT_TRUE(last.rfind("closed", 0) == 0 || last.rfind("error", 0) == 0) << delay_ms;
  }
  // A fresh client shows that the service still works. By now h is 3 times 440 plus 1, or 1321,
  // yet its first event is number 1: each subscriber has its own count.
  auto after = Subscribed(R"(,"blocks":true)");
  Tell(++h);
  EXPECT_EQ(after->Read(), push::BlockFrame("STB", "h" + std::to_string(h), h, 1));
}

// The orderly end tells every subscription that the service goes away: one
// subscribed with events still coming, and one whose first message has not
// come yet.
TEST_F(SubscriptionTest, ShutdownClosesEverySubscriptionAsGoingAway) {
  Start();
  auto subscribed = Subscribed(R"(,"blocks":true)");
  // Upgraded but not subscribed, so the service can reach it only through its list of sessions,
  // not through the hub.
  Client upgraded(service_->port());
  Tell(1);
  EXPECT_EQ(subscribed->Read(), push::BlockFrame("STB", "h1", 1, 1));
  // Shutdown runs on its own thread because this one must read: the client's Read is what answers
  // the close frame.
  std::thread stopping([&] {
    service_->Shutdown(std::chrono::seconds(10));
    service_.reset();  // a connection not closed by then ends here
  });
  // Ends in a space because Read puts one before the reason, and this close has none.
  const std::string going_away =
      "closed " + std::to_string(static_cast<int>(websocket::close_code::going_away)) + " ";
  EXPECT_EQ(subscribed->Read(), going_away);
  EXPECT_EQ(upgraded.Read(), going_away);
  stopping.join();
}

TEST_F(SubscriptionTest, UnansweredPingsClose) {
  ServiceOptions options;
  options.ping_interval = std::chrono::milliseconds(100);
  Start({}, options);
  auto silent = Subscribed(R"(,"blocks":true)");
  auto answering = Subscribed(R"(,"blocks":true)");
  // A blocking read answers pings; the silent client reads nothing meanwhile.
  std::thread reader([&] { EXPECT_EQ(answering->Read(), push::BlockFrame("STB", "h1", 1, 1)); });
  // Six intervals. The silent client is due to be closed at the third tick, near 300 ms, while the
  // answering one has its count set back by each pong.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Ends the answering client's blocked read, and its arrival shows that this connection outlived
  // the pings.
  Tell(1);
  reader.join();
  // The silent one's pings are read now; its connection has ended.
  std::string last;
  for (int i = 0; i < 10; ++i) {
    last = silent->Read();
    if (last.rfind("error", 0) == 0 || last.rfind("closed", 0) == 0) break;
  }
  EXPECT_TRUE(last.rfind("error", 0) == 0 || last.rfind("closed", 0) == 0) << last;
}

}  // namespace
}  // namespace txg::service
