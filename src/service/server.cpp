#include "service/server.h"

#include <boost/asio.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "core/thread_pool.h"
#include "service/handler.h"
#include "service/listen.h"
#include "service/subscription.h"

namespace txg::service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Descriptors left to the indexes' table files and the node connections.
constexpr size_t kReservedDescriptors = 4096;

size_t ConnectionLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  const auto descriptors = static_cast<size_t>(limit.rlim_cur);
  return descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                : std::max<size_t>(descriptors / 2, 16);
}

unsigned WorkerCount(unsigned configured) {
  return configured != 0 ? configured : std::max(16u, 4 * CpuNum());
}

// Runs a context's handlers until it stops. A handler that throws ends only
// its connection, whose state goes with the handler.
void RunContext(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: connection dropped: %s\n", e.what());
    }
  }
}

}  // namespace

struct Service::Impl {
  Impl(std::string key, ServiceOptions opts)
      : options(opts),
        signature_key(std::move(key)),
        thread_count(opts.threads == 0 ? 1 : opts.threads),
        max_connections(opts.max_connections == 0 ? ConnectionLimit() : opts.max_connections),
        pool(std::in_place, WorkerCount(opts.workers)),
        queues(thread_count, opts.queue_capacity, DispatchToWorkers(*pool)) {
    settings.first_byte_timeout = opts.first_byte_timeout;
    settings.read_timeout = opts.read_timeout;
    subscriptions.hub = opts.hub;
    subscriptions.sessions = &sessions;
    subscriptions.signature_key = signature_key;
    subscriptions.signature_max_age = opts.signature_max_age;
    subscriptions.handshake_timeout = opts.first_byte_timeout;
    subscriptions.ping_interval = opts.ping_interval;
    settings.subscriptions = &subscriptions;
    for (unsigned i = 0; i < thread_count; ++i)
      connection_iocs.push_back(std::make_unique<asio::io_context>(1));
  }

  void Accept();
  // Serves the connection just accepted once there is room for it: below
  // the limit, or by closing the connection idle longest. Then accepts the
  // next one. Without room it waits, and accepting pauses, until a
  // connection closes or turns idle.
  void MaybeAccept();
  // A connection closed or turned idle: a paused listener may go on.
  void OnRoom();

  const ServiceOptions options;
  const std::string signature_key;
  const unsigned thread_count;
  const size_t max_connections;
  RequestObserver* observer = nullptr;
  std::atomic<bool> accept_paused{false};
  ConnectionSettings settings;
  // Declared before the connections' contexts: a session still held there
  // leaves the list as it goes.
  SubscriptionSessions sessions;
  SubscriptionOptions subscriptions;
  // The workers: queued requests wait in the queues and the pool's line,
  // never on a thread of their own. Joined by Stop.
  std::optional<ThreadPool> pool;
  TaskQueues queues;
  std::optional<RequestHandler> handler;
  std::optional<Connections> registry;

  // Declared after the handler and the registry: destroying the contexts
  // destroys the connections they still hold, which must go before what
  // they refer to. The connections, spread over one single-threaded context
  // per I/O thread: a reply posted to a connection wakes that connection's
  // thread alone, instead of every thread contending for one shared context.
  std::vector<std::unique_ptr<asio::io_context>> connection_iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> connection_work;
  size_t next_ioc = 0;  // used on the listener's thread only
  // The listener. Destroyed before the connections' contexts: a pending
  // accept holds a socket of one of them.
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  // The connection accepted and waiting for room; on the listener's thread.
  std::optional<tcp::socket> admitting;
  std::optional<asio::steady_timer> accept_retry;
  std::vector<std::thread> io_threads;
  uint16_t bound_port = 0;
  bool started = false;
  bool stopped = false;
};

void Service::Impl::Accept() {
  asio::io_context& target = *connection_iocs[next_ioc++ % connection_iocs.size()];
  acceptor->async_accept(asio::make_strand(target),
                         [this](boost::system::error_code ec, tcp::socket socket) {
                           if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
                           if (ec) {
                             // Running out of descriptors and the like passes: try again shortly.
                             accept_retry.emplace(ioc, std::chrono::milliseconds(10));
                             accept_retry->async_wait([this](boost::system::error_code wait_ec) {
                               if (!wait_ec) Accept();
                             });
                             return;
                           }
                           // A reply goes out when written, not once the client has acknowledged
                           // the one before it (pipelined requests would wait for delayed ACKs).
                           boost::system::error_code ignored;
                           socket.set_option(tcp::no_delay(true), ignored);
                           admitting.emplace(std::move(socket));
                           MaybeAccept();
                         });
}

