/*
 * Turns chain and mempool events into JSON frames on each matching subscriber's queue. A sink call
 * only appends the event to the inbox and signals; the hub's thread takes events out one by one,
 * copies the subscriber list and offers the event to those of its cointype, which number and queue
 * their own frames. Connections pull frames with Next and are woken again only after it has come
 * back empty. A wake runs under that subscriber's mutex, so calling back into the same subscriber
 * from it would deadlock.
 */
#include "push/hub.h"

#include <algorithm>

#include "push/frames.h"

namespace txg::push {

Subscriber::Subscriber(std::string cointype, Filter filter, size_t max_queued,
                       std::function<void()> wake)
    : cointype_(std::move(cointype)),
      max_queued_(max_queued),
      filter_(std::move(filter)),
      wake_(std::move(wake)) {}

std::optional<std::string> Subscriber::Next() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    // Set under the lock that saw the queue empty, so a frame cannot arrive in between and go
    // without a wake.
    waiting_ = true;
    return std::nullopt;
  }
  std::string frame = std::move(queue_.front());
  queue_.pop_front();
  return frame;
}

bool Subscriber::slow() const {
  std::lock_guard lock(mu_);
  return slow_;
}

size_t Subscriber::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Works on a copy, so a refused change leaves the filter whole. An address in both lists ends up
// watched, and repeats count once because the limit is tested on the finished set.
bool Subscriber::Change(const std::vector<std::string>& add, const std::vector<std::string>& remove,
                        size_t max) {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> next = filter_.addresses;
  for (const std::string& a : remove) next.erase(a);
  for (const std::string& a : add) next.insert(a);
  if (next.size() > max) return false;
  filter_.addresses = std::move(next);
  return true;
}

size_t Subscriber::address_count() const {
  std::lock_guard lock(mu_);
  return filter_.addresses.size();
}

// Taking mu_ waits out a wake that is running, so what wake_ captured may be destroyed once this
// returns. The null wake_ is also the mark by which the Offer methods know a detached subscriber.
void Subscriber::Detach() {
  std::lock_guard lock(mu_);
  wake_ = nullptr;
  queue_.clear();
}

bool Subscriber::Push(std::string frame) {
  if (slow_) return false;
  // With max_queued 3, a fourth unread frame overflows and the three queued go with it. Next then
  // gives nullopt as for an idle queue, so the connection has to ask slow() to tell the two apart.
  // The wake is made here because WakeIfNeeded does nothing on an empty queue.
  if (queue_.size() >= max_queued_) {
    slow_ = true;
    queue_.clear();
    if (wake_) wake_();
    return false;
  }
  queue_.push_back(std::move(frame));
  return true;
}

// Called once an event's frames are all queued. Clearing waiting_ first limits it to one wake per
// drain, however many frames follow.
void Subscriber::WakeIfNeeded() {
  if (waiting_ && !queue_.empty() && wake_) {
    waiting_ = false;
    wake_();
  }
}

// A block's address events come first, in block order, then its block event.
bool Subscriber::OfferBlock(const driver::BlockMirrored& block,
                            const std::multimap<std::string_view, size_t>& by_address) {
  std::lock_guard lock(mu_);
  if (!wake_) return true;  // detached: nobody reads
  std::vector<size_t> matched;
  if (!filter_.addresses.empty()) {
    // Loops over the smaller side: 2 watched addresses against 4 activity entries are looked up in
    // the map, while 51 against 3 are matched by walking the block.
    if (filter_.addresses.size() < by_address.size()) {
      for (const std::string& a : filter_.addresses) {
        auto [from, to] = by_address.equal_range(a);
        for (auto it = from; it != to; ++it) matched.push_back(it->second);
      }
      // Lookups come out in the set's order, not the block's; sorting the indexes restores block
      // order.
      std::sort(matched.begin(), matched.end());
    } else {
      for (size_t i = 0; i < block.activity.size(); ++i) {
        if (filter_.addresses.contains(block.activity[i].address)) matched.push_back(i);
      }
    }
  }
  // seq_ advances only for a frame this subscriber is offered, so its numbers run without gaps
  // whatever the filter skips.
  for (size_t i : matched) {
    const driver::AddressActivity& a = block.activity[i];
    if (!Push(AddressFrame(a.address, cointype_, block.height, ++seq_, a.txid))) return false;
  }
  if (filter_.blocks && !Push(BlockFrame(cointype_, block.hash, block.height, ++seq_)))
    return false;
  WakeIfNeeded();
  return true;
}

