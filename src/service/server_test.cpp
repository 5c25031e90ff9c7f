#include "service/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "service/signature.h"
#include "service/test_support.h"

namespace txg::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using testing::Gate;
using testing::kKey;
using testing::RecordingObserver;
using testing::SignedBody;
const std::string kReply1 = R"({"errcode":1,"msg":"网络超时"})";
const std::string kReply3 = R"({"errcode":3,"msg":"无权限"})";
const std::string kReply4 = R"({"errcode":4,"msg":"格式错误"})";
const std::string kReply7 = R"({"errcode":7,"msg":"内部错误"})";
const std::string kReply9 = R"({"errcode":9,"msg":"init driver error"})";

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A blocking client connection that sends raw request text.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(ioc_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  Reply Exchange(const std::string& raw) {
    asio::write(socket_, asio::buffer(raw));
    return Read();
  }
  // Sends the text and then closes the sending side, as a client that gives
  // up half-way through its body does.
  Reply ExchangeAndHalfClose(const std::string& raw) {
    asio::write(socket_, asio::buffer(raw));
    socket_.shutdown(tcp::socket::shutdown_send);
    return Read();
  }
  Reply Read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 << 20);
    http::read(socket_, buffer_, parser);
    Reply r;
    r.status = parser.get().result_int();
    for (const auto& f : parser.get()) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = parser.get().body();
    return r;
  }
  tcp::socket& socket() { return socket_; }
  // True when the server has closed its side (nothing more to read).
  bool ClosedByServer() {
    beast::error_code ec;
    char c;
    if (buffer_.size() > 0) return false;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::string Post(const std::string& target, const std::string& body,
                 const std::string& extra_headers = "", const std::string& method = "POST") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RegisterStubs();
    logger_ = std::make_shared<testing::CaptureLogger>();
    log::SetServiceLogger(logger_);
  }
  void TearDown() override {
    service_.reset();
    log::SetServiceLogger(log::DefaultLogger());
  }
  void StartService(unsigned threads = 2, size_t max_connections = 0) {
    ServiceOptions options;
    options.threads = threads;
    options.max_connections = max_connections;
    StartWith(options);
  }
  void StartWith(const ServiceOptions& options) {
    service_ = std::make_unique<Service>(kKey, options);
    Status s = service_->Start("127.0.0.1:0");
    ASSERT_TRUE(s.ok()) << s.message();
  }
  uint16_t port() const { return service_->port(); }

  std::shared_ptr<testing::CaptureLogger> logger_;
  std::unique_ptr<RequestObserver> observer_;  // outlives the service
  std::unique_ptr<Service> service_;
};

