/*
 * Serves the dashboard over HTTP/1.1 on IPv4, with one loop thread that owns the listening socket
 * and every connection, and a pool of builder threads that turn requests into pages through
 * DashboardPages. The loop reads a request head, parses it, and queues a Job under the shared
 * mutex. A builder checks the Basic password, builds the answer's bytes, queues a Done and writes
 * a byte to the wake pipe, so the loop's poll returns and sends them. Each connection goes
 * reading, building, writing, draining, and is closed at its stage's deadline. Start sets
 * everything up before any thread runs; Stop sets stopping, wakes every thread and joins them.
 */
#include "testserver/dashboard/http_dashboard.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/os/clock.h"
#include "testserver/dashboard/dashboard_pages.h"
#include "testserver/protocol/credentials.h"
#include "testserver/results/sql.h"
#include "testserver/results/wire_text.h"
#include "testserver/server_config.h"

namespace provar::testserver {
namespace {

// The longest single poll wait; deadlines and a paused accept shorten it.
constexpr int kLoopTickMs = 1000;
constexpr int kDrainMs = 1000;  // after the answer: waiting for the browser to close first
constexpr int kAcceptPauseMs = 100;
// Descriptors of one builder's database connection: SQLite's file, -wal and -shm.
constexpr size_t kDescriptorsPerBuilder = 3;
// Descriptors kept free beyond everything counted (the log, libraries).
constexpr size_t kDescriptorHeadroom = 16;
// Checked in Build after the page is built; a larger body is replaced by a 500.
constexpr size_t kAnswerLimit = 32u << 20;  // a page larger than this is a fault, not an answer
// When the set reaches this size it is emptied whole, so the next requests pay the password check
// again.
constexpr size_t kVerifiedKept = 64;        // passwords found right, remembered as digests

// The text after the status number; a status not listed still goes out with its number and
// "Error".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
  }
  return "Error";
}

// Content-Length is always the body's size, so a HEAD answer announces the length its GET would
// carry while leaving the body off. Each of extra_headers must end in "\r\n", because the blank
// line that ends the head follows them directly.
std::string Wire(const HttpAnswer& answer, bool head, const std::string& extra_headers = "") {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                    "\r\nContent-Type: " + answer.content_type +
                    "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                    "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                    "img-src data:; form-action 'self'; frame-ancestors 'none'\r\n"
                    "Referrer-Policy: no-referrer\r\nConnection: close\r\n";
  if (!answer.location.empty()) out += "Location: " + answer.location + "\r\n";
  out += extra_headers + "\r\n";
  if (!head) out += answer.body;
  return out;
}

// The newline is appended here, so callers pass the bare sentence.
HttpAnswer Plain(int status, const std::string& text) {
  HttpAnswer a;
  a.status = status;
  a.content_type = "text/plain; charset=utf-8";
  a.body = text + "\n";
  return a;
}

// -1 marks a non-hex digit, which Decode turns into a refusal.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding (and '+' as a space in a query); false on a malformed escape.
bool Decode(const std::string& text, bool query, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two characters after '%': for "a%4" (size 3) i is 1, 1 + 2 >= 3, so it is
      // refused.
      if (i + 2 >= text.size()) return false;
      int high = Hex(text[i + 1]), low = Hex(text[i + 2]);
      if (high < 0 || low < 0) return false;
      // Decoding happens after the split on '?', '&' and '=', so "%26" or "%3D" end up inside a
      // key or value rather than splitting it.
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out->push_back(query && c == '+' ? ' ' : c);
    }
  }
  return true;
}

// What a builder needs from a request head; everything else in the head is dropped after Parse.
struct Request {
  bool head = false;
  std::string path;
  std::map<std::string, std::string> query;
  std::string authorization;  // the header's value
};

