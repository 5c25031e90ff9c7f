/*
 * Runs the RPC client against a fake HTTP node in the same process and checks the bytes sent, the
 * reply handed back and the lines logged. The usual path is a FakeNode whose handler picks a Reply
 * for each request, a Client pointed at its host and port, one or more RunCall calls, then a
 * comparison with node.requests(). With no info_log set, the client's lines reach standard output,
 * where CaptureStdout picks them up. That helper swaps descriptor 1 for the whole process, so two
 * captures must not overlap.
 */
#include "rpc/rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/fake_node.h"

namespace txg::rpc {
namespace {

using Reply = FakeNode::Reply;
using namespace std::chrono_literals;

// Runs fn with standard output sent to a temporary file; returns what it wrote.
std::string CaptureStdout(const std::function<void()>& fn) {
  // Text already buffered by stdio must go out first, or it would be flushed into the temporary
  // file and counted as fn's output.
  std::fflush(stdout);
  // mkstemp overwrites the six X's in place, so this must be a writable array; the unlink below
  // then uses the finished name.
  char path[] = "/tmp/rpc_test_stdout_XXXXXX";
  int fd = ::mkstemp(path);
  // Keeps the real standard output reachable, since the dup2 below replaces descriptor 1.
  int saved = ::dup(1);
  ::dup2(fd, 1);
  // A failing ASSERT inside fn returns from fn only, so the restore below still runs.
  fn();
  // Output to a file is normally held in the stdio buffer; without this flush it would appear on
  // the real standard output after the restore.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  // Descriptor 1 and fd shared one file offset while fn wrote, which leaves it at the end; the
  // seek back to 0 is what makes the text readable.
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  // Ends on 0 at end of file and on -1 for an error, hence the signed n.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  ::unlink(path);
  return out;
}

// Fields are filled by position, so the order must follow the declaration of Settings: swapping
// two of the strings would still compile.
Settings NodeSettings(const FakeNode& node, std::string password = "") {
  return Settings{"quorvex", std::move(password), node.host(), node.port()};
}

// The form RunCall puts into its error texts: port always present, trailing slash, no user name or
// password.
std::string Url(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// Absent arguments and an empty list are different documents: nullopt becomes null, an empty
// vector becomes [].
TEST(RequestBodyTest, MethodAndParams) {
  struct Case {
    std::string method;
    std::optional<std::vector<Param>> args;
    std::string want;
  };
  // The last row takes each branch of the argument loop: -5 goes out as a signed integer,
  // 18446744073709551615 is the largest uint64_t and would not fit int64_t, and the string shows
  // that the quote, <, & and > are escaped.
  const Case cases[] = {
      {"getblockcount", std::nullopt, R"({"method":"getblockcount","params":null})"},
      {"getrawtransaction", std::vector<Param>{std::string("abc"), uint64_t{1}},
       R"({"method":"getrawtransaction","params":["abc",1]})"},
      {"getblock", std::vector<Param>{}, R"({"method":"getblock","params":[]})"},
      {"x", std::vector<Param>{int64_t{-5}, uint64_t{18446744073709551615u}, std::string("a\"<&>")},
       R"({"method":"x","params":[-5,18446744073709551615,"a\"\u003c\u0026\u003e"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestBody(c.method, c.args), c.want) << c.method;
}

// The whole request as the node receives it, for the credentials and
// connection variants.
TEST(RunCallTest, SendsExactRequestBytes) {
  struct Case {
    std::string user, password;
    bool close;
    std::optional<std::vector<Param>> args;
    std::string credentials, body;
  };
  // The rows cover the three Base64 endings. "quorvex:" is 8 bytes, leaving 2 over, so it ends in
  // one '='; with the 11-byte password it is 19 bytes, leaving 1 over, so "=="; "alice:secret" is
  // 12 bytes and needs no padding. The second password also holds a colon, which goes through
  // unescaped.
  const Case cases[] = {
      {"quorvex", "", false, std::nullopt,
       "cXVvcnZleDo=", R"({"method":"getblockcount","params":null})"},
      {"quorvex", "p@ss:w/rd#%", false, std::vector<Param>{std::string("abc"), uint64_t{1}},
       "cXVvcnZleDpwQHNzOncvcmQjJQ==", R"({"method":"getrawtransaction","params":["abc",1]})"},
      {"alice", "secret", true, std::nullopt, "YWxcN1T6w3LerkR7",
       R"({"method":"getblockcount","params":null})"},
  };
  for (const Case& c : cases) {
    // A new node and client for each case, so that the request list holds exactly one entry.
    FakeNode node([](const FakeNode::Request&) { return Reply::Result("1"); });
    Options options;
    options.close_connection = c.close;
    Client client(Settings{c.user, c.password, node.host(), node.port()}, options);
    // Must agree with the method names written into the expected bodies above.
    std::string method = c.args ? "getrawtransaction" : "getblockcount";
    auto r = client.RunCall(method, c.args);
    ASSERT_TRUE(r.ok()) << r.error();
    // The node wraps the given JSON text in the reply envelope; RunCall returns that envelope
    // unparsed.
    EXPECT_EQ(*r, R"({"result":1,"error":null,"id":null})");

    auto reqs = node.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Header order follows the order of the set calls in RunCall. Content-Length comes last
    // because prepare_payload runs after them, so an optional Connection line sits just before it.
    std::string want =
        "POST / HTTP/1.1\r\n"
        "Host: 127.0.0.1:" +
        std::to_string(node.port()) +
        "\r\n"
        "User-Agent: txgleaner\r\n"
        "Content-Type: application/json\r\n"
        "Authorization: Basic " +
        c.credentials + "\r\n" + (c.close ? "Connection: close\r\n" : "") +
        "Content-Length: " + std::to_string(c.body.size()) +
        "\r\n"
        "\r\n" +
        c.body;
    // Comparing raw bytes also catches an added header, a changed order or different letter case.
    EXPECT_EQ(reqs[0].raw, want) << c.password;
  }
}

TEST(RunCallTest, EmptyMethodSendsNothing) {
  FakeNode node;
  Client client(NodeSettings(node));
  // A placeholder that the lambda overwrites; seeing "unset" in a failure means the call never
  // assigned its result.
  Result<std::string> r = Status::Error("unset");
  std::string out = CaptureStdout([&] { r = client.RunCall("", std::nullopt); });
  EXPECT_EQ(r.error(), "method is not set");
  // The method check comes before any logging or connecting, so neither a line nor a request may
  // appear.
  EXPECT_EQ(out, "");
  EXPECT_TRUE(node.requests().empty());
}

TEST(RunCallTest, EmptyHostMeansLocalhost) {
  FakeNode node([](const FakeNode::Request&) { return Reply::Result("7"); });
  // The empty string overrides the "localhost" default of Settings, which leaves the fallback to
  // RunCall.
  Client client(Settings{"quorvex", "", "", node.port()});
  auto r = client.RunCall("getblockcount", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The Host header carries the substituted name, not the address it resolves to.
  EXPECT_EQ(reqs[0].Header("Host"), "localhost:" + std::to_string(node.port()));
}

// Non-200 replies: the body goes back as data after the status line; an
// empty body is the one failure.
TEST(RunCallTest, NonOkStatus) {
  const std::string error_body =
      R"({"result":null,"error":{"code":-5,"message":"No such block"},"id":null})";
  struct Case {
    Reply reply;
    bool print_response_data;
    std::string want_data, want_error, want_out;
  };
  // An empty want_error marks a call that must succeed. Both printed lines depend on the status
  // not being 200, so the last row prints nothing although print_response_data is on, yet still
  // fails because its body is empty.
  const Case cases[] = {
      {Reply::Status(500, "Internal Server Error", error_body), false, error_body, "",
       " resp.StatusCode: 500 Internal Server Error\n"},
      {Reply::Status(500, "Internal Server Error", error_body), true, error_body, "",
       " resp.StatusCode: 500 Internal Server Error\n cn.responseData: []\n"},
      {Reply::Status(401, "Unauthorized"), false, "", "response data is empty",
       " resp.StatusCode: 401 Unauthorized\n"},
      {Reply::Status(401, "Unauthorized"), true, "", "response data is empty",
       " resp.StatusCode: 401 Unauthorized\n cn.responseData: []\n"},
      {Reply::Status(200, "OK"), true, "", "response data is empty", ""},
  };
  for (const Case& c : cases) {
    FakeNode node([&](const FakeNode::Request&) { return c.reply; });
    Options options;
    options.print_response_data = c.print_response_data;
    Client client(NodeSettings(node, "hunter2"), options);
    Result<std::string> r = Status::Error("unset");
    std::string out = CaptureStdout(
        [&] { r = client.RunCall("getblock", std::vector<Param>{std::string("h")}); });
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want_data);
    } else {
      EXPECT_EQ(r.error(), c.want_error);
    }
    EXPECT_EQ(out, c.want_out) << c.reply.status;
  }
}

TEST(RunCallTest, ConnectionRefusedNamesUrlWithoutCredentials) {
  const uint16_t port = FakeNode::UnusedPort();
  Client client(Settings{"quorvex", "hunter2", "127.0.0.1", port});
  Result<std::string> r = Status::Error("unset");
  std::string out = CaptureStdout([&] { r = client.RunCall("getblockcount", std::nullopt); });
  // Built in two layers: Attempt supplies the text from "dial tcp" on, with the system's message
  // in lower case, and RunCall puts the Post prefix and URL in front. Full equality also proves
  // that the password is absent.
  const std::string want = "Post \"" + Url(port) +
                           "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                           ": connect: connection refused";
  EXPECT_EQ(r.error(), want);
  EXPECT_EQ(out, " cn.client.Do fail: " + want + "\n");
}

// Failures after the connection was made: a node that never answers, hangs
// up without a reply, or cuts the body short.
TEST(RunCallTest, ExchangeFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want_error_part, want_out_label;
  };
  // The first two fail before a complete head arrives, so RunCall wraps the error with the URL.
  // The truncated reply has its head, so it fails in the body stage and returns the bare text
  // under another label.
  const Case cases[] = {
      {"silent", Reply::Silent(), "Client.Timeout exceeded while awaiting headers",
       " cn.client.Do fail: Post \""},
      {"hang up", Reply::HangUp(), "\": EOF", " cn.client.Do fail: Post \""},
      {"truncated", Reply::Truncated(R"({"result":)"), "unexpected EOF",
       " resp.Body read fail: unexpected EOF"},
  };
  for (const Case& c : cases) {
    FakeNode node([&](const FakeNode::Request&) { return c.reply; });
    Options options;
    // Bounds the silent case, which would otherwise wait for the default of 120 seconds.
    options.exchange_timeout = 300ms;
    Client client(NodeSettings(node, "hunter2"), options);
    Result<std::string> r = Status::Error("unset");
    std::string out = CaptureStdout([&] { r = client.RunCall("getblockcount", std::nullopt); });
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.want_error_part), std::string::npos) << c.name << ": " << r.error();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind(c.want_out_label, 0), 0u) << c.name << ": " << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
    EXPECT_EQ(r.error().find("hunter2"), std::string::npos);
    // A fresh connection that fails is not tried again.
    EXPECT_EQ(node.requests().size(), 1u) << c.name;
  }
}

