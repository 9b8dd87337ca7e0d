// The test server's listener: one event loop owns every socket (accepting, reading lines,
// sending answers, deadlines and limits); a fixed pool of workers answers the lines, since
// answering waits on the store or on a password check.
//
// Hostile or broken hosts: a connection has a few seconds to log in, or it is closed.
// Connections not logged in are limited per peer address and in total, apart from logged-in
// sessions; when the total is reached the oldest connection of the address holding the most is
// closed, so one host cannot starve a station. A refused login is answered late, and that
// address's next login waits, by a delay that doubles with each failure. Running out of file
// descriptors closes such a connection or pauses accepting, and the server keeps serving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "testserver/protocol/session.h"
#include "testserver/protocol/worker_pool.h"

namespace provar::testserver {

struct ServerOptions {
  std::string listen_address = "127.0.0.1";
  uint16_t port = 5001;       // 0: any free port (see Server::port())
  size_t max_sessions = 256;  // logged-in connections
  size_t max_pending = 128;   // connections not logged in, in total
  // ... and from one address: room for a burst of stations behind one NAT address
  size_t max_pending_per_peer = 32;
  int login_timeout_ms = 5000;   // from connecting to a good login
  int idle_timeout_ms = 600000;  // a logged-in connection without a request
  size_t line_limit = 16384;     // characters before the line end
  size_t workers = 64;
  // Descriptors another part of the process holds back for itself (the dashboard's connections
  // and page builders): taken off what the stations' connections may use, so that the two never
  // compete for the last ones.
  size_t reserved_descriptors = 0;
};

class Server {
 public:
  Server(SessionServices services, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the workers; false with *error set when that fails. Fewer
  // workers than asked is logged and accepted; none is a failure.
  bool Listen(std::string* error);
  // The port listened on (the real one when 0 was asked for).
  uint16_t port() const { return port_; }
  const std::string& address() const { return options_.listen_address; }

  // Serves until RequestStop(); then stops accepting and reading requests, sends the answers
  // of requests already with a worker (for a few seconds at most), ends every connection and
  // returns. False when the event loop itself failed.
  bool Run();
  // Safe from a signal handler and from any thread.
  void RequestStop();

 private:
  struct Connection;
  struct PeerPenalty {
    int failures = 0;
    int64_t until_ms = 0;
    int64_t last_failure_ms = 0;
  };
  struct Completion {
    uint64_t id;
    SessionReply reply;
    bool logged_in;
    bool login_stage;  // counted in logins_in_flight_
    bool checks;       // counted in checks_in_flight_ too
  };

  void AcceptAll(int64_t now);
  bool AdmitPending(const std::string& address);
  // Closes the oldest connection not logged in of the address holding the most, logging `why`.
  bool EvictPending(const std::string* newcomer, const char* why);
  void Read(Connection& c, int64_t now);
  void Advance(Connection& c, int64_t now);
  // `checks`: the line is a login whose password is not remembered, so the worker will run the
  // slow password check.
  void Dispatch(Connection& c, std::string line, int64_t now, bool checks);
  // `line` is a login the credentials already know to be right (no slow check needed).
  bool RememberedLogin(std::string_view line) const;
  void Flush(Connection& c, int64_t now);
  void TakeCompletions(int64_t now);
  void BeginClosing(Connection& c, int64_t now);
  void Close(uint64_t id, const char* why);
  void ExpireDeadlines(int64_t now);
  void Penalize(const std::string& address, int64_t now);
  void LogLimited(const std::string& peer, const char* event, const std::string& detail,
                  int64_t now);
  void EndAll();
  // After RequestStop(): true once every answer in flight is sent (or the time is up).
  bool Drained(int64_t now);

  SessionServices services_;
  ServerOptions options_;
  WorkerPool workers_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;

  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t next_id_ = 1;
  size_t sessions_ = 0;
  size_t logins_in_flight_ = 0;
  size_t checks_in_flight_ = 0;
  std::unordered_map<std::string, size_t> pending_by_address_;
  size_t pending_ = 0;
  size_t connection_budget_ = SIZE_MAX;  // what the descriptor limit leaves for connections
  std::unordered_map<std::string, PeerPenalty> penalties_;
  int64_t accept_paused_until_ = 0;
  bool stopping_ = false;
  int64_t stop_deadline_ms_ = 0;
  int accept_backoff_ms_ = 0;
  struct LogBudget {
    int64_t window_ms = 0;
    int lines = 0;
    int suppressed = 0;
  };
  std::map<std::string, LogBudget> log_budgets_;  // a few kinds of line

  std::mutex completions_mutex_;
  std::deque<Completion> completions_;
};

}  // namespace provar::testserver
