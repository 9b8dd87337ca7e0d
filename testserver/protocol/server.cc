#include "testserver/protocol/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/os/clock.h"
#include "testserver/protocol/request_line.h"

namespace provar::testserver {
namespace {

constexpr int kLoopTickMs = 1000;
constexpr int kAcceptBurst = 64;
constexpr int kFirstAcceptBackoffMs = 50;
constexpr int kLongestAcceptBackoffMs = 1000;
// A connection closed after an oversize line drops what still arrives for this long, so that
// closing does not reset the connection before the station has read the 413.
constexpr int kDrainMs = 2000;
// Password checks at once: each takes a few tens of milliseconds and 19 MiB on purpose. A login
// whose password is already remembered needs none and is not held back by them.
constexpr size_t kLoginChecksAtOnce = 2;
constexpr int kFirstPenaltyMs = 500;
constexpr int kLongestPenaltyMs = 16000;
constexpr int64_t kPenaltyMemoryMs = 600000;
constexpr size_t kPenaltiesKept = 4096;
constexpr char kRoomForHosts[] = "not logged in, making room for other hosts";
constexpr char kRoomForDescriptors[] = "not logged in, making room: file descriptors are short";
// Descriptors kept free beyond the connections (store, log, libraries).
constexpr size_t kDescriptorHeadroom = 16;
// Refusals and closings of connections during a flood are logged at most this often per second
// and kind; the rest is counted.
constexpr int kLinesPerSecondOfAKind = 10;
// On stop, answers already being worked on get this long to be sent.
constexpr int kStopDrainMs = 5000;

}  // namespace

struct Server::Connection {
  uint64_t id = 0;
  int fd = -1;
  std::string address;  // the peer's IP address
  std::string peer;     // "address:port"
  std::shared_ptr<Session> session;
  std::string in;   // received, not yet handed to a worker
  std::string out;  // answer not yet sent
  bool logged_in = false;
  bool busy = false;           // a line is with a worker
  bool closing = false;        // send what is left, shut down, drop input, close
  bool write_shut = false;     // closing and the sending side is shut down
  const char* dead = nullptr;  // why it is to be closed
  int64_t accepted_ms = 0;
  int64_t deadline_ms = 0;
  int64_t hold_until_ms = 0;  // a refused login's answer waits until then
};

Server::Server(SessionServices services, ServerOptions options)
    : services_(services), options_(std::move(options)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
}

Server::~Server() {
  EndAll();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : {stop_pipe_[0], stop_pipe_[1], wake_pipe_[0], wake_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Server::Listen(std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.listen_address.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + options_.listen_address;
    return false;
  }
  if (stop_pipe_[0] < 0 || wake_pipe_[0] < 0) {
    *error = "cannot create the server's pipes";
    return false;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  if (listen_fd_ < 0 || ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  socklen_t size = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size);
  port_ = ntohs(addr.sin_port);

  // Connections get the descriptors this process has left, less some room for the store, the
  // log and the libraries: accepting then never runs into the limit in the first place.
  rlimit limit{};
  size_t in_use = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds) != nullptr) ++in_use;
    ::closedir(fds);
  }
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    size_t available = static_cast<size_t>(limit.rlim_cur);
    const size_t kept = in_use + kDescriptorHeadroom + options_.reserved_descriptors;
    connection_budget_ = available > kept ? available - kept : 1;
  }

  int thread_error = 0;
  size_t started = workers_.Start(options_.workers, &thread_error);
  if (started == 0) {
    *error = std::string("cannot start any worker thread: ") + std::strerror(thread_error);
    return false;
  }
  if (started < options_.workers) {
    services_.log->Event("", "", "workers-short",
                         std::to_string(started) + " of " + std::to_string(options_.workers) +
                             " worker threads started: " + std::strerror(thread_error));
  }
  return true;
}

void Server::RequestStop() {
  if (stop_pipe_[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &byte, 1);
  }
}

