// One station connection on the server side: login first, then identity requests and uploads.
#pragma once

#include <cstddef>
#include <string>

#include "testserver/result_store.h"

namespace provar::testserver {

// Status codes the server answers with.
enum : int {
  kStatusOk = 200,
  kStatusMalformed = 400,    // unknown request, or one without its form or content
  kStatusRefused = 401,      // wrong login, or a request before a good login
  kStatusTooLong = 413,      // line over the limit: the connection is closed
  kStatusStoreFailed = 500,  // the store could not keep the request
  kStatusUnavailable = 503,  // range exhausted, or too many connections
};

struct SessionOptions {
  std::string station_code = "00001702";
  std::string password = "5E71C3A9";
  size_t line_limit = 16384;  // characters before the line end
  int idle_timeout_ms = 600000;
};

// Serves the connection on `fd` until the station closes it, it stays idle too long, a line
// passes the limit, or the socket is shut down from outside. Does not close fd.
void ServeSession(int fd, const std::string& peer, ResultStore* store,
                  const SessionOptions& options);

}  // namespace provar::testserver
