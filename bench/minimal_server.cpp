// bench_minimal_server: the reference HTTP server of the query benchmark. It
// reads each request whole and answers every one with the same fixed body,
// so its rate is what the machine's HTTP path allows for a reply of that size.
//
//   bench_minimal_server <port> <threads> <reply bytes>
//
// Threads as the service's: one single-threaded io_context per thread, the
// connections dealt out over them in turn by the listener's own context.
// Keep-alive connections; the reply carries the same headers as the
// service's (Content-Type, Date, Content-Length). Listens on 127.0.0.1 until
// killed (or SIGINT, SIGTERM).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "beast_server.h"

namespace http = boost::beast::http;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_minimal_server <port> <threads> <reply bytes>\n");
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::string body(std::strtoull(argv[3], nullptr, 10), 'x');
  const std::string date = "Mon, 01 Jan 2024 00:00:00 GMT";  // same length as a real one
  txg::bench::Server server(port, std::atoi(argv[2]),
                            [&](const txg::bench::Request&, txg::bench::Response& res) {
                              res.result(http::status::ok);
                              res.set(http::field::content_type, "text/plain; charset=utf-8");
                              res.set(http::field::date, date);
                              res.body() = body;
                            });
  server.Run();
  return 0;
}