TEST_F(ServerTest, FrontEndAnswers) {
  StartService();
  testing::Started().SetOp(
      [](const std::string& route, const json::Value& req) -> driver::QueryResult {
        if (route == "blockinfo") return std::string();
        return route + ":" + req.StringMember("x");
      });
  const std::string height = "/v1/txdepot/blockheight";
  const std::string good_sig = Signature(height, "t", kKey);
  const struct {
    const char* name;
    std::string target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"routed", height,
       R"({"timestamp":"t","cointype":"STB","x":"1","signature":")" + good_sig + "\"}", 200,
       "blockheight:1"},
      {"empty reply", "/v1/txdepot/blockinfo", SignedBody("/v1/txdepot/blockinfo", "STB"), 200, ""},
      {"query string neither signed nor routed", height + "?cointype=OFF&a=b",
       SignedBody(height, "STB"), 200, "blockheight:"},
      {"object followed by text", height, SignedBody(height, "STB") + " trailing {not json", 200,
       "blockheight:"},
      {"bad signature", height, R"({"timestamp":"t","signature":"00","cointype":"STB"})", 200,
       kReply3},
      {"upper-case signature", height,
       R"({"timestamp":"t","cointype":"STB","signature":")" +
           [&] {
             std::string s = good_sig;
             for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return s;
           }() +
           "\"}",
       200, kReply3},
      {"bad signature on unknown path", "/nope", R"({"timestamp":"t","signature":"00"})", 200,
       kReply3},
      {"signed unknown path", "/v1/txdepot/transid/", SignedBody("/v1/txdepot/transid/", "STB"),
       404, kReply3},
      {"path is case-sensitive", "/V1/txdepot/transid", SignedBody("/V1/txdepot/transid", "STB"),
       404, kReply3},
      {"array body", height, "[1,2]", 200, kReply3},
      {"numeric timestamp is empty text", height,
       R"({"timestamp":1700000000,"cointype":"STB","signature":")" + Signature(height, "", kKey) +
           "\"}",
       200, "blockheight:"},
      {"empty body", height, "", 200, kReply4},
      {"not json", height, "timestamp=1", 200, kReply4},
      {"missing cointype", height, R"({"timestamp":"t","signature":")" + good_sig + "\"}", 200,
       kReply9},
      {"lower-case cointype", height, SignedBody(height, "stb"), 200, kReply9},
      {"registered, not started", height, SignedBody(height, "OFF"), 200, kReply9},
      {"escaped path is decoded before signing and routing", "/v1/txdepot/block%68eight",
       SignedBody(height, "STB"), 200, "blockheight:"},
  };
  Client client(port());  // one keep-alive connection for all of them
  for (const auto& c : cases) {
    Reply r = client.Exchange(Post(c.target, c.body));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_EQ(r.headers.count("date"), 1u) << c.name;
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.reply.size())) << c.name;
    // A content type only with a body, and nothing else of our own.
    size_t expected_headers = c.reply.empty() ? 2 : 3;
    EXPECT_EQ(r.headers.size(), expected_headers) << c.name;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.name;
    }
  }
}

TEST_F(ServerTest, LogLinesOfEachOutcome) {
  StartService();
  const std::string height = "/v1/txdepot/blockheight";
  const std::string signed_body = SignedBody(height, "STB");
  const struct {
    const char* name;
    std::string target, body;
    std::vector<std::string> lines;
  } cases[] = {
      {"bad signature",
       height,
       R"({"signature":"x"})",
       {"[DEBUG] read body:{\"signature\":\"x\"}", "[ERROR] check signature err",
        "[ERROR] send resp:" + kReply3}},
      {"unknown path",
       "/v1/x",
       SignedBody("/v1/x", "STB"),
       {"[DEBUG] read body:" + SignedBody("/v1/x", "STB"), "[ERROR] no path,invalid path:/v1/x",
        "[ERROR] send resp:" + kReply3}},
      {"not json",
       height,
       "nope",
       {"[DEBUG] read body:nope", "[ERROR] err:" + json::ParseFirst("nope").error(),
        "[ERROR] send resp:" + kReply4}},
      {"served",
       height,
       signed_body,
       {"[DEBUG] read body:" + signed_body, "[DEBUG] path:" + height, "[DEBUG] urlpath:" + height,
        "[DEBUG] resp write:blockheight"}},
  };
  for (const auto& c : cases) {
    logger_->Clear();
    Client client(port());
    client.Exchange(Post(c.target, c.body));
    ASSERT_TRUE(logger_->WaitFor(c.lines.back())) << c.name;
    EXPECT_EQ(logger_->Lines(), c.lines) << c.name;
  }
  // The expected signature never reaches the log.
  for (const auto& line : logger_->Lines())
    EXPECT_EQ(line.find(Signature("/v1/x", "1700000000", kKey)), std::string::npos);
}