TEST(RunCallTest, BodyOverLimitFails) {
  // The 2000 letters alone exceed the limit of 1000 set below, whatever the envelope adds.
  FakeNode node(
      [](const FakeNode::Request&) { return Reply::Result("\"" + std::string(2000, 'a') + "\""); });
  Options options;
  options.body_limit = 1000;
  Client client(NodeSettings(node), options);
  Result<std::string> r = Status::Error("unset");
  std::string out = CaptureStdout([&] { r = client.RunCall("getblock", std::nullopt); });
  EXPECT_EQ(r.error(), "http: response body too large");
  // The head was already parsed, so this counts as a body failure: no Post prefix, and no status
  // line as the status is 200.
  EXPECT_EQ(out, " resp.Body read fail: http: response body too large\n");
}

// A listener whose accept queue is full leaves further connects unanswered.
TEST(RunCallTest, ConnectTimeout) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // On Linux a backlog of 0 still lets one finished connection queue up, so the first filler below
  // takes that place and nobody ever accepts it.
  ASSERT_EQ(::listen(listener, 0), 0);
  // The bind asked for port 0, so the kernel chose one; getsockname reads it back into addr, which
  // the fillers then connect to.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // A non-blocking connect to the full backlog stays in progress.
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }

  Options options;
  // Attempt uses the earlier of this limit and the whole call's deadline: 200 ms against the
  // default 120 s, so the connect limit is the one that strikes.
  options.connect_timeout = 200ms;
  Client client(Settings{"quorvex", "", "127.0.0.1", port}, options);
  Result<std::string> r = Status::Error("unset");
  std::string out = CaptureStdout([&] { r = client.RunCall("getblockcount", std::nullopt); });
  // A timeout reads differently from a refusal: there is no "connect:" before the reason.
  const std::string want =
      "Post \"" + Url(port) + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout";
  EXPECT_EQ(r.error(), want);
  EXPECT_EQ(out, " cn.client.Do fail: " + want + "\n");
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(RunCallTest, LargeBodyArrivesWhole) {
  // 20 << 20 is 20,971,520 letters, far more than the 64 KiB read buffer, so the body loop must
  // run many times; it stays below the default limit of 512 MiB.
  std::string big = "\"" + std::string(20 << 20, 'f') + "\"";
  FakeNode node([&](const FakeNode::Request&) { return Reply::Result(big); });
  Client client(NodeSettings(node));
  auto r = client.RunCall("getblock", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"({"result":)" + big + R"(,"error":null,"id":null})");
}