void Service::Impl::MaybeAccept() {
  while (admitting) {
    if (registry->open() < max_connections || registry->EvictOldestIdle()) {
      ServeConnection(std::move(*admitting), *handler, *registry, settings);
      admitting.reset();
      break;
    }
    accept_paused.store(true);
    // Room that came before the flag was set did not see it.
    if (registry->open() >= max_connections && !registry->HasIdle()) return;
    if (!accept_paused.exchange(false)) return;  // a call of its own is on its way
  }
  if (acceptor->is_open()) Accept();
}

void Service::Impl::OnRoom() {
  if (accept_paused.exchange(false)) asio::post(ioc, [this] { MaybeAccept(); });
}

Service::Service(std::string signature_key, ServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(signature_key), options)) {}

Service::~Service() {
  Stop();
}

void Service::SetObserver(RequestObserver* observer) {
  impl_->observer = observer;
}

Status Service::Start(std::string_view bind_addr) {
  if (impl_->started) return Status::Error("service already started");
  impl_->started = true;
  auto acceptor = Listen(impl_->ioc, bind_addr);
  if (!acceptor.ok()) return acceptor.status();
  boost::system::error_code ec;
  impl_->bound_port = acceptor->local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acceptor).value());
  HandlerOptions handling;
  handling.signature_key = impl_->signature_key;
  handling.signature_max_age = impl_->options.signature_max_age;
  impl_->handler.emplace(std::move(handling), impl_->queues, impl_->observer);
  impl_->registry.emplace(impl_->max_connections, impl_->observer,
                          [impl = impl_.get()] { impl->OnRoom(); });
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->Accept();
  impl_->io_threads.emplace_back([this] { RunContext(impl_->ioc); });
  for (auto& c : impl_->connection_iocs) {
    impl_->connection_work.push_back(asio::make_work_guard(*c));
    impl_->io_threads.emplace_back([ctx = c.get()] { RunContext(*ctx); });
  }
  return Status::Ok();
}

uint16_t Service::port() const {
  return impl_->bound_port;
}

void Service::Wait() {
  for (auto& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
}

void Service::Shutdown(std::chrono::milliseconds grace, const std::function<void()>& end_waits) {
  if (impl_->stopped || !impl_->registry || impl_->io_threads.empty()) return Stop();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Every subscriber is told that the service goes away while the listener
  // and the connections still run.
  impl_->sessions.GoAway();
  // The acceptor belongs to the listener's thread.
  std::promise<void> closed;
  asio::post(impl_->ioc, [this, &closed] {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
    if (impl_->accept_retry) impl_->accept_retry->cancel();
    impl_->admitting.reset();
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->registry->Drain();
  if (!impl_->registry->WaitUntilNone(deadline) && end_waits) end_waits();
  // Their close frames are answered, or they have timed out.
  (void)impl_->sessions.WaitUntilNone(deadline);
  Stop();
}

void Service::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The hub wakes no subscriber from now on: their contexts are stopping.
  if (impl_->options.hub != nullptr) impl_->options.hub->Close();
  impl_->ioc.stop();
  for (auto& c : impl_->connection_iocs) c->stop();
  Wait();
  impl_->io_threads.clear();
  // No handler runs any more: a connection closed from now on must not
  // resume accepting on the stopped listener.
  impl_->accept_paused.store(false);
  if (impl_->acceptor) {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
  }
  impl_->queues.Close();
  // Workers still running keep their slots; abandoning them now drops their
  // hold on the connections, which go with the I/O contexts.
  if (impl_->handler) impl_->handler->AbandonAll();
  // Nothing is handed to the pool after Close; the tasks still in its line
  // are given up and skipped, the running ones finish.
  impl_->pool.reset();
}

}  // namespace txg::service