// What the driver answers without waiting is sent at once; what it declines
// goes to a worker, and the log reads as if every request had.
TEST_F(ServerTest, AnswersWithoutWaitingSkipTheWorkers) {
  StartService();
  testing::Started().SetQuick(
      [](const std::string& route, const json::Value&) -> std::optional<driver::QueryResult> {
        if (route == "transid") return driver::QueryResult(std::string("quick"));
        if (route == "blockid")
          return driver::QueryResult(Status::Error(R"({"errcode":43,"msg":"inner error"})"));
        return std::nullopt;
      });
  testing::NotStarted().SetQuick(
      [](const std::string&, const json::Value&) -> std::optional<driver::QueryResult> {
        return driver::QueryResult(std::string("never"));
      });
  const struct {
    std::string route, coin, reply;
  } cases[] = {
      {"transid", "STB", "quick"},
      {"blockid", "STB", R"({"errcode":43,"msg":"inner error"})"},
      {"address", "STB", "address"},
      {"transid", "OFF", kReply9},
  };
  for (const auto& c : cases) {
    const std::string path = "/v1/txdepot/" + c.route, body = SignedBody(path, c.coin);
    logger_->Clear();
    Client client(port());
    Reply r = client.Exchange(Post(path, body));
    EXPECT_EQ(r.status, 200) << c.route;
    EXPECT_EQ(r.body, c.reply) << c.route;
    std::vector<std::string> lines = {"[DEBUG] read body:" + body, "[DEBUG] path:" + path};
    if (c.coin == "OFF") {
      lines.push_back("[ERROR] sendstr:" + kReply9);
    } else {
      lines.push_back("[DEBUG] urlpath:" + path);
    }
    lines.push_back("[DEBUG] resp write:" + c.reply);
    ASSERT_TRUE(logger_->WaitFor(lines.back())) << c.route;
    EXPECT_EQ(logger_->Lines(), lines) << c.route;
  }
}

TEST_F(ServerTest, NonCanonicalPathIsRedirectedBeforeTheHandler) {
  StartService();
  Client client(port());
  Reply get = client.Exchange(Post("//v1/txdepot/./transid?a=1", "", "", "GET"));
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.headers["location"], "/v1/txdepot/transid?a=1");
  EXPECT_EQ(get.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/v1/txdepot/transid?a=1\">Moved Permanently</a>.\n\n");

  Reply post = client.Exchange(
      Post("/v1/x/../txdepot//address/", SignedBody("/v1/txdepot/address/", "STB")));
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.headers["location"], "/v1/txdepot/address/");
  EXPECT_EQ(post.headers.count("content-type"), 0u);
  EXPECT_EQ(post.body, "");
  for (const auto& line : logger_->Lines())
    EXPECT_EQ(line.find("read body"), std::string::npos) << line;
}

TEST_F(ServerTest, InvalidEscapeIsBadRequest) {
  StartService();
  Client client(port());
  Reply r = client.Exchange(Post("/v1/txdepot/%zz", "{}"));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(ServerTest, BodyLimit) {
  StartService();
  {
    Client client(port());  // exactly the limit is read (and is not JSON)
    Reply r = client.Exchange(Post("/v1/txdepot/blockheight", std::string(kMaxBodyBytes, ' ')));
    EXPECT_EQ(r.body, kReply4);
  }
  for (bool chunked : {false, true}) {
    logger_->Clear();
    Client client(port());
    std::string body(kMaxBodyBytes + 1, ' ');
    std::string raw = chunked ? "POST /v1/txdepot/blockheight HTTP/1.1\r\nHost: "
                                "x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                    fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n"
                              : Post("/v1/txdepot/blockheight", body);
    Reply r = client.Exchange(raw);
    EXPECT_EQ(r.status, 200) << chunked;
    EXPECT_EQ(r.body, kReply7) << chunked;
    EXPECT_TRUE(client.ClosedByServer()) << chunked;
    EXPECT_EQ(logger_->Lines(),
              (std::vector<std::string>{"[ERROR] err:http: request body too large",
                                        "[ERROR] send resp:" + kReply7}))
        << chunked;
  }
}

TEST_F(ServerTest, UnreadableBodyIsAnsweredWithCode7) {
  StartService();
  const std::string head = "POST /v1/txdepot/blockheight HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, raw, error;
  } cases[] = {
      {"body shorter than its length", head + "Content-Length: 100\r\n\r\n{\"a\":1}",
       "unexpected EOF"},
      {"malformed chunk", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       beast::error_code(http::error::bad_chunk).message()},
  };
  for (const auto& c : cases) {
    logger_->Clear();
    Client client(port());
    Reply r = client.ExchangeAndHalfClose(c.raw);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, kReply7) << c.name;
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
    EXPECT_EQ(logger_->Lines(),
              (std::vector<std::string>{"[ERROR] err:" + c.error, "[ERROR] send resp:" + kReply7}))
        << c.name;
  }
}