TEST(RunCallTest, OutOfRangePort) {
  FakeNode node([](const FakeNode::Request&) { return Reply::Result("1"); });
  const int64_t unused = FakeNode::UnusedPort();
  struct Case {
    int64_t port;
    std::optional<int64_t> replacement;
    bool reaches_node;
  };
  // 70000 and -1 are swapped for the node's port. In the third row the replacement is a port
  // without a listener, so using it by mistake would make the call fail. 65536 is the first value
  // above the range.
  const Case cases[] = {
      {70000, node.port(), true},   {-1, node.port(), true},
      {node.port(), unused, true},  // an in-range port is kept
      {70000, std::nullopt, false}, {65536, std::nullopt, false},
  };
  for (const Case& c : cases) {
    Options options;
    options.out_of_range_port = c.replacement;
    Client client(Settings{"quorvex", "", "127.0.0.1", c.port}, options);
    Result<std::string> r = Status::Error("unset");
    CaptureStdout([&] { r = client.RunCall("getblockcount", std::nullopt); });
    EXPECT_EQ(r.ok(), c.reaches_node) << c.port << " " << r.error();
    if (!c.reaches_node) {
      // Without a replacement the URL in the error keeps the configured port. Only the prefix is
      // compared.
      EXPECT_EQ(r.error().rfind("Post \"http://127.0.0.1:" + std::to_string(c.port) + "/\": ", 0),
                0u)
          << r.error();
    }
  }
  // Only the first three rows reach the node; Attempt turns the other two away before resolving
  // the host.
  EXPECT_EQ(node.requests().size(), 3u);
}