// A transaction entering the mempool view, for a subscription that asked:
// once per watched address it lists, without a height.
bool Subscriber::OfferUnconfirmed(const driver::UnconfirmedTx& tx) {
  std::lock_guard lock(mu_);
  // True here means "not slow": a false would make FanOut drop the subscriber and count it.
  if (!wake_ || !filter_.unconfirmed) return true;
  for (const std::string& a : tx.addresses) {
    if (filter_.addresses.contains(a) &&
        !Push(AddressFrame(a, cointype_, std::nullopt, ++seq_, tx.txid)))
      return false;
  }
  WakeIfNeeded();
  return true;
}

// Every subscriber hears of a reorganisation: its address events may name
// blocks that are gone.
bool Subscriber::OfferReorg(const driver::ChainUndone& undone) {
  std::lock_guard lock(mu_);
  if (!wake_) return true;
  if (!Push(ReorgFrame(cointype_, undone.forkheight, undone.hash, ++seq_, undone.undone)))
    return false;
  WakeIfNeeded();
  return true;
}

// Stamps one coin's events with its cointype on the collector's or mempool view's own thread. One
// object serves both interfaces.
class Hub::CoinSink : public driver::ChainEventSink, public driver::MempoolEventSink {
 public:
  CoinSink(Hub& hub, std::string cointype) : hub_(hub), cointype_(std::move(cointype)) {}
  void BlockWritten(driver::BlockMirrored block) override {
    hub_.Tell({cointype_, std::move(block)});
  }
  void Reorganised(driver::ChainUndone undone) override {
    hub_.Tell({cointype_, std::move(undone)});
  }
  void TransactionAdmitted(driver::UnconfirmedTx tx) override {
    hub_.Tell({cointype_, std::move(tx)});
  }

 private:
  Hub& hub_;
  const std::string cointype_;
};

Hub::Hub(HubOptions options) : options_(options), thread_([this] { Run(); }) {}

Hub::~Hub() {
  {
    // Set under the inbox lock, so Run cannot miss it between testing its condition and going to
    // sleep. The join then waits until the events still in the inbox are fanned out.
    std::lock_guard lock(inbox_mu_);
    stopping_ = true;
  }
  inbox_cv_.notify_all();
  thread_.join();
}

Hub::CoinSink& Hub::CoinSinkFor(const std::string& cointype) {
  std::lock_guard lock(sinks_mu_);
  // The map owns each sink through a pointer, so a returned reference stays good as other coins
  // are added.
  auto& sink = sinks_[cointype];
  if (!sink) sink = std::make_unique<CoinSink>(*this, cointype);
  return *sink;
}

driver::ChainEventSink& Hub::SinkFor(const std::string& cointype) {
  return CoinSinkFor(cointype);
}

driver::MempoolEventSink& Hub::MempoolSinkFor(const std::string& cointype) {
  return CoinSinkFor(cointype);
}

std::unique_ptr<Hub::Admission> Hub::Admit() {
  if (closed_) return nullptr;
  uint64_t open = admitted_.load();
  // A failed exchange reloads `open`, so the limit is tested again: with 999 of 1000 open, two
  // racing callers cannot both take the last place.
  do {
    if (open >= options_.max_connections) return nullptr;
  } while (!admitted_.compare_exchange_weak(open, open + 1));
  return std::make_unique<Admission>(admitted_);
}

