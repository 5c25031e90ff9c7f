// The service manager's notifications (systemd's sd_notify): READY=1,
// STATUS=, WATCHDOG=1 and STOPPING=1 sent to the socket named by
// NOTIFY_SOCKET. Started otherwise (no NOTIFY_SOCKET), nothing is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace txg::app {

class Notifier {
 public:
  // Reads the environment once: NOTIFY_SOCKET, and WATCHDOG_USEC (with
  // WATCHDOG_PID, when set, naming this process).
  Notifier();

  bool enabled() const { return enabled_; }
  // The watchdog's period when the manager expects pings; it is to be fed
  // at half of it.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }

  // Sends newline-separated assignments, e.g. "READY=1\nSTATUS=...". A
  // failure to send is not reported: the service goes on without it.
  void Send(std::string_view assignments) const;

 private:
  bool enabled_ = false;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace txg::app
