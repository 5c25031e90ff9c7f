// Test doubles for the service tests: a configurable stub driver and a
// logger that keeps its lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "log/log.h"
#include "service/observer.h"
#include "service/signature.h"

namespace txg::service::testing {

// Every operation runs `op` (set per test) with the route's name.
class StubDriver : public driver::Template {
 public:
  using Op =
      std::function<driver::QueryResult(const std::string& route, const json::Value& request)>;
  // Gives the answers without a worker, with the route's name; none by
  // default. The block height route has none.
  using Quick = std::function<std::optional<driver::QueryResult>(const std::string& route,
                                                                 const json::Value& request)>;

  explicit StubDriver(bool started) : started_(started) {}
  void SetOp(Op op) {
    std::lock_guard<std::mutex> lock(mu_);
    op_ = std::move(op);
  }
  void SetQuick(Quick quick) {
    std::lock_guard<std::mutex> lock(mu_);
    quick_ = std::move(quick);
  }

  bool InitDriver() override { return started_; }
  bool Started() const override { return started_; }
  driver::QueryResult QueryBlockHeight(const json::Value& r) override {
    return Call("blockheight", r);
  }
  driver::QueryResult QueryBlockInfo(const json::Value& r) override { return Call("blockinfo", r); }
  driver::QueryResult QueryByAddress(const json::Value& r) override { return Call("address", r); }
  driver::QueryResult QueryByBlockId(const json::Value& r) override { return Call("blockid", r); }
  driver::QueryResult QueryByTransId(const json::Value& r) override { return Call("transid", r); }
  driver::QueryResult QueryTransInfo(const json::Value& r) override { return Call("transinfo", r); }
  std::optional<driver::QueryResult> QueryBlockInfoWithin(const json::Value& r,
                                                          const driver::QuickBudget&) override {
    return Quickly("blockinfo", r);
  }
  std::optional<driver::QueryResult> QueryByAddressWithin(const json::Value& r,
                                                          const driver::QuickBudget&) override {
    return Quickly("address", r);
  }
  std::optional<driver::QueryResult> QueryByBlockIdWithin(const json::Value& r,
                                                          const driver::QuickBudget&) override {
    return Quickly("blockid", r);
  }
  std::optional<driver::QueryResult> QueryByTransIdWithin(const json::Value& r,
                                                          const driver::QuickBudget&) override {
    return Quickly("transid", r);
  }
  std::optional<driver::QueryResult> QueryTransInfoWithin(const json::Value& r,
                                                          const driver::QuickBudget&) override {
    return Quickly("transinfo", r);
  }

 private:
  std::optional<driver::QueryResult> Quickly(const std::string& route, const json::Value& r) {
    Quick quick;
    {
      std::lock_guard<std::mutex> lock(mu_);
      quick = quick_;
    }
    if (!quick) return std::nullopt;
    return quick(route, r);
  }
  driver::QueryResult Call(const std::string& route, const json::Value& r) {
    Op op;
    {
      std::lock_guard<std::mutex> lock(mu_);
      op = op_;
    }
    if (!op) return std::string(route);
    return op(route, r);
  }

  const bool started_;
  std::mutex mu_;  // guards op_ and quick_
  Op op_;
  Quick quick_;
};

// Registers the stubs afresh: "STB" (started) and "OFF" (registered, never
// started). The objects live for the whole process, since workers of an
// earlier test may still be inside them.
inline StubDriver& Started() {
  static auto* d = new StubDriver(true);
  return *d;
}
inline StubDriver& NotStarted() {
  static auto* d = new StubDriver(false);
  return *d;
}
inline void RegisterStubs() {
  driver::ClearRegistryForTest();
  Started().SetOp(nullptr);
  Started().SetQuick(nullptr);
  NotStarted().SetQuick(nullptr);
  driver::Register("STB", std::shared_ptr<driver::Template>(&Started(), [](driver::Template*) {}));
  driver::Register("OFF",
                   std::shared_ptr<driver::Template>(&NotStarted(), [](driver::Template*) {}));
}

// Keeps "[LEVEL] message" for every line.
class CaptureLogger : public log::Logger {
 public:
  void Write(log::Level level, std::string_view, int, std::string_view message) override {
    static const char* names[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back("[" + std::string(names[level]) + "] " + std::string(message));
    cv_.notify_all();
  }
  bool Enabled(log::Level) const override { return true; }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Waits (boundedly) until `line` has been written; true when it was.
  bool WaitFor(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l == line) return true;
      return false;
    });
  }
  // Waits (boundedly) until `line` has been written `count` times.
  bool WaitForCount(const std::string& line, size_t count,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline constexpr const char* kKey = "0123456789ABCDEF";

// A signed envelope: the time stamp and its signature over `path` with
// `key`, then `rest` (further members, each with its leading comma).
inline std::string SignedEnvelope(const std::string& path, const std::string& rest,
                                  const std::string& key = kKey,
                                  const std::string& ts = "1700000000") {
  return R"({"timestamp":")" + ts + R"(","signature":")" + Signature(path, ts, key) + R"(")" +
         rest + "}";
}

// A request body signed with kKey.
inline std::string SignedBody(const std::string& path, const std::string& coin,
                              const std::string& ts = "1700000000") {
  return SignedEnvelope(path, R"(,"cointype":")" + coin + R"(")", kKey, ts);
}

// Holds driver operations until opened, counting those held.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  bool WaitForWaiting(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~Gate() { Open(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Hears what the server reports: connections and answered requests.
class RecordingObserver : public RequestObserver {
 public:
  void ConnectionOpened() override {
    std::lock_guard lock(mu_);
    ++opened_;
  }
  void ConnectionClosed() override {
    std::lock_guard lock(mu_);
    ++closed_;
    cv_.notify_all();
  }
  void RequestDone(std::string_view route, std::string_view coin, int errcode,
                   double seconds) override {
    std::lock_guard lock(mu_);
    done_.emplace_back(std::string(route), errcode);
    coins_.emplace_back(coin);
    if (seconds < 0) negative_seconds_ = true;
  }
  std::vector<std::pair<std::string, int>> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // The coin of each request in Done, in the same order.
  std::vector<std::string> Coins() {
    std::lock_guard lock(mu_);
    return coins_;
  }
  bool WaitClosed(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_ >= count; });
  }
  int opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  bool negative_seconds() {
    std::lock_guard lock(mu_);
    return negative_seconds_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int opened_ = 0, closed_ = 0;
  bool negative_seconds_ = false;
  std::vector<std::string> coins_;
  std::vector<std::pair<std::string, int>> done_;
};

}  // namespace txg::service::testing
