/*
 * Answers one station request line at a time and moves the connection from awaiting a login to
 * logged in or refused. Answer parses the line and sends logins to Login. Once logged in, it sends
 * serial and MAC requests to Allocate and uploads to StoreUpload. Each path returns a status line
 * built by FormatAnswer, and StatusOf turns store results into statuses and logs failures. The
 * refused state is final: every later line gets 401.
 */
#include "testserver/protocol/session.h"

#include <cinttypes>
#include <cstdio>

#include "platform/os/clock.h"
#include "testserver/protocol/request_line.h"
#include "testserver/protocol/upload_check.h"

namespace provar::testserver {
namespace {

// The start of a request line for the log; a login line may carry a password, so of one that
// is malformed only its kind is shown.
std::string Shown(std::string_view line) {
  // Lines beginning with "ID" are treated as login lines, so only their kind is logged and a
  // password cannot reach the log; any other line is cut to its first 40 characters.
  if (line.substr(0, 2) == "ID") return "(a malformed login line)";
  return std::string(line.substr(0, 40));
}

}  // namespace

void Session::Log(std::string_view event, std::string_view detail) {
  services_.log->Event(peer_, station_, event, detail);
}

// kOk maps to 200; kExhausted maps to 503 with a "refused" log; kNotFound and kFailed fall through
// to 500 with a "storage-error" log.
int Session::StatusOf(StoreResult result, std::string_view what) {
  switch (result) {
    case StoreResult::kOk:
      return kStatusOk;
    case StoreResult::kExhausted:
      Log("refused", std::string(what) + ": every configured range is used up");
      return kStatusUnavailable;
    case StoreResult::kNotFound:
    case StoreResult::kFailed:
      break;
  }
  Log("storage-error", what);
  return kStatusStoreFailed;
}

SessionReply Session::Answer(std::string_view line) {
  // This is checked before parsing, so nothing, not even a login, brings a refused connection
  // back; login_failed stays false here.
  if (state_ == State::kRefused) {
    Log("refused", "request after a refused login");
    return {FormatAnswer(kStatusRefused)};
  }
  Request request = ParseRequest(line);
  // A login is taken in any state but refused, including after a good login.
  if (request.kind == RequestKind::kLogin) return Login(request.login);
  if (state_ != State::kLoggedIn) {
    // Nothing is served before a good login, and nothing after a bad one.
    state_ = State::kRefused;
    Log("login-refused", "request before a login: " + Shown(line));
    return {FormatAnswer(kStatusRefused), true};
  }
  switch (request.kind) {
    case RequestKind::kSerial:
      return Allocate(true);
    case RequestKind::kMac:
      return Allocate(false);
    case RequestKind::kUpload:
      return StoreUpload(request.upload);
    // A login never gets here, as it returned above; unknown and malformed lines get 400 and leave
    // the session logged in.
    case RequestKind::kLogin:
    case RequestKind::kUnknown:
    case RequestKind::kMalformed:
      break;
  }
  Log("refused", "malformed request: " + Shown(line));
  return {FormatAnswer(kStatusMalformed)};
}

SessionReply Session::Login(const LoginRequest& login) {
  if (!services_.credentials->Accepts(login.station_code, login.password)) {
    // A wrong login after a good one also refuses the session, but login_failed is set only when
    // the connection had not logged in.
    bool was_logged_in = state_ == State::kLoggedIn;
    state_ = State::kRefused;
    // Logged with the attempted code rather than through Log, whose station_ is empty or names the
    // station already logged in.
    services_.log->Event(peer_, login.station_code, "login-refused",
                         services_.credentials->Knows(login.station_code) ? "wrong password"
                                                                          : "unknown station code");
    return {FormatAnswer(kStatusRefused), !was_logged_in};
  }
  // A repeated good login is answered 200 without opening a second store connection.
  if (state_ == State::kLoggedIn) return {FormatAnswer(kStatusOk)};
  StationConnection station{login.station_code, login.module, login.version, peer_};
  StoreResult result = services_.store->OpenConnection(station, clock::NowMs(), &connection_);
  // Set before the check so the storage-error line names the station, then cleared so later lines
  // do not name a station that is not logged in.
  station_ = login.station_code;
  if (result != StoreResult::kOk) {
    Log("storage-error", "login accepted, but the store cannot record the connection");
    station_.clear();
    // The state stays awaiting login, so the station may try again on this connection.
    return {FormatAnswer(kStatusStoreFailed)};
  }
  state_ = State::kLoggedIn;
  Log("login-accepted", login.module + " " + login.version);
  return {FormatAnswer(kStatusOk)};
}

SessionReply Session::Allocate(bool serial) {
  uint64_t value = 0;
  int64_t now = clock::NowMs();
  StoreResult result = serial ? services_.store->AllocateSerial(connection_, now, &value)
                              : services_.store->AllocateMac(connection_, now, &value);
  int status = StatusOf(result, serial ? "serial" : "mac");
  if (status != kStatusOk) return {FormatAnswer(status)};
  // A serial is written in decimal; a MAC is written as 12 zero-padded uppercase hex digits, e.g.
  // 0x0A5DC3002001 gives "0A5DC3002001"; 40 bytes hold any uint64_t in either form.
  char text[40];
  if (serial) {
    std::snprintf(text, sizeof text, "%" PRIu64, value);
  } else {
    std::snprintf(text, sizeof text, "%012" PRIX64, value);
  }
  Log(serial ? "serial" : "mac", text);
  return {serial ? FormatAnswer(status, value) : FormatAnswer(status, value, 12)};
}

SessionReply Session::StoreUpload(const Upload& upload) {
  // The device as its serial, as everywhere else; the wire's hex beside it for finding the line.
  char what[96];
  // For a test upload of device 520010002 with 3 rows this gives "test 520010002
  // (0x000000001efeb912) rows 3".
  std::snprintf(what, sizeof what, "%s %" PRIu64 " (0x%016" PRIx64 ") rows %zu",
                UploadWord(upload.kind), upload.device, upload.device, upload.rows.size());
  std::string reason;
  // The form is checked before the store is touched, so a malformed upload gets 400 and nothing is
  // recorded.
  if (!CheckUpload(upload, &reason)) {
    Log("refused", std::string("upload ") + what + ": " + reason);
    return {FormatAnswer(kStatusMalformed)};
  }
  int status = StatusOf(services_.store->RecordUpload(connection_, clock::NowMs(), upload),
                        std::string("upload ") + what);
  if (status == kStatusOk) Log("upload", what);
  return {FormatAnswer(status)};
}

}  // namespace provar::testserver
