#include "service/listen.h"

#include "core/text.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cctype>
#include <cstdint>
#include <vector>

namespace txg::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using text::LowerFirst;

Status SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) {
    return Status::Error("listen tcp: address " + std::string(addr) + ": " + std::string(why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != colon)
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = std::string(addr.substr(1, end - 1));
  } else {
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  port = std::string(addr.substr(colon + 1));
  return Status::Ok();
}

Result<tcp::acceptor> Listen(asio::io_context& ioc, std::string_view bind_addr) {
  std::string addr = bind_addr.empty() ? std::string(":80") : std::string(bind_addr);
  std::string host, port_text;
  if (Status s = SplitHostPort(addr, host, port_text); !s.ok()) return s;

  uint16_t port = 0;
  if (!port_text.empty()) {
    bool numeric = port_text.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
      unsigned long v = port_text.size() > 5 ? 70000 : std::stoul(port_text);
      if (v > 65535) return Status::Error("listen tcp: address " + addr + ": invalid port");
      port = static_cast<uint16_t>(v);
    } else {
      boost::system::error_code ec;
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(tcp::v4(), "", port_text, tcp::resolver::passive, ec);
      if (ec || results.empty())
        return Status::Error("listen tcp: lookup tcp/" + port_text + ": unknown port");
      port = results.begin()->endpoint().port();
    }
  }

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), port);  // dual-stack when the system has IPv6
    candidates.emplace_back(tcp::v4(), port);
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, port);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
      if (ec || results.empty())
        return Status::Error("listen tcp: lookup " + host + ": " +
                             (ec ? ec.message() : std::string("no such host")));
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) candidates.emplace_back(r.endpoint().address(), port);
      for (const auto& r : results)
        if (r.endpoint().address().is_v6()) candidates.emplace_back(r.endpoint().address(), port);
    }
  }

  boost::system::error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    tcp::acceptor a(ioc);
    ec = {};
    a.open(ep.protocol(), ec);
    if (ec) {
      if (host.empty() && ep.address().is_v6()) continue;  // no IPv6: take the IPv4 any-address
      return Status::Error("listen tcp " + addr + ": socket: " + LowerFirst(ec.message()));
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    ec = {};
    a.bind(ep, ec);
    if (ec) {
      if (i + 1 < candidates.size() && !host.empty()) continue;
      return Status::Error("listen tcp " + addr + ": bind: " + LowerFirst(ec.message()));
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Status::Error("listen tcp " + addr + ": listen: " + LowerFirst(ec.message()));
    return Result<tcp::acceptor>(std::move(a));
  }
  return Status::Error("listen tcp " + addr +
                       ": bind: " + LowerFirst(ec ? ec.message() : "no address"));
}

}  // namespace txg::service
