// The test server's listener: accepts station connections and serves each on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testserver/result_store.h"
#include "testserver/session.h"

namespace provar::testserver {

struct ServerOptions {
  std::string listen_address = "127.0.0.1";
  uint16_t port = 5001;  // 0: any free port (see Server::port())
  size_t max_connections = 256;
  SessionOptions session;
};

class Server {
 public:
  Server(ResultStore* store, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false with *error set when that fails.
  bool Listen(std::string* error);
  // The port listened on (the real one when 0 was asked for).
  uint16_t port() const { return port_; }
  const std::string& address() const { return options_.listen_address; }

  // Accepts and serves until RequestStop(); then ends every connection and returns.
  void Run();
  // Safe from a signal handler and from any thread.
  void RequestStop();

 private:
  struct Worker {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };
  void Accept();
  void ReapFinished();
  void EndAll();

  ResultStore* store_;
  ServerOptions options_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace provar::testserver
