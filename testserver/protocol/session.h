// One station connection on the server side, as a protocol state: login first, then identity
// requests and uploads. The server's event loop owns the socket and hands each request line to
// a worker, which calls Answer; one line of a connection is answered at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "testserver/protocol/credentials.h"
#include "testserver/protocol/request_line.h"
#include "testserver/server_log.h"
#include "testserver/store/result_store.h"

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

// What a session works with; all outlive it and are safe to use from several workers.
struct SessionServices {
  ResultStore* store = nullptr;
  Credentials* credentials = nullptr;
  ServerLog* log = nullptr;
};

struct SessionReply {
  std::string answer;         // the status line with its CR LF
  bool login_failed = false;  // this line ended the connection's chance to log in
};

class Session {
 public:
  Session(std::string peer, SessionServices services)
      : peer_(std::move(peer)), services_(services) {}

  // Answers one request line (without its line end); may wait on the store or on a password
  // check, so it runs on a worker.
  SessionReply Answer(std::string_view line);
  bool logged_in() const { return state_ == State::kLoggedIn; }

 private:
  enum class State { kAwaitingLogin, kLoggedIn, kRefused };

  SessionReply Login(const LoginRequest& login);
  SessionReply Allocate(bool serial);
  SessionReply StoreUpload(const Upload& upload);
  int StatusOf(StoreResult result, std::string_view what);
  void Log(std::string_view event, std::string_view detail = {});

  std::string peer_;
  SessionServices services_;
  State state_ = State::kAwaitingLogin;
  std::string station_;  // the code sent in the accepted login
  int64_t connection_ = 0;
};

}  // namespace provar::testserver