// A host and port that make no URL fail before anything is sent; an IPv6
// literal is the same node with or without its brackets.
TEST(RunCallTest, NodeUrlOfHostAndPort) {
  const int64_t unused = FakeNode::UnusedPort();
  const std::string p = std::to_string(unused);
  // The rows follow the checks in UrlError: control characters first, then a negative port, then
  // the remaining host characters. A newline falls under the first check, while a space is not a
  // control character and is named by the last. The IPv6 rows stop before the system's reason,
  // which depends on the machine's IPv6 set-up.
  struct Case {
    std::string host;
    int64_t port;
    std::string line;  // the printed line, or the start of it
  } cases[] = {
      {"127.0.0.1", -1,
       R"( http.NewRequest fail: parse "http://127.0.0.1:-1/": invalid port ":-1" after host)"},
      {"local host", unused,
       " http.NewRequest fail: parse \"http://local host:" + p +
           "/\": invalid character \" \" in host name"},
      {"a\nb", unused,
       " http.NewRequest fail: parse \"http://a\\nb:" + p +
           "/\": net/url: invalid control character in URL"},
      {"[::1]", unused,
       " cn.client.Do fail: Post \"http://[::1]:" + p + "/\": dial tcp [::1]:" + p + ": connect: "},
      {"::1", unused,
       " cn.client.Do fail: Post \"http://[::1]:" + p + "/\": dial tcp [::1]:" + p + ": connect: "},
  };
  for (const Case& c : cases) {
    Client client(Settings{"quorvex", "secret", c.host, c.port}, Options{});
    Result<std::string> r = Status::Error("unset");
    std::string out = CaptureStdout([&] { r = client.RunCall("getblockcount", std::nullopt); });
    EXPECT_FALSE(r.ok()) << c.host;
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << c.host << ": " << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  }
}

// Kept-alive connections are reused; "Connection: close" gives each call a
// connection of its own.
TEST(RunCallTest, ConnectionReuse) {
  for (bool close : {false, true}) {
    FakeNode node([](const FakeNode::Request&) { return Reply::Result("1"); });
    Options options;
    options.close_connection = close;
    Client client(NodeSettings(node), options);
    // The calls run one after another, so each has returned its connection to the pool before the
    // next looks for one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.RunCall("getblockcount", std::nullopt).ok());
    auto reqs = node.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      // Connections are numbered from 0 in this list: all three requests on 0 when kept alive, or
      // 0, 1, 2 when closed each time.
      EXPECT_EQ(reqs[i].connection, close ? i : 0) << close;
      EXPECT_EQ(reqs[i].Header("Connection"), close ? "close" : "") << close;
    }
  }
}