// Parses the request head (request line and headers, without the blank line). The answer to give
// at once when it cannot be served (status 0: none, serve it).
HttpAnswer Parse(const std::string& head, Request* request) {
  // With no "\r\n" (a head of only the request line) line_end is npos and the whole head is the
  // line.
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t first = line.find(' ');
  // For "GET /x HTTP/1.1", first is 3 and second is 6; a line with one space leaves second at
  // npos.
  size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  // Matching "HTTP/1." takes both HTTP/1.0 and HTTP/1.1.
  if (second == std::string::npos || line.compare(second + 1, 7, "HTTP/1.") != 0) {
    return Plain(400, "not an HTTP/1 request");
  }
  std::string method = line.substr(0, first);
  std::string target = line.substr(first + 1, second - first - 1);
  if (method != "GET" && method != "HEAD") {
    HttpAnswer a = Plain(405, "the dashboard only reads: GET and HEAD");
    a.location.clear();
    return a;
  }
  request->head = method == "HEAD";
  // The target as sent is printable ASCII; anything else is a malformed request.
  if (target.empty() || target[0] != '/' || std::any_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
      })) {
    return Plain(400, "malformed request target");
  }
  // Headers: a body is never taken; Range and the rest are ignored.
  for (size_t at = line_end; at != std::string::npos && at + 2 < head.size();) {
    size_t end = head.find("\r\n", at + 2);
    // The head handed in excludes the blank line, so the last header has no "\r\n" after it and is
    // taken to the end.
    std::string header = head.substr(at + 2, end == std::string::npos ? end : end - at - 2);
    at = end;
    size_t colon = header.find(':');
    // Refuses a header with no colon or an empty name.
    if (colon == std::string::npos || colon == 0) return Plain(400, "malformed header");
    std::string name = header.substr(0, colon);
    // Lower-casing makes the name checks below case-insensitive.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t value_at = header.find_first_not_of(" \t", colon + 1);
    std::string value = value_at == std::string::npos ? "" : header.substr(value_at);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // No body is ever read, so any Transfer-Encoding, or a Content-Length other than exactly "0",
    // is refused instead of being left in the stream.
    if (name == "transfer-encoding" || (name == "content-length" && value != "0")) {
      return Plain(413, "the dashboard takes no request body");
    }
    // With repeated headers the last Authorization wins.
    if (name == "authorization") request->authorization = value;
  }
  size_t question = target.find('?');
  if (!Decode(target.substr(0, question), false, &request->path)) {
    return Plain(400, "malformed %-escape");
  }
  if (question != std::string::npos) {
    std::string rest = target.substr(question + 1);
    size_t fragment = rest.find('#');
    if (fragment != std::string::npos) rest.resize(fragment);
    // `<=` lets a trailing empty pair after the last '&' be seen; setting `at` past the end stops
    // the loop.
    for (size_t at = 0; at <= rest.size();) {
      size_t amp = rest.find('&', at);
      std::string pair = rest.substr(at, amp == std::string::npos ? amp : amp - at);
      at = amp == std::string::npos ? rest.size() + 1 : amp + 1;
      // Empty pairs, as from "a=1&&b=2" or a trailing '&', are skipped.
      if (pair.empty()) continue;
      size_t equals = pair.find('=');
      std::string key, value;
      // A pair with no '=' is a key with the value "".
      if (!Decode(pair.substr(0, equals), true, &key) ||
          !Decode(equals == std::string::npos ? "" : pair.substr(equals + 1), true, &value)) {
        return Plain(400, "malformed %-escape");
      }
      // The check runs before insertion, so once 16 keys are held any further pair answers 400,
      // even a repeat of a held key; below that a repeated key takes its last value.
      if (request->query.size() >= 16) return Plain(400, "too many parameters");
      request->query[key] = value;
    }
  }
  // Status 0 tells Read the request is to be served.
  return HttpAnswer{0, "", "", ""};
}

// The descriptors this process may still open.
size_t DescriptorsLeft() {
  rlimit limit{};
  // SIZE_MAX means no limit to Start, which then caps connections only by max_connections.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t in_use = 0;
  // The count includes "." and ".." and the directory's own descriptor, so it errs high; if the
  // directory cannot be opened it stays 0.
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds) != nullptr) ++in_use;
    ::closedir(fds);
  }
  size_t available = static_cast<size_t>(limit.rlim_cur);
  // With a limit of 1024 and 100 entries counted, 1024 - 100 - 16 = 908 are left; when the limit
  // is used up the result is 0, not a wrapped value.
  return available > in_use + kDescriptorHeadroom ? available - in_use - kDescriptorHeadroom : 0;
}

}  // namespace

