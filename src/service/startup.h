// The process's start-up: command line, configuration, service log, drivers,
// then the HTTP server for the life of the process.
#pragma once

namespace txg::service {

// Runs the service; returns the exit status (2 for a bad command line, 0 for
// every other end). The drivers must be registered before.
int Run(int argc, char** argv);

}  // namespace txg::service