// An idle connection the node has dropped is retried once on a fresh one; a
// reply the node closes after is not kept.
TEST(RunCallTest, DroppedIdleConnectionIsRetried) {
  // Chooses its answer by method and connection number, so the same method can fail on connection
  // 0 and succeed when sent again on connection 1.
  FakeNode node([](const FakeNode::Request& req) {
    if (req.rpc_method == "close") {
      Reply r = Reply::Result("\"closing\"");
      r.close = true;
      return r;
    }
    // The second request on the first connection: hang up as a node whose
    // idle time-out just struck.
    if (req.connection == 0 && req.rpc_method == "second") return Reply::HangUp();
    return Reply::Result(json::Quote(req.rpc_method));
  });
  Client client(NodeSettings(node));
  // "first" leaves connection 0 idle. "second" reuses it and sees it end before any reply byte,
  // which is the condition for a retry, and goes out again on connection 1. "close" reuses 1,
  // whose reply forbids keeping it, so "after" opens 2.
  auto first = client.RunCall("first", std::nullopt);
  auto second = client.RunCall("second", std::nullopt);
  auto closing = client.RunCall("close", std::nullopt);
  auto after = client.RunCall("after", std::nullopt);
  ASSERT_TRUE(first.ok() && second.ok() && closing.ok() && after.ok())
      << second.error() << after.error();
  EXPECT_EQ(*second, R"({"result":"second","error":null,"id":null})");
  auto reqs = node.requests();
  // Four calls make five requests, because "second" reached the node twice.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].connection, 0);  // hung up
  EXPECT_EQ(reqs[2].connection, 1);  // retried
  EXPECT_EQ(reqs[3].connection, 1);  // answered with Connection: close
  EXPECT_EQ(reqs[4].connection, 2);
}

