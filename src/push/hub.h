// The subscriptions' hub: the coins' collectors tell it of mirrored blocks
// and reorganisations, and their mempool views of the transactions they
// admit (through one event sink per coin), and its own thread
// turns each into the frames of every matching subscriber, put on that
// subscriber's bounded queue. Neither a collector nor the hub ever waits for
// a subscriber: a subscriber whose queue is full is dropped as slow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "driver/chain_events.h"
#include "driver/mempool_events.h"

namespace txg::push {

struct HubOptions {
  size_t max_connections = 1000;  // subscribed connections open at once
  size_t max_addresses = 1000;    // addresses one subscription may watch
  size_t max_queued = 10000;      // frames waiting for one subscriber
};

// What a subscription asks for.
struct Filter {
  bool blocks = false;
  // The watched addresses' transactions also as they enter the mempool
  // view, before their block.
  bool unconfirmed = false;
  std::unordered_set<std::string> addresses;
};

// One subscribed connection's side of the hub. Thread-safe.
class Subscriber {
 public:
  // `wake` is called, from the hub's thread, when a frame comes to an empty
  // queue that was drained (Next gave nullopt) and when the subscriber is
  // dropped as slow; it must return at once.
  Subscriber(std::string cointype, Filter filter, size_t max_queued, std::function<void()> wake);

  const std::string& cointype() const { return cointype_; }

  // The next frame to send, oldest first; nullopt when none is queued (the
  // next frame then wakes the connection).
  std::optional<std::string> Next();
  // True once the queue overflowed: the connection is to close as slow.
  bool slow() const;
  // Frames queued now.
  size_t queued() const;

  // Adds and removes watched addresses (removals first); false, changing
  // nothing, when the addresses would then be more than `max`.
  bool Change(const std::vector<std::string>& add, const std::vector<std::string>& remove,
              size_t max);
  size_t address_count() const;

  // No wake from now on; the connection is going. Returns once no wake runs.
  void Detach();

 private:
  friend class Hub;
  // The hub's thread: queues the frames that `make` builds (given the next
  // seq) for what the filter matches; false when the subscriber is now slow.
  bool OfferBlock(const driver::BlockMirrored& block,
                  const std::multimap<std::string_view, size_t>& by_address);
  bool OfferReorg(const driver::ChainUndone& undone);
  bool OfferUnconfirmed(const driver::UnconfirmedTx& tx);
  bool Push(std::string frame);  // under mu_
  void WakeIfNeeded();           // under mu_

  const std::string cointype_;
  const size_t max_queued_;
  mutable std::mutex mu_;
  Filter filter_;
  std::function<void()> wake_;
  std::deque<std::string> queue_;
  uint64_t seq_ = 0;
  bool waiting_ = true;  // the connection waits for a wake
  bool slow_ = false;
};

struct HubFigures {
  uint64_t connections = 0;  // subscribed connections open (admitted)
  uint64_t events_sent = 0;  // frames written to clients
  uint64_t slow_closed = 0;  // subscribers dropped for a full queue
};

class Hub {
 public:
  explicit Hub(HubOptions options = {});
  ~Hub();  // stops the thread
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const HubOptions& options() const { return options_; }

  // The sinks of one coin's collector and of its mempool view, named by
  // its cointype; they live as long as the hub.
  driver::ChainEventSink& SinkFor(const std::string& cointype);
  driver::MempoolEventSink& MempoolSinkFor(const std::string& cointype);

  // A place for one subscribed connection, held while it is open; null when
  // max_connections are open, or once the hub is closed.
  class Admission;
  std::unique_ptr<Admission> Admit();

  // Adds a subscriber; it gets the events told from now on.
  std::shared_ptr<Subscriber> Subscribe(std::string cointype, Filter filter,
                                        std::function<void()> wake);
  // Takes it off the hub and detaches it.
  void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

  // Frames a connection has written.
  void NoteSent(uint64_t frames) { events_sent_ += frames; }
  HubFigures Figures() const;

  // Detaches every subscriber and admits none from now on: for a front end
  // about to stop its connections' threads.
  void Close();

  // Waits until every event told so far has been put on the queues (tests).
  void Flush();

 private:
  class CoinSink;
  CoinSink& CoinSinkFor(const std::string& cointype);
  struct Told {
    std::string cointype;
    std::variant<driver::BlockMirrored, driver::ChainUndone, driver::UnconfirmedTx> event;
  };
  void Tell(Told told);
  void Run();
  void FanOut(const Told& told);

  const HubOptions options_;
  std::atomic<uint64_t> admitted_{0};
  std::atomic<uint64_t> events_sent_{0};
  std::atomic<uint64_t> slow_closed_{0};
  std::atomic<bool> closed_{false};

  std::mutex sinks_mu_;
  std::map<std::string, std::unique_ptr<CoinSink>> sinks_;

  std::mutex subscribers_mu_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;

  std::mutex inbox_mu_;
  std::condition_variable inbox_cv_;
  std::condition_variable drained_cv_;
  std::deque<Told> inbox_;
  bool busy_ = false;  // an event is being fanned out
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is there
};

class Hub::Admission {
 public:
  explicit Admission(std::atomic<uint64_t>& count) : count_(count) {}
  ~Admission() { --count_; }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  std::atomic<uint64_t>& count_;
};

}  // namespace txg::push
