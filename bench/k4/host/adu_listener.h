// Serves the device over TCP on one endpoint for one interface: Modbus TCP frames in, answers
// out, one thread per connection (the device serialises requests with its own lock). Nothing
// polls: a connection's thread blocks in its receive, the accept thread in poll() on the endpoint
// and a wake-up pipe, which restarts, gate changes and Stop() write to.
// Connections of an earlier power cycle are dropped at once; while the device is down the
// endpoint is closed, so connects are refused, and it reopens once the device is back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/k4/device.h"

namespace provar::k4 {

// "host:port" with a dotted-quad host and a port 0..65535 (0: any free port).
bool ParseEndpoint(const std::string& text, std::string* host, uint16_t* port);

class AduListener {
 public:
  AduListener(K4Device& device, Interface interface);
  ~AduListener();
  AduListener(const AduListener&) = delete;
  AduListener& operator=(const AduListener&) = delete;

  // Binds the endpoint and starts serving; false with a message when it cannot bind.
  bool Start(const std::string& endpoint, char* error, size_t capacity);
  // Closes the endpoint and every connection and waits for their threads.
  void Stop();

  Interface interface() const { return interface_; }
  // The endpoint actually bound, "127.0.0.1:PORT" (the real port when 0 was asked for).
  std::string endpoint() const;
  // Connections open right now.
  int connections() const;

  // Network interfaces come and go. Before Start: gate the listener (closed until SetGate opens
  // it). SetGate may be called from any thread, also with the device lock held: opening binds at
  // once, so a connect made right after the call is taken; connections accepted under an
  // earlier generation are dropped, and closing closes the endpoint, as soon as the accept
  // thread wakes (at once, unless a request being answered finishes first).
  void UseGate();
  void SetGate(bool open, uint64_t generation);

 private:
  struct Connection {
    int fd = -1;
    uint64_t epoch = 0;
    uint64_t generation = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
    // Set while a request is answered: a connection is dropped between requests, never between
    // a request and its answer. Set before the connection looks whether it is stale, and the
    // accept thread looks at it after a change made connections stale, so one of the two sees
    // the other's (sequentially consistent) write.
    std::atomic<bool> answering{false};
  };

  bool Bind(char* error, size_t capacity);
  void Wake();
  void AcceptLoop();
  // Milliseconds of real time the accept thread may sleep: until the device is up again, or -1.
  int IdleWaitMs() const;
  void DropStaleConnections();
  bool Stale(const Connection& connection) const;
  void Serve(Connection* connection);
  bool GateClosed() const { return gated_ && !gate_open_; }
  void ReapFinished(bool all);

  K4Device& device_;
  Interface interface_;
  std::string host_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex connections_mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  bool gated_ = false;
  std::atomic<bool> gate_open_{false};
  std::atomic<uint64_t> gate_generation_{0};
  std::mutex listen_mutex_;  // listen_fd_ once gated (SetGate binds from other threads)
  int restart_watch_ = 0;
};

}  // namespace provar::k4
