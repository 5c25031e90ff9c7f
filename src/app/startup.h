// The process's start-up: command line, configuration, service log, drivers,
// then the HTTP server until a signal stops it in order.
#pragma once

namespace txg::app {

// Runs the service until SIGTERM or SIGINT; returns the exit status: 0 for
// that stop, 1 for a start-up failure or a server that cannot serve, 2 for a
// bad command line. Call it before starting any thread. The drivers must be
// registered before.
int Run(int argc, char** argv);

}  // namespace txg::app
