/*
 * Builds push messages as JSON objects, one function per kind of event, with the event key telling
 * the kinds apart. The caller supplies seq and all other data; nothing is kept between calls. Keys
 * are written in alphabetical order, so a new one belongs at its sorted place.
 */
#include "push/frames.h"

#include "json/json.h"

namespace txg::push {

std::string BlockFrame(std::string_view cointype, std::string_view hash, uint64_t height,
                       uint64_t seq) {
  json::Writer w;
  w.BeginObject();
  w.Key("cointype");
  w.String(cointype);
  w.Key("event");
  w.String("block");
  w.Key("hash");
  w.String(hash);
  w.Key("height");
  w.Uint(height);
  w.Key("seq");
  w.Uint(seq);
  w.EndObject();
  return w.Take();
}

std::string AddressFrame(std::string_view address, std::string_view cointype,
                         std::optional<uint64_t> height, uint64_t seq, std::string_view txid) {
  json::Writer w;
  w.BeginObject();
  w.Key("address");
  w.String(address);
  w.Key("cointype");
  w.String(cointype);
  w.Key("event");
  w.String("address");
  // Without a height the key is left out, not written as null, so a receiver must test for it.
  if (height) {
    w.Key("height");
    w.Uint(*height);
  }
  w.Key("seq");
  w.Uint(seq);
  w.Key("txid");
  w.String(txid);
  w.EndObject();
  return w.Take();
}

std::string ReorgFrame(std::string_view cointype, uint64_t forkheight, std::string_view hash,
                       uint64_t seq, std::span<const uint64_t> undone) {
  json::Writer w;
  w.BeginObject();
  w.Key("cointype");
  w.String(cointype);
  w.Key("event");
  w.String("reorg");
  w.Key("forkheight");
  w.Uint(forkheight);
  w.Key("hash");
  w.String(hash);
  w.Key("seq");
  w.Uint(seq);
  w.Key("undone");
  w.BeginArray();
  // Heights keep the caller's order, and an empty span still gives an empty array.
  for (uint64_t h : undone) w.Uint(h);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace txg::push
