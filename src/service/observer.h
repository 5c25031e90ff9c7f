// What the front end reports about its traffic, for the operators' metrics.
// The server calls these from its I/O threads; an implementation must be
// cheap and thread-safe. No observer set: nothing is reported.
#pragma once

#include <string_view>

namespace txg::service {

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
  // One answered request: its route ("/v1/txdepot/..." for the six routes,
  // "other" for any other path), its "cointype" as the body gave it (empty
  // when it was not read), the errcode of its reply (0 for success) and the
  // seconds from its first byte to its reply being handed over.
  virtual void RequestDone(std::string_view route, std::string_view coin, int errcode,
                           double seconds) = 0;
};

}  // namespace txg::service
