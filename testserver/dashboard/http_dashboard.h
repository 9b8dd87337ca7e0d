// The dashboard over HTTP: GET only, answered by DashboardPages on a read-only connection of its
// own, opened at the first request (the store may still be creating the database then) and
// opened again after a database error.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace provar::testserver {

class HttpDashboard {
 public:
  HttpDashboard();
  ~HttpDashboard();
  HttpDashboard(const HttpDashboard&) = delete;
  HttpDashboard& operator=(const HttpDashboard&) = delete;

  // Binds `address` ("PORT", "HOST:PORT"; the host defaults to 127.0.0.1, port 0 takes any free
  // port) and serves the database `db` on a thread of its own. False with *error set when the
  // address is malformed or cannot be bound.
  bool Start(const std::string& db, const std::string& address, std::string* error);
  // "http://host:port/" once started.
  const std::string& url() const { return url_; }
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
  std::string url_;
};

}  // namespace provar::testserver