// A head over its limits, or a single field longer than a field holds, is
// answered with 431 and its connection closes; a trailer field too long, or
// endless trailers, end the body with code 7. Other connections go on.
TEST_F(ServerTest, HostileHeadsAreAnswered) {
  StartService();
  const std::string path = "/v1/txdepot/blockheight";
  {
    Client client(port());  // the longest field there is room for is served
    Reply r = client.Exchange(
        Post(path, SignedBody(path, "STB"), "X-A: " + std::string(kMaxFieldBytes, 'a') + "\r\n"));
    EXPECT_EQ(r.body, "blockheight");
  }
  std::string many_fields;
  while (many_fields.size() <= kMaxHeaderBytes)
    many_fields += "X-F: " + std::string(1000, 'f') + "\r\n";
  for (const std::string& fields : {"X-A: " + std::string(kMaxFieldBytes + 1, 'a') + "\r\n",
                                    std::string(kMaxFieldBytes + 1, 'n') + ": v\r\n",
                                    "X-A: " + std::string(70000, 'a') + "\r\n", many_fields}) {
    Client client(port());
    Reply r = client.Exchange(Post(path, SignedBody(path, "STB"), fields));
    EXPECT_EQ(r.status, 431) << fields.size();
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(client.ClosedByServer());
  }
  const std::string chunked =
      "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  std::string endless = chunked;
  while (endless.size() < (size_t{2} << 20)) endless += "X-T: " + std::string(1000, 't') + "\r\n";
  const struct {
    std::string raw;
    http::error error;
  } trailers[] = {
      {chunked + "X-T: " + std::string(900 << 10, 't') + "\r\n\r\n", http::error::header_limit},
      {endless, http::error::buffer_overflow},
  };
  for (const auto& t : trailers) {
    logger_->Clear();
    Client client(port());
    Reply r = client.Exchange(t.raw);
    EXPECT_EQ(r.body, kReply7);
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_EQ(logger_->Lines().front(), "[ERROR] err:" + beast::error_code(t.error).message());
  }
  Client client(port());
  EXPECT_EQ(client.Exchange(Post(path, SignedBody(path, "STB"))).body, "blockheight");
}

// Past the connection limit a new connection waits while every open one has
// a request in progress; once one is idle, the one idle longest is closed to
// admit it.
TEST_F(ServerTest, ConnectionLimit) {
  StartService(2, /*max_connections=*/2);
  Gate gate;
  testing::Started().SetOp(
      [&](const std::string& route, const json::Value&) -> driver::QueryResult {
        if (route == "transid") gate.Pass();
        return route;
      });
  const std::string slow = "/v1/txdepot/transid", fast = "/v1/txdepot/blockheight";
  Client first(port()), second(port());
  asio::write(first.socket(), asio::buffer(Post(slow, SignedBody(slow, "STB"))));
  asio::write(second.socket(), asio::buffer(Post(slow, SignedBody(slow, "STB"))));
  ASSERT_TRUE(gate.WaitForWaiting(2));
  std::promise<std::string> answered;
  std::thread third([&] {
    Client client(port());
    answered.set_value(client.Exchange(Post(fast, SignedBody(fast, "STB"))).body);
  });
  auto reply = answered.get_future();
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  gate.Open();
  EXPECT_EQ(first.Read().body, "transid");
  EXPECT_EQ(reply.get(), "blockheight");
  third.join();
  EXPECT_EQ(second.Read().body, "transid");
}

