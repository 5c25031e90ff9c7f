// The listen address of the HTTP server, "host:port", and the listening
// socket bound to it. The host may be bracketed ("[::1]:80") and must be if
// it holds a colon; an empty host listens on every interface (IPv6 with IPv4
// mapped where the system allows, else IPv4); a host name is resolved and
// its addresses tried in turn, IPv4 first; the port is a number up to 65535
// or a service name. Failures name the address and the reason ("listen tcp:
// address 1:2:3: too many colons in address").
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "core/result.h"

namespace txg::service {

// Splits "host:port", "[v6]:port" or ":port"; the error's text names the
// address and the reason ("missing port in address", ...).
Status SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// Opens, binds and listens on `bind_addr` ("host:port", ":port" for all
// interfaces, "" for port 80). A host name is resolved (IPv4 first); a port
// may be a service name. The error's text is the listener's failure, ready
// for the log: "listen tcp 127.0.0.1:80: bind: address already in use".
Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& ioc,
                                              std::string_view bind_addr);

}  // namespace txg::service