bool Server::Run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  bool ok = true;
  for (;;) {
    int64_t now = clock::MonotonicMs();
    bool accepting = !stopping_ && now >= accept_paused_until_;
    fds.assign({{stop_pipe_[0], POLLIN, 0},
                {wake_pipe_[0], POLLIN, 0},
                {accepting ? listen_fd_ : -1, POLLIN, 0}});
    ids.clear();
    int64_t next = accepting ? now + kLoopTickMs : accept_paused_until_;
    for (auto& [id, c] : connections_) {
      short events = 0;
      bool holding = c->hold_until_ms > now;
      if (!c->out.empty() && !holding) events |= POLLOUT;
      bool wants_input = c->closing ? c->write_shut
                                    : !c->busy && c->out.empty() && !holding &&
                                          c->in.find('\n') == std::string::npos;
      if (wants_input) events |= POLLIN;
      // A connection with a worker is woken by the worker's answer, whatever its deadline.
      if (!c->busy) next = std::min(next, holding ? c->hold_until_ms : c->deadline_ms);
      fds.push_back({c->fd, events, 0});
      ids.push_back(id);
    }
    // A line waiting for its address's login delay to pass.
    for (const auto& [address, penalty] : penalties_) {
      if (penalty.until_ms > now) next = std::min(next, penalty.until_ms);
    }
    int timeout = static_cast<int>(std::clamp<int64_t>(next - now, 0, kLoopTickMs));
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      services_.log->Event("", "", "server-error", std::string("poll: ") + std::strerror(errno));
      ok = false;
      break;
    }
    if (ready > 0 && fds[0].revents != 0 && !stopping_) {
      char sink[64];
      while (::read(stop_pipe_[0], sink, sizeof sink) > 0) {
      }
      // New stations go elsewhere at once; requests already taken are answered.
      stopping_ = true;
      stop_deadline_ms_ = clock::MonotonicMs() + kStopDrainMs;
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    if (ready > 0 && fds[1].revents != 0) {
      char sink[256];
      while (::read(wake_pipe_[0], sink, sizeof sink) > 0) {
      }
    }
    now = clock::MonotonicMs();
    TakeCompletions(now);
    for (size_t i = 3; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = connections_.find(ids[i - 3]);
      if (it == connections_.end()) continue;
      Connection& c = *it->second;
      if (fds[i].revents & POLLOUT) Flush(c, now);
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(c, now);
    }
    for (auto& [id, c] : connections_) Advance(*c, now);
    ExpireDeadlines(now);
    for (auto it = connections_.begin(); it != connections_.end();) {
      uint64_t id = it->first;
      ++it;
      if (connections_[id]->dead != nullptr) Close(id, connections_[id]->dead);
    }
    if (accepting && ready > 0 && (fds[2].revents & POLLIN)) AcceptAll(now);
    if (stopping_ && Drained(now)) break;
  }
  EndAll();
  return ok;
}

bool Server::Drained(int64_t now) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    uint64_t id = it->first;
    const Connection& c = *it->second;
    ++it;
    if (!c.busy && c.out.empty()) Close(id, nullptr);
  }
  return connections_.empty() || now >= stop_deadline_ms_;
}

void Server::AcceptAll(int64_t now) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        accept_backoff_ms_ = 0;
        return;
      }
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      // Out of descriptors or memory: a connection that never logged in makes room, or
      // accepting pauses for a while (the station's connection waits in the backlog).
      LogLimited("", "accept-failed", std::strerror(error), now);
      if ((error == EMFILE || error == ENFILE) && EvictPending(nullptr, kRoomForDescriptors)) {
        continue;
      }
      accept_backoff_ms_ = accept_backoff_ms_ == 0
                               ? kFirstAcceptBackoffMs
                               : std::min(accept_backoff_ms_ * 2, kLongestAcceptBackoffMs);
      accept_paused_until_ = now + accept_backoff_ms_;
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    std::string address = text;
    std::string peer_text = address + ":" + std::to_string(ntohs(peer.sin_port));
    if (!AdmitPending(address)) {
      static constexpr char kBusy[] = "503\r\n";
      [[maybe_unused]] ssize_t n = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->fd = fd;
    c->address = address;
    c->peer = peer_text;
    c->session = std::make_shared<Session>(peer_text, services_);
    c->accepted_ms = now;
    c->deadline_ms = now + options_.login_timeout_ms;
    ++pending_;
    ++pending_by_address_[address];
    connections_.emplace(c->id, std::move(c));
  }
}

bool Server::AdmitPending(const std::string& address) {
  auto mine = pending_by_address_.find(address);
  if (mine != pending_by_address_.end() && mine->second >= options_.max_pending_per_peer) {
    LogLimited(address, "refused", "too many connections not logged in from this address",
               clock::MonotonicMs());
    return false;
  }
  if (pending_ >= options_.max_pending && !EvictPending(&address, kRoomForHosts)) {
    LogLimited(address, "refused", "too many connections not logged in", clock::MonotonicMs());
    return false;
  }
  // The new connection already holds its descriptor, so the budget counts it.
  if (connections_.size() >= connection_budget_ && !EvictPending(&address, kRoomForDescriptors)) {
    LogLimited(address, "refused", "no file descriptors left for connections",
               clock::MonotonicMs());
    return false;
  }
  return true;
}

