// The station's connection to the factory test server: one TCP connection carrying a line
// protocol (one request line, one status line back), the login, and the requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/sockets.h"
#include "src/server/cal_report_entry.h"
#include "src/server/server_response.h"
#include "src/server/station_login.h"

namespace provar {

inline constexpr uint16_t kServerPort = 5001;

// Result codes of ServerLink operations. Besides these: any status the server sent other than
// 200, or the socket layer's error code.
enum : int32_t {
  kServerOk = 0,                   // status 200
  kServerSocketsVersion = 1,       // socket library started without version 2.2 (login only)
  kServerSocketsUnavailable = 2,   // socket library could not be started (login only)
  kServerNotConnected = 3,         // no connection made, or the link has no open socket
  kServerNoStatus = 10,            // status 0 or no readable status
  kServerClosedConnection = 9001,  // the server closed the connection before a whole line
  kServerNoAnswer = 9002,          // no whole answer line within the request's deadline
  kServerNoValue = 9003,           // status 200 without the value asked for
  kServerLineTooLong = 9004,       // the request line would not fit whole: nothing sent
};

// Guards against a broken or hostile server, in clock milliseconds. They go through
// clock::GuardMs: in scaled time they never last less real time than the guard floor. In
// virtual time they are waited in real time (the server is a real peer).
struct ServerTimeouts {
  int32_t connect_ms = 5000;
  // One deadline per request for its whole answer, from the send to the answer's line end: a
  // server that trickles its answer byte by byte cannot hold the station longer than this.
  int32_t answer_ms = 30000;
};

// Time-outs of links created from now on (tests shorten them).
void SetServerTimeouts(ServerTimeouts timeouts);
ServerTimeouts GetServerTimeouts();

// The test server's address and port: the station's settings PROVAR_SERVER_ADDRESS and
// PROVAR_SERVER_PORT (environment, then provar-station.conf; benches and tests run servers on
// distinct loopback addresses), else the build's address and port 5001.
const char* ServerAddress();
uint16_t ServerPort();

class ServerLink {
 public:
  ServerLink();
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // Starts the socket library, connects to ServerAddress():5001 and logs in.
  int32_t OpenSession(StationLogin login);

  // Receives one status line (until its line end, at most 499 bytes, within the answer
  // deadline) and parses it. Returns 0 when a line was received (its status still to be
  // judged), kServerNotConnected without a socket, or an error code; every failure leaves the
  // link without socket.
  int32_t ReadResponse(ServerResponse* response);

  // One request: sends the line, reads the answer, maps its status (200 -> 0, 0 -> 10, any
  // other status returned as it is).
  int32_t Transact(const char* line, size_t length, ServerResponse* response);

  // "serial" and "mac": the answer's first field. On any failure *value is left untouched.
  int32_t RequestSerial(uint64_t* serial);
  int32_t RequestMac(uint64_t* mac);

  // "test" (prints "TX length: ...") and "qtest": the result lines joined by ";".
  int32_t SendTestResults(const char* const* lines, int32_t count, uint64_t device_id);
  int32_t SendQuickTestResults(const char* const* lines, int32_t count, uint64_t device_id);

  // "cal": kCalReportEntries entries; their texts are cut in place at the first CR or LF.
  int32_t SendCalibration(CalReportEntry* entries, uint64_t device_id);

  bool has_socket() const { return socket_ != sockets::kNoSocket; }
  // Tests: take over a connected socket (for example one end of a socket pair).
  void AttachSocket(sockets::SocketHandle socket);
  void set_timeouts(ServerTimeouts timeouts) { timeouts_ = timeouts; }

 private:
  int32_t RequestValue(const char* line, size_t length, uint64_t* value);
  int32_t ReadResponseBy(int64_t deadline_real_ms, ServerResponse* response);
  // Notes for the operator which request failed at which server, and why.
  void NoteFailure(const char* line, size_t length, int32_t result, const char* cause) const;
  void DropSocket();

  sockets::SocketHandle socket_ = sockets::kNoSocket;
  ServerTimeouts timeouts_;
};

}  // namespace provar
