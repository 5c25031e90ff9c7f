#include "app/supervisor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "app/notify.h"
#include "testing/sync_health.h"

namespace txg::app {
namespace {

using driver::SyncHealth;
using driver::SyncState;

using testing::Health;

TEST(Supervisor, StatusNamesEachCoinAndTheWatchdogWantsNoneStopped) {
  const std::vector<admin::CoinHealth> running = {
      {"BTC", Health(SyncState::kInSync, 112, 113)},
      {"LTC", Health(SyncState::kWaitingForNode, std::nullopt, std::nullopt)},
      {"BCC", Health(SyncState::kAheadOfNode, 14, 2, "the index stands at height 14")}};
  EXPECT_EQ(StatusText(running),
            "BTC: in sync, mirrored 112, node 113; LTC: waiting for the node, mirrored ?, node ?; "
            "BCC: ahead of the node, mirrored 14, node 2 (the index stands at height 14)");
  EXPECT_TRUE(AllRunning(running));
  const std::vector<admin::CoinHealth> stopped = {
      {"BTC", Health(SyncState::kSynchronising, 5, 113)},
      {"LTC", Health(SyncState::kStopped, std::nullopt, 7, "index\nlocked")}};
  EXPECT_EQ(StatusText(stopped),
            "BTC: synchronising, mirrored 5, node 113; LTC: stopped, mirrored ?, node 7 (index "
            "locked)");
  EXPECT_FALSE(AllRunning(stopped));
  EXPECT_EQ(StatusText({}), "no coins");
  EXPECT_TRUE(AllRunning({}));
}

// A driver whose health the test sets.
class SetDriver : public driver::Template {
 public:
  bool InitDriver() override { return true; }
  bool Started() const override { return true; }
  SyncHealth Health() const override {
    std::lock_guard lock(mu_);
    return health_;
  }
  void Set(SyncHealth h) {
    std::lock_guard lock(mu_);
    health_ = std::move(h);
  }
  driver::QueryResult QueryBlockHeight(const json::Value&) override { return Unused(); }
  driver::QueryResult QueryBlockInfo(const json::Value&) override { return Unused(); }
  driver::QueryResult QueryByAddress(const json::Value&) override { return Unused(); }
  driver::QueryResult QueryByBlockId(const json::Value&) override { return Unused(); }
  driver::QueryResult QueryByTransId(const json::Value&) override { return Unused(); }
  driver::QueryResult QueryTransInfo(const json::Value&) override { return Unused(); }

 private:
  static driver::QueryResult Unused() { return Status::Error("not a query driver"); }
  mutable std::mutex mu_;
  SyncHealth health_;
};

// A datagram socket standing in for the service manager's, named by
// NOTIFY_SOCKET while it lives.
class ManagerSocket {
 public:
  explicit ManagerSocket(const char* watchdog_usec) {
    path_ = "/tmp/txg-notify-" + std::to_string(::getpid());
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    ::setenv("WATCHDOG_USEC", watchdog_usec, 1);
    ::unsetenv("WATCHDOG_PID");
  }
  ~ManagerSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next message, or "" after `ms` milliseconds without one.
  std::string Next(int ms = 5000) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(Supervisor, FeedsTheWatchdogOnlyWhileNoDriverHasStopped) {
  ManagerSocket manager("200000");  // fed every 100 ms
  SetDriver btc, ltc;
  btc.Set(Health(SyncState::kInSync, 112, 113));
  ltc.Set(Health(SyncState::kSynchronising, 5, 113));
  const Notifier notifier;
  ASSERT_TRUE(notifier.enabled());
  EXPECT_EQ(notifier.watchdog(), std::chrono::microseconds(200000));
  Supervisor supervisor({{"BTC", &btc}, {"LTC", &ltc}}, notifier);
  EXPECT_EQ(manager.Next(300), "") << "nothing before the listeners are up";
  supervisor.Ready();
  EXPECT_EQ(manager.Next(),
            "READY=1\nSTATUS=BTC: in sync, mirrored 112, node 113; LTC: synchronising, mirrored "
            "5, node 113\nWATCHDOG=1\n");
  EXPECT_EQ(manager.Next(), "WATCHDOG=1\n");
  ltc.Set(Health(SyncState::kInSync, 112, 113));
  std::string next = manager.Next();
  if (next == "WATCHDOG=1\n") next = manager.Next();  // one sent before the change
  EXPECT_EQ(next,
            "STATUS=BTC: in sync, mirrored 112, node 113; LTC: in sync, mirrored 112, node "
            "113\nWATCHDOG=1\n");

  ltc.Set(Health(SyncState::kStopped, 112, 113, "a fork deeper than MaxReorgDepth"));
  next = manager.Next();
  if (next == "WATCHDOG=1\n") next = manager.Next();
  EXPECT_EQ(next,
            "STATUS=BTC: in sync, mirrored 112, node 113; LTC: stopped, mirrored 112, node 113 (a "
            "fork deeper than MaxReorgDepth)\n");
  EXPECT_EQ(manager.Next(500), "") << "the watchdog starves";
  supervisor.Stopping();
  EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=stopping");
  supervisor.Stopping();
  EXPECT_EQ(manager.Next(200), "");
}

TEST(Supervisor, WithoutAManagerNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  const Notifier notifier;
  EXPECT_FALSE(notifier.enabled());
  EXPECT_FALSE(notifier.watchdog().has_value());
  SetDriver btc;
  Supervisor supervisor({{"BTC", &btc}}, notifier);
  supervisor.Ready();
  supervisor.Stopping();
}

}  // namespace
}  // namespace txg::app