// Only "localhost" and IPv4 addresses 127.x.x.x count; any other text, including an IPv6 address,
// makes Start ask for a password.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// Kept behind a pointer, so the threads can hold a reference to it that stays valid until they are
// joined.
struct HttpDashboard::State {
  struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::string address;
    std::string in;
    std::string out;
    size_t sent = 0;
    // A building connection has no deadline and asks poll for no events; it waits only for its
    // Done.
    enum Stage { kReading, kBuilding, kWriting, kDraining } stage = kReading;
    int64_t accepted_ms = 0;
    // Monotonic ms at which the expiry sweep closes the connection; each stage sets its own.
    int64_t deadline_ms = 0;
  };
  // Jobs and Dones carry the connection's id, never a reference, since ids are never reused and
  // the map may change while a builder works.
  struct Job {
    uint64_t id;
    Request request;
  };
  struct Done {
    uint64_t id;
    std::string wire;
  };

  std::string db;
  DashboardOptions options;
  bool password_needed = false;
  size_t connection_cap = 0;
  int listen_fd = -1;
  // [0] is polled by the loop; [1] is written by builders and Stop to end a poll early.
  int wake[2] = {-1, -1};
  // Atomic because the loop reads it without taking the mutex.
  std::atomic<bool> stopping{false};

  // Owned by the loop thread.
  std::map<uint64_t, Connection> connections;
  // Only addresses with open connections are kept; Close erases an entry when it reaches zero,
  // which Admit relies on.
  std::unordered_map<std::string, size_t> per_address;
  uint64_t next_id = 1;
  // Until this monotonic time the listening socket is left out of poll.
  int64_t accept_paused_until = 0;

  // Shared with the builders.
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Job> jobs;
  std::deque<Done> done;
  // Keyed BLAKE2b digests of the whole header value, so a repeated header skips the slow password
  // check.
  std::set<std::array<unsigned char, 32>> verified;  // digests of good Authorization values
  // Drawn at random in Start, so the digests mean nothing outside this process.
  std::array<unsigned char, crypto_generichash_KEYBYTES> digest_key{};

  // Runs after ~HttpDashboard's Stop has joined the threads; it also closes what a failed Start
  // opened.
  ~State() {
    for (auto& [id, c] : connections) ::close(c.fd);
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Log(const std::string& text) {
    if (options.log) {
      options.log(text);
    } else {
      std::fprintf(stderr, "provar-server: dashboard: %s\n", TerminalText(text).c_str());
    }
  }

  // Both pipe ends are non-blocking: a full pipe drops the byte, and the loop still wakes for the
  // bytes already waiting.
  void Wake() {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake[1], &byte, 1);
  }

  // --- the loop ---
  void Run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (!stopping) {
      int64_t now = clock::MonotonicMs();
      bool accepting = now >= accept_paused_until;
      // Slots 0 and 1 are the pipe and the listener; connection k is fds[k + 2] and ids[k]. An fd
      // of -1 makes poll skip the listener while accepts are paused.
      fds.assign({{wake[0], POLLIN, 0}, {accepting ? listen_fd : -1, POLLIN, 0}});
      ids.clear();
      // The earliest time the loop must look again: a tick, the end of an accept pause, or a
      // connection's deadline.
      int64_t next = accepting ? now + kLoopTickMs : accept_paused_until;
      for (auto& [id, c] : connections) {
        short events = 0;
        if (c.stage == Connection::kReading || c.stage == Connection::kDraining) events = POLLIN;
        if (c.stage == Connection::kWriting) events = POLLOUT;
        if (c.stage != Connection::kBuilding) next = std::min(next, c.deadline_ms);
        fds.push_back({c.fd, events, 0});
        ids.push_back(id);
      }
      // With next 2500 ms away the wait is 1000; with a deadline already past it is 0.
      int timeout = static_cast<int>(std::clamp<int64_t>(next - now, 0, kLoopTickMs));
      int ready = ::poll(fds.data(), fds.size(), timeout);
      // EINTR is treated like a timeout.
      if (ready < 0 && errno != EINTR) {
        Log(std::string("poll: ") + std::strerror(errno));
        return;
      }
      if (stopping) return;
      // The pipe is emptied so it does not keep poll returning at once.
      if (ready > 0 && fds[0].revents != 0) {
        char sink[256];
        while (::read(wake[0], sink, sizeof sink) > 0) {
        }
      }
      now = clock::MonotonicMs();
      // Finished answers are taken before readiness is handled; Answer tries to send at once, so a
      // connection polled for nothing can already be writing.
      TakeDone(now);
      for (size_t i = 2; ready > 0 && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = connections.find(ids[i - 2]);
        if (it == connections.end()) continue;
        Connection& c = it->second;
        // The stage is read again, since TakeDone may have moved it after poll ran; a building
        // connection is left alone whatever poll reports.
        if (c.stage == Connection::kWriting) {
          Send(c, now);
        } else if (c.stage == Connection::kReading || c.stage == Connection::kDraining) {
          Read(c, now);
        }
      }
      // Deadlines: a head not whole in time, an answer not taken in time, a drain over.
      std::vector<uint64_t> expired;
      for (auto& [id, c] : connections) {
        // Building connections never expire here; their time is bounded by the builders.
        if (c.fd < 0 || (c.stage != Connection::kBuilding && now >= c.deadline_ms)) {
          expired.push_back(id);
        }
      }
      for (uint64_t id : expired) Close(id);
      // Accepting comes last, after this turn's closes have freed room under the caps.
      if (accepting && ready > 0 && (fds[1].revents & POLLIN)) Accept(now);
    }
  }

  void Accept(int64_t now) {
    // At most 64 per turn, so a burst of connects does not hold up connections already open.
    for (int i = 0; i < 64; ++i) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &size,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // These failures concern one connection only; the next one in the backlog is tried.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        // Out of descriptors all the same: the connection waits in the backlog for a moment.
        accept_paused_until = now + kAcceptPauseMs;
        return;
      }
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      std::string address = text;
      // Admit may close an older idle connection to make room for this one.
      if (!Admit(address)) {
        // Sent once without blocking and closed regardless of how much went out.
        static constexpr char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n"
            "Retry-After: 10\r\n\r\n";
        [[maybe_unused]] ssize_t n =
            ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      Connection c;
      c.id = next_id++;
      c.fd = fd;
      c.address = address;
      c.accepted_ms = now;
      // The head must arrive whole within head_deadline_ms of the accept.
      c.deadline_ms = now + options.limits.head_deadline_ms;
      ++per_address[address];
      connections.emplace(c.id, std::move(c));
    }
  }

  // Room for one more connection from `address`: under its own cap, and under the total cap,
  // for which the oldest connection still sending its head of the address holding the most is
  // closed.
  bool Admit(const std::string& address) {
    auto mine = per_address.find(address);
    size_t own = mine == per_address.end() ? 0 : mine->second;
    // The per-address cap applies even when the total cap has room.
    if (own >= options.limits.max_per_address) return false;
    if (connections.size() < connection_cap) return true;
    size_t most = 0;
    for (const auto& [a, n] : per_address) most = std::max(most, n);
    // The newcomer's address already holds the most: it is the one to turn away. When every
    // address holds one, the oldest waiting connection makes room: a real request takes
    // milliseconds, an idle one waits.
    if (own >= most && most > 1) return false;
    const Connection* victim = nullptr;
    for (const auto& [id, c] : connections) {
      // Only connections still reading a head can be displaced; if those of the busiest address
      // are all building or writing, the newcomer is refused.
      if (c.stage != Connection::kReading || per_address[c.address] != most) continue;
      if (victim == nullptr || c.accepted_ms < victim->accepted_ms) victim = &c;
    }
    if (victim == nullptr) return false;
    // Close erases the victim, so it is not touched after this.
    Close(victim->id);
    return true;
  }

  void Close(uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    ::close(it->second.fd);
    auto count = per_address.find(it->second.address);
    // Erasing at zero keeps the counts to addresses with open connections.
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
    connections.erase(it);
  }

  void Read(Connection& c, int64_t now) {
    char chunk[4096];
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // Spurious readiness or an interrupted call: try again on the next poll.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      // The expiry sweep of this same turn uses this `now`, so it closes the connection.
      c.deadline_ms = now;  // closed or failed: gone at this turn
      return;
    }
    // After the answer only the browser's close matters; bytes it still sends are thrown away.
    if (c.stage == Connection::kDraining) return;  // dropped
    c.in.append(chunk, static_cast<size_t>(n));
    // The whole buffer is searched each time, so a "\r\n\r\n" split across two reads is still
    // found.
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      // Too long with no blank line yet: refused with 431 rather than buffered further.
      if (c.in.size() > options.limits.head_limit) {
        Answer(c, Wire(Plain(431, "request head over the limit"), false), now);
      }
      return;
    }
    // A blank line found past the limit is refused the same way.
    if (end > options.limits.head_limit) {
      Answer(c, Wire(Plain(431, "request head over the limit"), false), now);
      return;
    }
    Request request;
    HttpAnswer refused = Parse(c.in.substr(0, end), &request);
    // Bytes after the blank line, such as a pipelined request, are dropped; every answer closes
    // the connection.
    c.in.clear();
    if (refused.status != 0) {
      // A 405 names the methods it takes in Allow.
      Answer(c, Wire(refused, false, refused.status == 405 ? "Allow: GET, HEAD\r\n" : ""), now);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Checked and queued under the one lock, so `waiting` bounds the queue even with builders
      // taking jobs.
      if (jobs.size() >= options.limits.waiting) {
        // request.head is passed so a HEAD gets no body even when refused here.
        Answer(c, Wire(Plain(503, "busy, try again"), request.head, "Retry-After: 5\r\n"), now);
        return;
      }
      jobs.push_back(Job{c.id, std::move(request)});
    }
    // From here the connection waits for its Done; no deadline and no read events.
    c.stage = Connection::kBuilding;
    work.notify_one();
  }

  void Answer(Connection& c, std::string wire, int64_t now) {
    c.out = std::move(wire);
    c.sent = 0;
    c.stage = Connection::kWriting;
    // The deadline covers the whole answer, not each write.
    c.deadline_ms = now + options.limits.answer_deadline_ms;
    // Sending at once finishes most answers without waiting for POLLOUT.
    Send(c, now);
  }

  void Send(Connection& c, int64_t now) {
    while (c.sent < c.out.size()) {
      ssize_t n =
          ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // A send of 0 bytes or an error ends the connection at this turn.
      if (n <= 0) {
        c.deadline_ms = now;
        return;
      }
      c.sent += static_cast<size_t>(n);
    }
    // All sent: the browser closes first, so that closing never resets the answer.
    std::string().swap(c.out);
    ::shutdown(c.fd, SHUT_WR);
    // The drain ends at the browser's close (Read sets the deadline to now) or after kDrainMs.
    c.stage = Connection::kDraining;
    c.deadline_ms = now + kDrainMs;
  }

  void TakeDone(int64_t now) {
    std::deque<Done> finished;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Swapping under the lock keeps the sends outside it.
      finished.swap(done);
    }
    for (Done& d : finished) {
      auto it = connections.find(d.id);
      // An answer whose connection is already gone is dropped.
      if (it == connections.end()) continue;
      Answer(it->second, std::move(d.wire), now);
    }
  }

  // --- the builders ---
  bool Authorized(const std::string& authorization) {
    if (!password_needed) return true;
    // Seven characters is "Basic " plus one; the upper bound caps what gets hashed.
    if (authorization.size() < 7 || authorization.size() > 1024 ||
        strncasecmp(authorization.c_str(), "Basic ", 6) != 0) {
      return false;
    }
    std::array<unsigned char, 32> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(authorization.data()),
                       authorization.size(), digest_key.data(), digest_key.size());
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A header value already proven right skips base64 and the password hash.
      if (verified.count(digest) != 0) return true;
    }
    std::string encoded = authorization.substr(6);
    // Base64 decodes to fewer bytes than its text, so this buffer is always large enough.
    std::string decoded(encoded.size(), '\0');
    size_t length = 0;
    // Spaces in the encoded text are ignored; any other malformed base64 refuses.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                          encoded.c_str(), encoded.size(), " ", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
      return false;
    }
    decoded.resize(length);
    // Split at the first colon, so the password itself may hold colons.
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    std::string password = decoded.substr(colon + 1);
    // Any user name; the password is checked against its hash (tens of milliseconds, on
    // purpose, and never more than `builders` at once).
    bool good = crypto_pwhash_str_verify(options.password_hash.c_str(), password.c_str(),
                                         password.size()) == 0;
    // Both copies of the password are wiped before the strings are freed.
    sodium_memzero(password.data(), password.size());
    sodium_memzero(decoded.data(), decoded.size());
    if (good) {
      std::lock_guard<std::mutex> lock(mutex);
      // Emptied whole at the limit rather than evicting one entry.
      if (verified.size() >= kVerifiedKept) verified.clear();
      verified.insert(digest);
    }
    return good;
  }

  void Build() {
    // Opened on the first authorized job and again after a failure; each builder has its own
    // connection.
    std::unique_ptr<SqlLink> link;
    std::unique_ptr<ResultsQueries> queries;
    // Each builder keeps its own: no lock between builders, and the database says when it is
    // out of date.
    CalibrationCharts calibration_charts;
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        work.wait(lock, [this] { return stopping || !jobs.empty(); });
        // Checked before the queue, so jobs still waiting at Stop are never built.
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      std::string wire;
      // The password is checked before the database is touched, so a refused request costs no
      // query.
      if (!Authorized(job.request.authorization)) {
        HttpAnswer a = Plain(401, "this dashboard asks for its password");
        // The WWW-Authenticate header makes a browser ask for the password.
        wire = Wire(a, job.request.head,
                    "WWW-Authenticate: Basic realm=\"provar-server\", charset=\"UTF-8\"\r\n");
      } else {
        if (!link) {
          std::string error;
          link = OpenCheckedReadOnlyLink(db, &error);
          if (link) {
            queries = std::make_unique<ResultsQueries>(link.get());
          } else {
            // Nothing remembers the failure; the next authorized job tries to open again.
            Log("cannot read the database: " + error);
          }
        }
        HttpAnswer answer;
        if (!link) {
          answer = Plain(503, "the results cannot be read now; the server's log says why");
        } else {
          // A new DashboardPages for each request, so its per-request filter and fields start
          // fresh; only the calibration charts carry over.
          DashboardPages pages(
              queries.get(), [] { return clock::NowMs(); },
              PageSettings{&options.station_names, int64_t{options.abandoned_after_minutes} * 60000,
                           &calibration_charts});
          bool failed = false;
          answer = pages.Get(job.request.path, job.request.query, &failed);
          if (failed) {
            Log("cannot read the results: " + pages.error());
            // queries holds link's raw pointer, so it goes first; the next job reopens both.
            queries.reset();
            link.reset();
          }
        }
        // Checked on the body only; the head added by Wire is small.
        if (answer.body.size() > kAnswerLimit) {
          Log("page " + job.request.path + " over " + std::to_string(kAnswerLimit) + " bytes");
          answer = Plain(500, "the page is too large");
        }
        wire = Wire(answer, job.request.head);
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(Done{job.id, std::move(wire)});
      }
      // Woken after the lock is released, so the loop can take the Done at once.
      Wake();
    }
  }
};