bool Server::EvictPending(const std::string* newcomer, const char* why) {
  size_t most = 0;
  for (const auto& [address, count] : pending_by_address_) most = std::max(most, count);
  if (most == 0) return false;
  if (newcomer != nullptr) {
    auto mine = pending_by_address_.find(*newcomer);
    // The newcomer's address already holds the most: it is the one to turn away.
    if (mine != pending_by_address_.end() && mine->second >= most) return false;
  }
  // A connection whose login is being checked is left alone: it may be a station getting in.
  Connection* victim = nullptr;
  for (auto& [id, c] : connections_) {
    if (c->logged_in || c->busy || pending_by_address_[c->address] != most) continue;
    if (victim == nullptr || c->accepted_ms < victim->accepted_ms) victim = c.get();
  }
  if (victim == nullptr) return false;
  LogLimited(victim->peer, "closed", why, clock::MonotonicMs());
  Close(victim->id, nullptr);
  return true;
}

void Server::Read(Connection& c, int64_t now) {
  if (c.dead != nullptr) return;
  char chunk[4096];
  ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    c.dead = "";
    return;
  }
  if (c.closing) return;  // dropped: the connection is ending
  c.in.append(chunk, static_cast<size_t>(n));
  Advance(c, now);
}

void Server::Advance(Connection& c, int64_t now) {
  if (c.dead != nullptr || c.hold_until_ms > now) return;
  if (!c.out.empty()) {
    Flush(c, now);
    if (!c.out.empty() || c.dead != nullptr) return;
  }
  if (c.closing) {
    if (!c.write_shut) {
      ::shutdown(c.fd, SHUT_WR);
      c.write_shut = true;
    }
    return;
  }
  if (c.busy || stopping_) return;
  size_t end = c.in.find('\n');
  size_t length = end != std::string::npos && end > 0 && c.in[end - 1] == '\r' ? end - 1 : end;
  // The limit plus room for CR LF: anything longer can no longer be a valid line.
  if ((end == std::string::npos && c.in.size() > options_.line_limit + 1) ||
      (end != std::string::npos && length > options_.line_limit)) {
    services_.log->Event(c.peer, "", "refused", "line over the length limit, connection closed");
    c.in.clear();
    c.out = FormatAnswer(kStatusTooLong);
    c.closing = true;
    c.deadline_ms = now + kDrainMs;
    Advance(c, now);
    return;
  }
  if (end == std::string::npos) return;
  bool checks = false;
  if (!c.logged_in) {
    auto penalty = penalties_.find(c.address);
    if (penalty != penalties_.end() && penalty->second.until_ms > now) return;
    // Looked at again each time the line waits here: a check that just ended may have
    // remembered the very password this line carries.
    checks = !RememberedLogin(std::string_view(c.in).substr(0, length));
    if (checks && checks_in_flight_ >= kLoginChecksAtOnce) return;
    if (sessions_ + logins_in_flight_ >= options_.max_sessions) {
      LogLimited(c.peer, "refused", "every session is taken", now);
      c.in.erase(0, end + 1);
      c.out = FormatAnswer(kStatusUnavailable);
      Flush(c, now);
      return;
    }
  }
  std::string line = c.in.substr(0, length);
  c.in.erase(0, end + 1);
  Dispatch(c, std::move(line), now, checks);
}

bool Server::RememberedLogin(std::string_view line) const {
  if (services_.credentials == nullptr || line.substr(0, 3) != "ID ") return false;
  Request request = ParseRequest(line);
  return request.kind == RequestKind::kLogin &&
         services_.credentials->Remembers(request.login.station_code, request.login.password);
}

void Server::Dispatch(Connection& c, std::string line, int64_t now, bool checks) {
  c.busy = true;
  bool login_stage = !c.logged_in;
  checks = checks && login_stage;
  if (login_stage) {
    ++logins_in_flight_;
    if (checks) ++checks_in_flight_;
  } else {
    c.deadline_ms = now + options_.idle_timeout_ms;
  }
  workers_.Post(
      [this, session = c.session, id = c.id, login_stage, checks, line = std::move(line)] {
        SessionReply reply = session->Answer(line);
        {
          std::lock_guard<std::mutex> lock(completions_mutex_);
          completions_.push_back(
              Completion{id, std::move(reply), session->logged_in(), login_stage, checks});
        }
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &byte, 1);
      });
}