// After Close the caller still gets an object, not null, but a detached one that receives nothing.
std::shared_ptr<Subscriber> Hub::Subscribe(std::string cointype, Filter filter,
                                           std::function<void()> wake) {
  auto subscriber = std::make_shared<Subscriber>(std::move(cointype), std::move(filter),
                                                 options_.max_queued, std::move(wake));
  std::lock_guard lock(subscribers_mu_);
  // Checked under the lock Close takes: a subscriber added after Close
  // would be woken on a stopped front end.
  if (closed_)
    subscriber->Detach();
  else
    subscribers_.push_back(subscriber);
  return subscriber;
}

void Hub::Unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  // Detached first because FanOut may hold a copy of the list with this subscriber in it; its
  // offer then does nothing. Erasing one already dropped as slow is harmless.
  subscriber->Detach();
  std::lock_guard lock(subscribers_mu_);
  std::erase(subscribers_, subscriber);
}

HubFigures Hub::Figures() const {
  return {admitted_.load(), events_sent_.load(), slow_closed_.load()};
}

void Hub::Close() {
  std::vector<std::shared_ptr<Subscriber>> all;
  {
    std::lock_guard lock(subscribers_mu_);
    closed_ = true;
    all.swap(subscribers_);
  }
  // Done outside the list lock, since Detach may have to wait for a wake to finish.
  for (auto& s : all) s->Detach();
}

void Hub::Flush() {
  std::unique_lock lock(inbox_mu_);
  // An empty inbox is not enough: the last event may have left it while its frames are still being
  // queued, which busy_ covers.
  drained_cv_.wait(lock, [this] { return inbox_.empty() && !busy_; });
}

void Hub::Tell(Told told) {
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.push_back(std::move(told));
  }
  inbox_cv_.notify_one();
}

void Hub::Run() {
  std::unique_lock lock(inbox_mu_);
  for (;;) {
    inbox_cv_.wait(lock, [this] { return stopping_ || !inbox_.empty(); });
    if (inbox_.empty()) return;  // stopping, all told
    Told told = std::move(inbox_.front());
    inbox_.pop_front();
    busy_ = true;
    // Released during the fan-out so that sinks can go on appending.
    lock.unlock();
    FanOut(told);
    lock.lock();
    busy_ = false;
    if (inbox_.empty()) drained_cv_.notify_all();
  }
}

void Hub::FanOut(const Told& told) {
  std::vector<std::shared_ptr<Subscriber>> all;
  {
    std::lock_guard lock(subscribers_mu_);
    // The copied pointers keep subscribers alive during the offers, which run without the list
    // lock.
    all = subscribers_;
  }
  if (all.empty()) return;  // a block's address map is for subscribers only
  std::vector<std::shared_ptr<Subscriber>> slow;
  if (const auto* block = std::get_if<driver::BlockMirrored>(&told.event)) {
    // The keys are views into the block's activity, which `told` keeps alive throughout. A
    // multimap, as one address may occur in several entries.
    std::multimap<std::string_view, size_t> by_address;
    for (size_t i = 0; i < block->activity.size(); ++i)
      by_address.emplace(block->activity[i].address, i);
    for (auto& s : all) {
      if (s->cointype() == told.cointype && !s->OfferBlock(*block, by_address)) slow.push_back(s);
    }
  } else if (const auto* undone = std::get_if<driver::ChainUndone>(&told.event)) {
    for (auto& s : all) {
      if (s->cointype() == told.cointype && !s->OfferReorg(*undone)) slow.push_back(s);
    }
  } else {
    const auto& tx = std::get<driver::UnconfirmedTx>(told.event);
    for (auto& s : all) {
      if (s->cointype() == told.cointype && !s->OfferUnconfirmed(tx)) slow.push_back(s);
    }
  }
  if (slow.empty()) return;
  // Each is counted once: it leaves the list before this thread takes the next event.
  slow_closed_ += slow.size();
  std::lock_guard lock(subscribers_mu_);
  for (auto& s : slow) std::erase(subscribers_, s);
}

}  // namespace txg::push