HttpDashboard::HttpDashboard() : state_(std::make_unique<State>()) {}

// Stop joins every thread before state_, which they all reference, is destroyed.
HttpDashboard::~HttpDashboard() { Stop(); }

// Every other option keeps its default: no password hash, not open, so only a loopback address can
// start.
bool HttpDashboard::Start(const std::string& db, const std::string& address, std::string* error) {
  DashboardOptions options;
  options.address = address;
  return Start(db, options, error);
}

bool HttpDashboard::Start(const std::string& db, const DashboardOptions& options,
                          std::string* error) {
  std::string host = "127.0.0.1";
  std::string port_text = options.address;
  size_t colon = options.address.rfind(':');
  if (colon != std::string::npos) {
    if (colon > 0) host = options.address.substr(0, colon);
    port_text = options.address.substr(colon + 1);
  }
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  // Port 0 is accepted; the kernel picks one, which getsockname reads back for url_.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    *error = "--http takes PORT or ADDRESS:PORT, not \"" + options.address + "\"";
    return false;
  }
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    *error = "--http: not an IPv4 address: " + host;
    return false;
  }
  State& s = *state_;
  s.db = db;
  s.options = options;
  // A non-loopback address needs a password unless options.open is set.
  s.password_needed = !IsLoopbackHost(host) && !options.open;
  if (s.password_needed && !IsPasswordHash(options.password_hash)) {
    *error = "--http on " + host +
             " serves the dashboard beyond this machine: set dashboard_password_hash in the "
             "configuration (provar-server hash-password), or give --http-open";
    return false;
  }
  if (sodium_init() < 0) {
    *error = "cannot start password hashing";
    return false;
  }
  randombytes_buf(s.digest_key.data(), s.digest_key.size());
  // Created before any thread, since both the loop and the builders use it.
  if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  if (s.listen_fd < 0 || ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, 64) != 0) {
    *error = "cannot listen for HTTP on " + host + ":" + port_text + ": " + std::strerror(errno);
    return false;
  }
  socklen_t size = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &size);
  // The dashboard's share of the descriptors: at most a quarter of what is left, the station
  // port keeps the rest (the caller reserves reserved_descriptors() from it).
  size_t left = DescriptorsLeft();
  size_t builder_fds = options.limits.builders * kDescriptorsPerBuilder;
  // With 1000 descriptors left and 4 builders, (1000 - 12) / 4 = 247, then capped by
  // max_connections and raised to at least 1.
  size_t share = left == SIZE_MAX ? options.limits.max_connections
                                  : (left > builder_fds ? (left - builder_fds) / 4 : 0);
  s.connection_cap = std::max<size_t>(1, std::min(options.limits.max_connections, share));
  url_ = "http://" + host + ":" + std::to_string(ntohs(addr.sin_port)) + "/";
  // At least one builder runs even when builders is 0, so queued jobs are always taken.
  for (size_t i = 0; i < std::max<size_t>(1, options.limits.builders); ++i) {
    builders_.emplace_back([&s] { s.Build(); });
  }
  loop_ = std::thread([&s] { s.Run(); });
  return true;
}