// With the limit reached by idle keep-alive connections, each new one closes
// the connection idle longest.
TEST_F(ServerTest, IdleConnectionsMakeRoomOldestFirst) {
  StartService(2, /*max_connections=*/2);
  const std::string path = "/v1/txdepot/blockheight";
  // A connection is filed as idle once its reply's write has completed on
  // the server, which the client may see after it has read the reply: each
  // client waits a moment, so that the idle order is the order of the
  // exchanges even on a loaded machine.
  auto exchange = [&](Client& client) {
    std::string body = client.Exchange(Post(path, SignedBody(path, "STB"))).body;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return body;
  };
  Client oldest(port());
  EXPECT_EQ(exchange(oldest), "blockheight");
  Client younger(port());
  EXPECT_EQ(exchange(younger), "blockheight");
  Client newcomer(port());
  EXPECT_EQ(exchange(newcomer), "blockheight");
  EXPECT_TRUE(oldest.ClosedByServer());
  // The newcomer took the oldest one's place; the next one takes the
  // younger one's.
  Client last(port());
  EXPECT_EQ(last.Exchange(Post(path, SignedBody(path, "STB"))).body, "blockheight");
  EXPECT_TRUE(younger.ClosedByServer());
  EXPECT_EQ(newcomer.Exchange(Post(path, SignedBody(path, "STB"))).body, "blockheight");
}

TEST_F(ServerTest, ConnectionPersistence) {
  StartService();
  const std::string path = "/v1/txdepot/blockheight";
  {
    Client client(port());
    client.Exchange(Post(path, SignedBody(path, "STB")));
    Reply second = client.Exchange(Post(path, SignedBody(path, "STB"), "Connection: close\r\n"));
    EXPECT_EQ(second.body, "blockheight");
    EXPECT_EQ(second.headers["connection"], "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    Client client(port());
    std::string body = SignedBody(path, "STB");
    Reply r = client.Exchange("POST " + path + " HTTP/1.0\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.body, "blockheight");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    Client client(port());  // two pipelined requests, answered in order
    std::string body = SignedBody(path, "STB");
    std::string raw = Post(path, "") + Post(path, body);
    EXPECT_EQ(client.Exchange(raw).body, kReply4);
    EXPECT_EQ(client.Read().body, "blockheight");
  }
}

TEST_F(ServerTest, SlowOperationTimesOutWithoutDelayingOthers) {
  StartService(1);  // one queue, one dispatcher: both requests share them
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool slow_returned = false;
  testing::Started().SetOp(
      [&](const std::string& route, const json::Value&) -> driver::QueryResult {
        if (route != "transid") return route;
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::seconds(25), [&] { return release; });
        slow_returned = true;
        cv.notify_all();
        return std::string("late reply");
      });

  const std::string slow_path = "/v1/txdepot/transid";
  std::atomic<bool> slow_answered{false};
  auto slow = std::async(std::launch::async, [&] {
    Client client(port());
    Reply r = client.Exchange(Post(slow_path, SignedBody(slow_path, "STB")));
    slow_answered = true;
    return r;
  });
  ASSERT_TRUE(logger_->WaitFor("[DEBUG] urlpath:" + slow_path));

  const std::string fast_path = "/v1/txdepot/blockheight";
  Client fast(port());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(fast.Exchange(Post(fast_path, SignedBody(fast_path, "STB"))).body, "blockheight");
  EXPECT_FALSE(slow_answered);

  Reply r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kReply1);
  auto lines = logger_->Lines();
  auto timeout_line = std::find(lines.begin(), lines.end(), "[ERROR] deal request timeout");
  ASSERT_NE(timeout_line, lines.end());
  ASSERT_NE(timeout_line + 1, lines.end());
  EXPECT_EQ(*(timeout_line + 1), "[ERROR] send resp:" + kReply1);

  // The operation still runs to its end; its reply is dropped.
  {
    std::unique_lock<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return slow_returned; });
  }
  EXPECT_EQ(fast.Exchange(Post(fast_path, SignedBody(fast_path, "STB"))).body, "blockheight");
  for (const auto& line : logger_->Lines()) EXPECT_EQ(line.find("late reply"), std::string::npos);
}

