// The dashboard over HTTP, served by an event loop of its own: one thread owns every socket
// (accepting, reading the request head, deadlines, limits, sending answers) and hands whole
// requests to a few page builders, each with a read-only database connection of its own
// (opened at its first request, and again after a database error).
//
// Why not a library: the one Debian ships (cpp-httplib 0.11) has a fixed pool of threads with an
// unbounded queue, a read time-out that restarts with every byte, no connection cap and serves
// multi-part ranges, so idle or slow connections could take the process's descriptors and stop
// every other request. Here:
// - connections are capped in all and per address, inside one descriptor budget shared with the
//   station port (reserved_descriptors() is held back from the stations' connections, and the
//   dashboard never goes over it), so stations are always served;
// - a request head must arrive whole within a deadline from the connection's start (a slow
//   sender is dropped), and an answer must be taken within another;
// - GET and HEAD only, no request body, one request per connection, `Range` ignored;
// - at most `builders` pages are built at once; a few more wait, any more are answered 503;
// - off loopback the dashboard asks for a password (HTTP basic, checked against an Argon2id
//   hash of the configuration) unless it was started open.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testserver/results/station_names.h"

namespace provar::testserver {

struct HttpLimits {
  size_t max_connections = 64;     // in all (less when the descriptor limit is low)
  size_t max_per_address = 8;      // from one address
  int head_deadline_ms = 10000;    // from accepting to the whole request head
  int answer_deadline_ms = 30000;  // from the answer being ready to its last byte taken
  size_t head_limit = 8192;        // bytes of the request line and headers
  size_t builders = 2;             // pages built at once
  size_t waiting = 16;             // requests waiting for a builder; more are answered 503
};

struct DashboardOptions {
  std::string address;        // "PORT" or "HOST:PORT" (host defaults to 127.0.0.1)
  bool open = false;          // no password even off loopback (--http-open)
  std::string password_hash;  // Argon2id hash of the dashboard's password ("": none set)
  HttpLimits limits;
  StationNames station_names;         // how the pages name stations
  int abandoned_after_minutes = 120;  // /live: a device in progress this long is abandoned
  // Told of what the dashboard's operator should know (database errors, refusals); stderr when
  // not set.
  std::function<void(const std::string&)> log;
};

class HttpDashboard {
 public:
  HttpDashboard();
  ~HttpDashboard();
  HttpDashboard(const HttpDashboard&) = delete;
  HttpDashboard& operator=(const HttpDashboard&) = delete;

  // Binds the address and serves the database `db`. False with *error set when the address is
  // malformed or cannot be bound, or when it is not loopback and there is neither a password
  // hash nor `open`.
  bool Start(const std::string& db, const DashboardOptions& options, std::string* error);
  // The same with the default limits, open on loopback.
  bool Start(const std::string& db, const std::string& address, std::string* error);
  // "http://host:port/" once started.
  const std::string& url() const { return url_; }
  // Descriptors the dashboard may hold at most (connections, builders' database connections):
  // what the station server must leave to it (ServerOptions::reserved_descriptors).
  size_t reserved_descriptors() const;
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread loop_;
  std::vector<std::thread> builders_;
  std::string url_;
};

// serve --http: the dashboard at `address`, asking off loopback for the password whose hash the
// configuration file sets (dashboard_password_hash), unless `open`.
bool StartServeDashboard(HttpDashboard* dashboard, const std::string& db,
                         const std::string& address, bool open, const std::string& config_path,
                         std::string* error);

// True when `host` is a loopback address (127.0.0.0/8, "localhost").
bool IsLoopbackHost(const std::string& host);

}  // namespace provar::testserver