// 0 before Start and after Stop, when the loop thread is no longer joinable.
size_t HttpDashboard::reserved_descriptors() const {
  if (!loop_.joinable()) return 0;
  return state_->connection_cap + builders_.size() * kDescriptorsPerBuilder;
}

void HttpDashboard::Stop() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Set under the mutex so a builder between testing its wait condition and sleeping cannot miss
    // the notify below.
    s.stopping = true;
  }
  s.work.notify_all();
  // Safe before Start: the pipe's write end is still -1 then.
  if (s.wake[1] >= 0) s.Wake();
  if (loop_.joinable()) loop_.join();
  for (std::thread& builder : builders_) {
    if (builder.joinable()) builder.join();
  }
  builders_.clear();
}

// Without a configuration path there is no password hash, so only a loopback address or open
// starts.
bool StartServeDashboard(HttpDashboard* dashboard, const std::string& db,
                         const std::string& address, bool open, const std::string& config_path,
                         std::string* error) {
  DashboardOptions options;
  options.address = address;
  options.open = open;
  if (!config_path.empty()) {
    ServerConfig config;
    if (!LoadServerConfig(config_path, &config, error)) return false;
    options.password_hash = config.dashboard_password_hash;
    options.station_names = config.station_names;
    options.abandoned_after_minutes = config.abandoned_after_minutes;
  }
  return dashboard->Start(db, options, error);
}

}  // namespace provar::testserver