// A stop whose grace is over ends what the running requests wait on, and
// only then: without requests, nothing is ended.
TEST_F(ServerTest, ShutdownEndsTheWaitsOfRequestsStillRunning) {
  StartService();
  int ended = 0;
  service_->Shutdown(std::chrono::milliseconds(100), [&] { ++ended; });
  EXPECT_EQ(ended, 0);

  StartService();
  Gate gate;  // the operation's wait on the node
  testing::Started().SetOp(
      [&](const std::string& route, const json::Value&) -> driver::QueryResult {
        gate.Pass();
        return route;
      });
  const std::string path = "/v1/txdepot/transid";
  Client client(port());
  asio::write(client.socket(), asio::buffer(Post(path, SignedBody(path, "STB"))));
  ASSERT_TRUE(gate.WaitForWaiting(1));
  service_->Shutdown(std::chrono::milliseconds(100), [&] {
    ++ended;
    gate.Open();
  });
  EXPECT_EQ(ended, 1);
}

size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    n += entry.is_directory() ? 1 : 0;
  return n;
}

// Requests waiting for a slow operation hold no thread: past the workers
// they wait in the queues.
TEST_F(ServerTest, WaitingRequestsHoldNoThread) {
  StartWith(ServiceOptions{.threads = 2, .workers = 4});
  Gate gate;
  testing::Started().SetOp(
      [&](const std::string& route, const json::Value&) -> driver::QueryResult {
        gate.Pass();
        return route;
      });
  const size_t before = ThreadCount();
  constexpr size_t kRequests = 200;
  const std::string path = "/v1/txdepot/transid";
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    asio::write(clients.back()->socket(), asio::buffer(Post(path, SignedBody(path, "STB"))));
  }
  ASSERT_TRUE(gate.WaitForWaiting(4));
  ASSERT_TRUE(logger_->WaitForCount("[DEBUG] path:" + path, kRequests));
  EXPECT_EQ(ThreadCount(), before);
  gate.Open();
  for (auto& client : clients) EXPECT_EQ(client->Read().body, "transid");
}

