/*
 * Turns the text of a client's message into a Subscription or an AddressChange, or into a Refusal
 * that says why not. Both parsers list their steps as closures over one JSON document and one
 * output message, and First runs them until one refuses. ReadSigned has to be the first step,
 * because it fills the document that the later ones read. Fields read before a refusal stay in the
 * output, so the message counts only when the refusal's code is 0.
 */
#include "service/subscribe_messages.h"

#include <functional>
#include <set>
#include <span>

#include "json/json.h"
#include "service/signature.h"

namespace txg::service {
namespace {

// A signed object: parsed, and its signature checked. The signature is
// checked before the form of the rest, as for the other requests.
Refusal ReadSigned(std::string_view text, const SignatureRule& rule, json::Value& doc) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return {4, parsed.error()};
  if (!parsed->is_object()) return {4, "the message is not a JSON object"};
  doc = std::move(parsed).value();
  const std::string timestamp = doc.StringMember("timestamp");
  if (!CheckSignature(kSubscribePath, timestamp, doc.StringMember("signature"), rule.key))
    return {3, "check signature err"};
  // With max_age 60 and now 1700000100, a timestamp of 1700000000 is 100 seconds old and refused;
  // max_age 0 skips the check.
  if (rule.max_age > 0 && !FreshTimestamp(timestamp, rule.now, rule.max_age))
    return {3, "the timestamp is not Unix seconds within the allowed age"};
  return {};
}

Refusal ReadBool(const json::Value& doc, std::string_view name, bool& out) {
  const json::Value* v = doc.Find(name);
  // An absent or null member leaves `out` as it was, so the struct's default of false stands.
  if (v == nullptr || v->is_null()) return {};
  if (v->type() != json::Type::kBool) return {4, std::string(name) + " is not true or false"};
  out = v->bool_value();
  return {};
}

Refusal ReadAddresses(const json::Value& doc, std::string_view name,
                      std::vector<std::string>& out) {
  const json::Value* v = doc.Find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return {4, std::string(name) + " is not a list of addresses"};
  std::set<std::string> seen;
  for (const json::Value& a : v->array()) {
    if (!a.is_string() || a.text().empty())
      return {4, std::string(name) + " holds something other than an address"};
    // Repeats are dropped and the order of first appearance is kept: a, b, a gives a, b. The
    // address limit therefore counts distinct addresses.
    if (seen.insert(a.text()).second) out.push_back(a.text());
  }
  return {};
}

Refusal ReadCointype(const json::Value& doc, std::string& out) {
  const json::Value* v = doc.Find("cointype");
  if (v == nullptr || !v->is_string() || v->text().empty()) return {4, "cointype is missing"};
  out = v->text();
  return {};
}

// Runs the steps in order up to the first refusal, which it keeps; true
// when one refused.
bool First(std::span<const std::function<Refusal()>> steps, Refusal& refusal) {
  for (const auto& step : steps) {
    // Assigned at each step, so after a full pass it holds the last step's empty refusal.
    refusal = step();
    if (refusal) return true;
  }
  return false;
}

}  // namespace

Parsed<Subscription> ParseSubscription(std::string_view text, const SignatureRule& rule,
                                       size_t max_addresses) {
  Parsed<Subscription> out;
  json::Value doc;
  Subscription& s = out.message;
  const std::function<Refusal()> steps[] = {
      [&] { return ReadSigned(text, rule, doc); },
      [&] { return ReadCointype(doc, s.cointype); },
      [&] { return ReadBool(doc, "blocks", s.blocks); },
      [&] { return ReadBool(doc, "unconfirmed", s.unconfirmed); },
      [&] { return ReadAddresses(doc, "addresses", s.addresses); },
  };
  if (First(steps, out.refusal)) return out;
  // Checked last, so a message that is both malformed and too long gets 4, not 6. Exactly
  // max_addresses is still accepted.
  if (s.addresses.size() > max_addresses)
    out.refusal = {6, "more than " + std::to_string(max_addresses) + " addresses"};
  return out;
}

Parsed<AddressChange> ParseAddressChange(std::string_view text, const SignatureRule& rule) {
  Parsed<AddressChange> out;
  json::Value doc;
  AddressChange& c = out.message;
  const std::function<Refusal()> steps[] = {
      [&] { return ReadSigned(text, rule, doc); },
      [&] { return ReadCointype(doc, c.cointype); },
      [&] { return ReadAddresses(doc, "add", c.add); },
      [&] { return ReadAddresses(doc, "remove", c.remove); },
  };
  (void)First(steps, out.refusal);
  return out;
}

}  // namespace txg::service
