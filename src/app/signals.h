// The signals the service acts on: SIGTERM and SIGINT end it in order,
// SIGHUP reopens its log. They are taken synchronously by one thread that
// waits for them, never by a handler.
#pragma once

namespace txg::app {

class ServiceSignals {
 public:
  // Blocks the three signals in the calling thread; threads started
  // afterwards inherit that, so only Wait takes them. Create it before any
  // other thread.
  // The mask stays for the rest of the process: a SIGHUP that comes while
  // it ends must not kill it.
  ServiceSignals();
  ServiceSignals(const ServiceSignals&) = delete;
  ServiceSignals& operator=(const ServiceSignals&) = delete;

  // The next of the three signals to arrive (one already pending included).
  int Wait();
  // After the first stop request: a second SIGTERM or SIGINT ends the
  // process at once (their default action), whatever it is doing.
  void LetTheNextStopEndAtOnce();
};

}  // namespace txg::app