// A connection that sends nothing is closed after the first-byte timeout; a
// request under way and an idle keep-alive connection have the longer read
// timeout.
TEST_F(ServerTest, SilentConnectionsCloseFirst) {
  StartWith(ServiceOptions{.threads = 2,
                           .first_byte_timeout = std::chrono::milliseconds(200),
                           .read_timeout = std::chrono::seconds(30)});
  const std::string path = "/v1/txdepot/blockheight";
  const std::string request = Post(path, SignedBody(path, "STB"));
  Client kept(port());
  EXPECT_EQ(kept.Exchange(request).body, "blockheight");
  Client under_way(port());
  asio::write(under_way.socket(), asio::buffer(request.substr(0, 20)));
  Client silent(port());
  auto closed = std::async(std::launch::async, [&] { return silent.ClosedByServer(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  std::this_thread::sleep_for(
      std::chrono::milliseconds(200));  // past the short timeout for the others too
  EXPECT_EQ(under_way.Exchange(request.substr(20)).body, "blockheight");
  EXPECT_EQ(kept.Exchange(request).body, "blockheight");
}

// With SignatureMaxAge set, a correctly signed request is refused unless its
// timestamp is Unix seconds near now.
TEST_F(ServerTest, SignatureMaxAgeRefusesStaleTimestamps) {
  StartWith(ServiceOptions{.threads = 2, .signature_max_age = 300});
  const std::string path = "/v1/txdepot/blockheight";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const struct {
    std::string timestamp, reply;
  } cases[] = {
      {std::to_string(now), "blockheight"},
      {std::to_string(now - 60), "blockheight"},
      {std::to_string(now - 3600), kReply3},
      {std::to_string(now + 3600), kReply3},
      {"1700000000", kReply3},
      {"t", kReply3},
  };
  Client client(port());
  for (const auto& c : cases) {
    logger_->Clear();
    EXPECT_EQ(client.Exchange(Post(path, SignedBody(path, "STB", c.timestamp))).body, c.reply)
        << c.timestamp;
    if (c.reply == kReply3) {
      EXPECT_EQ(
          logger_->Lines()[1],
          "[ERROR] check signature err: timestamp is not Unix seconds within 300 seconds of now")
          << c.timestamp;
    }
  }
}

TEST_F(ServerTest, ObserverHearsConnectionsAndReplies) {
  observer_ = std::make_unique<RecordingObserver>();
  auto& observer = static_cast<RecordingObserver&>(*observer_);
  service_ = std::make_unique<Service>(kKey, ServiceOptions{.threads = 2});
  service_->SetObserver(&observer);
  ASSERT_TRUE(service_->Start("127.0.0.1:0").ok());
  testing::Started().SetOp([](const std::string& route, const json::Value&) -> driver::QueryResult {
    if (route == "address") return Status::Error(R"({"errcode":45,"msg":"parments error"})");
    return route;
  });
  testing::Started().SetQuick(
      [](const std::string& route, const json::Value&) -> std::optional<driver::QueryResult> {
        if (route == "blockid")
          return driver::QueryResult(Status::Error(R"({"errcode":43,"msg":"inner error"})"));
        if (route == "transinfo") return driver::QueryResult(std::string());
        return std::nullopt;
      });
  const std::string height = "/v1/txdepot/blockheight";
  const struct {
    std::string target, body, route;
    int errcode;
    std::string coin;  // as the body gave it
  } cases[] = {
      {height, SignedBody(height, "STB"), height, 0, "STB"},
      {"/v1/txdepot/transinfo", SignedBody("/v1/txdepot/transinfo", "STB"), "/v1/txdepot/transinfo",
       0, "STB"},
      {"/v1/txdepot/address", SignedBody("/v1/txdepot/address", "STB"), "/v1/txdepot/address", 45,
       "STB"},
      {"/v1/txdepot/blockid", SignedBody("/v1/txdepot/blockid", "STB"), "/v1/txdepot/blockid", 43,
       "STB"},
      {height, SignedBody(height, "OFF"), height, 9, "OFF"},
      {height, R"({"signature":"00","cointype":"STB"})", height, 3, "STB"},
      {"/v1/other", SignedBody("/v1/other", "STB"), "other", 3, "STB"},
      {height, "nope", height, 4, ""},
  };
  std::vector<std::pair<std::string, int>> expected;
  std::vector<std::string> coins;
  for (const auto& c : cases) {
    Client client(port());
    client.Exchange(Post(c.target, c.body));
    expected.emplace_back(c.route, c.errcode);
    coins.push_back(c.coin);
  }
  ASSERT_TRUE(observer.WaitClosed(static_cast<int>(std::size(cases))));
  EXPECT_EQ(observer.opened(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(observer.Done(), expected);
  EXPECT_EQ(observer.Coins(), coins);
  EXPECT_FALSE(observer.negative_seconds());
}

TEST_F(ServerTest, ListenFailures) {
  StartService();
  const std::string in_use = "127.0.0.1:" + std::to_string(port());
  const struct {
    std::string addr;
    std::string error;
  } cases[] = {
      {in_use, "listen tcp " + in_use + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
  };
  for (const auto& c : cases) {
    Service other(kKey, ServiceOptions{.threads = 1});
    Status s = other.Start(c.addr);
    EXPECT_FALSE(s.ok()) << c.addr;
    EXPECT_EQ(s.message(), c.error);
  }
}

}  // namespace
}  // namespace txg::service