void Server::TakeCompletions(int64_t now) {
  std::deque<Completion> done;
  {
    std::lock_guard<std::mutex> lock(completions_mutex_);
    done.swap(completions_);
  }
  for (Completion& completion : done) {
    if (completion.login_stage) --logins_in_flight_;
    if (completion.checks) --checks_in_flight_;
    auto it = connections_.find(completion.id);
    if (it == connections_.end()) continue;
    Connection& c = *it->second;
    c.busy = false;
    c.out += completion.reply.answer;
    if (completion.reply.login_failed) {
      Penalize(c.address, now);
      c.hold_until_ms = penalties_[c.address].until_ms;
      c.deadline_ms = std::max(c.deadline_ms, c.hold_until_ms + options_.login_timeout_ms);
    }
    if (completion.logged_in && !c.logged_in) {
      c.logged_in = true;
      --pending_;
      if (--pending_by_address_[c.address] == 0) pending_by_address_.erase(c.address);
      ++sessions_;
      penalties_.erase(c.address);
      c.deadline_ms = now + options_.idle_timeout_ms;
    }
  }
}

void Server::Flush(Connection& c, int64_t now) {
  if (c.dead != nullptr || c.hold_until_ms > now) return;
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.dead = "";
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
}

void Server::ExpireDeadlines(int64_t now) {
  for (auto& [id, c] : connections_) {
    if (c->dead != nullptr || c->busy || now < c->deadline_ms) continue;
    if (c->closing) {
      c->dead = "";
    } else if (c->logged_in) {
      c->dead = "idle, connection closed";
    } else {
      LogLimited(c->peer, "closed", "no login in time", now);
      c->dead = "";
    }
  }
}

void Server::Close(uint64_t id, const char* why) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if (why != nullptr && *why != '\0') services_.log->Event(c.peer, "", "closed", why);
  if (c.logged_in) {
    --sessions_;
  } else {
    --pending_;
    if (--pending_by_address_[c.address] == 0) pending_by_address_.erase(c.address);
  }
  ::close(c.fd);
  connections_.erase(it);
}

void Server::Penalize(const std::string& address, int64_t now) {
  if (penalties_.size() >= kPenaltiesKept && penalties_.find(address) == penalties_.end()) {
    auto oldest = penalties_.begin();
    for (auto it = penalties_.begin(); it != penalties_.end();) {
      if (now - it->second.last_failure_ms > kPenaltyMemoryMs) {
        it = penalties_.erase(it);
        continue;
      }
      if (it->second.last_failure_ms < oldest->second.last_failure_ms) oldest = it;
      ++it;
    }
    if (penalties_.size() >= kPenaltiesKept) penalties_.erase(oldest);
  }
  PeerPenalty& penalty = penalties_[address];
  if (now - penalty.last_failure_ms > kPenaltyMemoryMs) penalty.failures = 0;
  ++penalty.failures;
  int shift = std::min(penalty.failures - 1, 10);
  int64_t delay = std::min<int64_t>(int64_t{kFirstPenaltyMs} << shift, kLongestPenaltyMs);
  penalty.until_ms = now + delay;
  penalty.last_failure_ms = now;
}

void Server::LogLimited(const std::string& peer, const char* event, const std::string& detail,
                        int64_t now) {
  // Each kind of line has its own budget, so one flood does not hide another kind.
  LogBudget& budget = log_budgets_[std::string(event) + " " + detail];
  if (now - budget.window_ms >= 1000) {
    if (budget.suppressed > 0) {
      services_.log->Event("", "", "log-suppressed",
                           std::to_string(budget.suppressed) + " more lines \"" + event + " " +
                               detail + "\" in the last second");
    }
    budget.window_ms = now;
    budget.lines = 0;
    budget.suppressed = 0;
  }
  if (budget.lines >= kLinesPerSecondOfAKind) {
    ++budget.suppressed;
    return;
  }
  ++budget.lines;
  services_.log->Event(peer, "", event, detail);
}

void Server::EndAll() {
  for (auto& [id, c] : connections_) {
    ::shutdown(c->fd, SHUT_RDWR);
    ::close(c->fd);
  }
  connections_.clear();
  pending_by_address_.clear();
  pending_ = 0;
  sessions_ = 0;
  // Requests already with a worker finish; their answers are dropped.
  workers_.Stop();
  completions_.clear();
}

}  // namespace provar::testserver