// A caller's wait before the reading runs once, while the request is already
// at the node; the time-out counts from its end, and a retry on a fresh
// connection does not wait again.
TEST(RunCallTest, ReplyIsReadAfterTheCallersWait) {
  // set_value may run only once on a promise, so the handler relies on "waited" being sent a
  // single time.
  std::promise<void> arrived;
  std::future<void> arrival = arrived.get_future();
  FakeNode node([&](const FakeNode::Request& req) {
    if (req.rpc_method == "waited") arrived.set_value();
    if (req.connection == 0 && req.rpc_method == "retried") return Reply::HangUp();
    return Reply::Result(json::Quote(req.rpc_method));
  });
  Options options;
  // The callback below sleeps for 600 ms, twice this limit, so the call succeeds only if the
  // reading gets a new 300 ms counted from the callback's return.
  options.exchange_timeout = 300ms;
  Client client(NodeSettings(node), options);

  int waits = 0;
  bool at_node = false;
  auto waited = client.RunCall("waited", std::nullopt, [&] {
    ++waits;
    // Becomes true only if the request went out while the callback was still running; the 5 s
    // bound turns a hang into a failed check.
    at_node = arrival.wait_for(5s) == std::future_status::ready;
    std::this_thread::sleep_for(600ms);  // past the time-out
  });
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_EQ(*waited, R"({"result":"waited","error":null,"id":null})");
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(at_node);

  // Reuses connection 0, where the node hangs up. The callback runs with that first attempt and is
  // not passed to the second, so waits rises from 1 to 2, not to 3.
  auto retried = client.RunCall("retried", std::nullopt, [&] { ++waits; });
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(*retried, R"({"result":"retried","error":null,"id":null})");
  EXPECT_EQ(waits, 2);
  auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].connection, 1);
}

// Cancel ends a call waiting on a silent node and one whose reading the
// caller holds back, at once; later calls fail without reaching the node.
TEST(RunCallTest, CancelEndsCallsInFlightAndLater) {
  // The two arrival promises prove that both calls are in flight before Cancel; the third holds
  // the callback until Cancel has returned.
  std::promise<void> silent_arrived, held_arrived, cancelled;
  std::shared_future<void> cancel_done = cancelled.get_future().share();
  FakeNode node([&](const FakeNode::Request& req) {
    if (req.rpc_method == "silent") {
      silent_arrived.set_value();
      return Reply::Silent();
    }
    if (req.rpc_method == "held") held_arrived.set_value();
    return Reply::Result(json::Quote(req.rpc_method));
  });
  Options options;
  options.exchange_timeout = 60s;  // far beyond the waits below
  // The calls log from their own threads, so the collected lines need a lock.
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  options.info_log = [&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  };
  Client client(NodeSettings(node), options);
  ASSERT_TRUE(client.RunCall("warm", std::nullopt).ok());  // leaves an idle connection

  auto silent =
      std::async(std::launch::async, [&] { return client.RunCall("silent", std::nullopt); });
  auto held = std::async(std::launch::async, [&] {
    return client.RunCall("held", std::nullopt, [&] { cancel_done.wait(); });
  });
  ASSERT_EQ(silent_arrived.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(held_arrived.get_future().wait_for(10s), std::future_status::ready);
  // Cancel must come before the release: once its callback returned, the held call could read its
  // complete reply and succeed.
  client.Cancel();
  cancelled.set_value();

  // Finishing within 10 s, against an exchange limit of 60 s, shows that Cancel ended the calls
  // and not their time-out.
  ASSERT_EQ(silent.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  const std::string want = "Post \"" + Url(node.port()) + "\": net/http: request canceled";
  // Braced initialisers run from left to right, so "later" starts after the other two have ended.
  // Run finds the cancelled flag set and returns before any I/O starts.
  Result<std::string> results[] = {silent.get(), held.get(), client.RunCall("later", std::nullopt)};
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), want);
  }
  // The three are "warm", "silent" and "held"; the cancelled calls are not retried either, even on
  // a reused connection.
  EXPECT_EQ(node.requests().size(), 3u);  // nothing of the later call
  std::lock_guard lock(lines_mutex);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), " cn.client.Do fail: " + want), 3);
}

