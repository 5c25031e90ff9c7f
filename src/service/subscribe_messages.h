// The messages a subscribed WebSocket client sends: the signed subscription
// that opens it, and signed changes of its watched addresses afterwards.
//
//   {"timestamp":"<unix seconds>","signature":"<sha1 hex>","cointype":"ltc",
//    "blocks":true,"addresses":["<address>",...],"unconfirmed":false}
//   {"timestamp":...,"signature":...,"cointype":"ltc",
//    "add":["<address>",...],"remove":["<address>",...]}
//
// The signature is that of any request, over the subscription's path and the
// timestamp. A change's "cointype" must be the subscription's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace txg::service {

inline constexpr std::string_view kSubscribePath = "/v1/txdepot/subscribe";

struct SignatureRule {
  std::string key;
  int64_t max_age = 0;  // seconds; 0: the timestamp's age is not checked
  int64_t now = 0;      // Unix seconds
};

struct Subscription {
  std::string cointype;
  bool blocks = false;
  bool unconfirmed = false;
  std::vector<std::string> addresses;
};

struct AddressChange {
  std::string cointype;
  std::vector<std::string> add;
  std::vector<std::string> remove;
};

// A message refused: the code of the service's error replies (3 a bad
// signature, 4 a message of the wrong form, 6 too many addresses) and why,
// for the log. Code 0: accepted.
struct Refusal {
  int code = 0;
  std::string why;
  explicit operator bool() const { return code != 0; }
};

template <class T>
struct [[nodiscard]] Parsed {
  Refusal refusal;
  T message;
};

// The first message. More than `max_addresses` distinct addresses is
// refused.
Parsed<Subscription> ParseSubscription(std::string_view text, const SignatureRule& rule,
                                       size_t max_addresses);
// A later message; the count after it is checked by whoever holds the
// addresses.
Parsed<AddressChange> ParseAddressChange(std::string_view text, const SignatureRule& rule);

}  // namespace txg::service