// Many callers at once each get the reply to their own request.
TEST(RunCallTest, ConcurrentCallsGetTheirOwnReplies) {
  FakeNode node;
  node.On("echo", [](const json::Value& params) {
    return Reply::Result(json::Quote(params.array().at(0).text()));
  });
  Options options;
  // Fewer places than the 16 threads, so returned connections beyond four idle ones are dropped
  // and calls mix reused with new connections.
  options.pool_size = 4;
  Client client(NodeSettings(node), options);
  std::vector<std::thread> threads;
  // One slot for each thread, sized before they start, so they write without a lock; the checks
  // run after the join.
  std::vector<std::string> failures(16);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Unique over all 400 calls, for example "3/7" for thread 3, call 7, so a reply delivered
        // to the wrong caller cannot match.
        std::string tag = std::to_string(t) + "/" + std::to_string(i);
        auto r = client.RunCall("echo", std::vector<Param>{tag});
        std::string want = R"({"result":")" + tag + R"(","error":null,"id":null})";
        if (!r.ok() || *r != want) {
          failures[t] = tag + ": " + (r.ok() ? *r : r.error());
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(FakeNodeTest, UnknownMethodGetsNodeError) {
  FakeNode node;
  node.On("getblockcount", [](const json::Value&) { return Reply::Result("5"); });
  Client client(NodeSettings(node));
  std::string out = CaptureStdout([&] {
    auto known = client.RunCall("getblockcount", std::nullopt);
    ASSERT_TRUE(known.ok());
    EXPECT_EQ(*known, R"({"result":5,"error":null,"id":null})");
    auto unknown = client.RunCall("nosuchmethod", std::nullopt);
    // A 404 is still a successful call, since its body carries the node's error object.
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(*unknown,
              R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":null})");
  });
  // One line only: the known method was answered with status 200, which prints nothing.
  EXPECT_EQ(out, " resp.StatusCode: 404 Not Found\n");
}

TEST(InitRpcConfigTest, ReplacesOnlyGivenValuesAndMasksPassword) {
  struct Case {
    std::string user, password, host;
    int64_t port;
    Settings want;
  };
  const Settings defaults{"quorvex", "", "localhost", 9332};
  // Empty texts and port 0 mean "keep", so the second row changes only the port. The third shows
  // that 70000 is stored unchecked; the range matters only when a call is made.
  const Case cases[] = {
      {"", "", "", 0, defaults},
      {"", "", "", 8555, {"quorvex", "", "localhost", 8555}},
      {"bob", "p@ss:w/rd", "10.0.0.9", 70000, {"bob", "p@ss:w/rd", "10.0.0.9", 70000}},
  };
  for (const Case& c : cases) {
    Client client(defaults);
    bool ok = false;
    std::string out =
        CaptureStdout([&] { ok = client.InitRpcConfig(c.user, c.password, c.host, c.port); });
    EXPECT_TRUE(ok);
    Settings got = client.settings();
    EXPECT_EQ(got.user, c.want.user);
    EXPECT_EQ(got.password, c.want.password);
    EXPECT_EQ(got.host, c.want.host);
    EXPECT_EQ(got.port, c.want.port);
    // The mask is the same six asterisks for an empty password as for a set one, so it does not
    // tell whether there is one.
    EXPECT_EQ(out,
              "default rpc config: quorvex ****** localhost 9332\n"
              "current rpc config: " +
                  c.want.user + " ****** " + c.want.host + " " + std::to_string(c.want.port) +
                  "\n");
  }
}

TEST(InitRpcConfigTest, SecondCallStartsFromCurrentValues) {
  Client client;
  CaptureStdout([&] { client.InitRpcConfig("bob", "pw", "", 0); });
  // The line labelled "default" shows the values in force before the call, here "bob" from the
  // first call, with port 8332 kept because that call passed 0.
  std::string out = CaptureStdout([&] { client.InitRpcConfig("", "", "", 1); });
  EXPECT_EQ(out,
            "default rpc config: bob ****** localhost 8332\ncurrent rpc config: bob ****** "
            "localhost 1\n");
}

}  // namespace
}  // namespace txg::rpc
