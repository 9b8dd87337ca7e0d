/*
 * Serves one station connection: it reads lines with LineReader, writes one answer per line and
 * keeps a login state. The session waits for a login, then either serves allocations and uploads
 * through the ResultStore or refuses everything that follows. Only a matching login moves it to
 * logged in. It opens one store connection, whose id is passed with each allocation and upload.
 * The session ends when the reader stops giving lines, and the caller closes the socket.
 */
#include "testserver/session.h"

#include <poll.h>
#include <sys/socket.h>

#include "platform/os/clock.h"
#include "testserver/line_reader.h"
#include "testserver/request_line.h"
#include "testserver/upload_check.h"

namespace provar::testserver {
namespace {

constexpr int kDrainReads = 64;
constexpr int kDrainWaitMs = 200;

// Partial sends are retried until all is sent. On an error or a zero send it gives up silently.
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void Send(int fd, const std::string& answer) {
  size_t sent = 0;
  while (sent < answer.size()) {
    ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// kNotFound and kFailed both become kStatusStoreFailed.
int StatusOf(StoreResult result) {
  switch (result) {
    case StoreResult::kOk:
      return kStatusOk;
    case StoreResult::kExhausted:
      return kStatusUnavailable;
    case StoreResult::kNotFound:
    case StoreResult::kFailed:
      break;
  }
  return kStatusStoreFailed;
}

class Session {
 public:
  Session(int fd, const std::string& peer, ResultStore* store, const SessionOptions& options)
      : fd_(fd), peer_(peer), store_(store), options_(options) {}

  void Serve() {
    LineReader reader(fd_, options_.line_limit);
    std::string line;
    for (;;) {
      LineReader::Result result = reader.Next(&line, options_.idle_timeout_ms);
      if (result == LineReader::Result::kTooLong) {
        Send(fd_, FormatAnswer(kStatusTooLong));
        CloseGracefully();
        return;
      }
      // Any other result, such as end of input or the idle timeout, ends the session without an
      // answer.
      if (result != LineReader::Result::kLine) return;
      Send(fd_, Answer(line));
    }
  }

 private:
  enum class State { kAwaitingLogin, kLoggedIn, kRefused };

  // Closing with unread input would reset the connection and could destroy the answer before
  // the station reads it: end the sending side, then drop what is still arriving, for a while.
  void CloseGracefully() {
    ::shutdown(fd_, SHUT_WR);
    char sink[4096];
    // At most 64 reads of 4096 bytes, each waited for up to 200 ms. That drains at most 262144
    // bytes and waits about 12.8 s in the worst case.
    for (int i = 0; i < kDrainReads; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kDrainWaitMs) != 1 || ::recv(fd_, sink, sizeof sink, 0) <= 0) return;
    }
  }

  std::string Answer(const std::string& line) {
    // Once refused, every line gets a refusal, a further login included.
    if (state_ == State::kRefused) return FormatAnswer(kStatusRefused);
    Request request = ParseRequest(line);
    if (request.kind == RequestKind::kLogin) return Login(request.login);
    if (state_ != State::kLoggedIn) {
      // Nothing is served before a good login, and nothing after a bad one.
      state_ = State::kRefused;
      return FormatAnswer(kStatusRefused);
    }
    int64_t now = clock::NowMs();
    switch (request.kind) {
      case RequestKind::kSerial: {
        uint64_t serial = 0;
        int status = StatusOf(store_->AllocateSerial(connection_, now, &serial));
        return status == kStatusOk ? FormatAnswer(status, serial) : FormatAnswer(status);
      }
      case RequestKind::kMac: {
        uint64_t mac = 0;
        int status = StatusOf(store_->AllocateMac(connection_, now, &mac));
        return status == kStatusOk ? FormatAnswer(status, mac, 12) : FormatAnswer(status);
      }
      case RequestKind::kUpload: {
        std::string reason;
        if (!CheckUpload(request.upload, &reason)) return FormatAnswer(kStatusMalformed);
        return FormatAnswer(StatusOf(store_->RecordUpload(connection_, now, request.upload)));
      }
      case RequestKind::kLogin:
      case RequestKind::kUnknown:
      case RequestKind::kMalformed:
        break;
    }
    return FormatAnswer(kStatusMalformed);
  }

  std::string Login(const LoginRequest& login) {
    // A wrong login refuses the session even after a good one.
    if (login.station_code != options_.station_code || login.password != options_.password) {
      state_ = State::kRefused;
      return FormatAnswer(kStatusRefused);
    }
    // A repeated good login answers OK without opening a second store connection.
    if (state_ == State::kLoggedIn) return FormatAnswer(kStatusOk);
    StationConnection station{login.station_code, login.module, login.version, peer_};
    StoreResult result = store_->OpenConnection(station, clock::NowMs(), &connection_);
    if (result != StoreResult::kOk) return FormatAnswer(kStatusStoreFailed);
    state_ = State::kLoggedIn;
    return FormatAnswer(kStatusOk);
  }

  int fd_;
  // peer_ and options_ are references, so the caller's strings and options must outlive the
  // session. ServeSession serves synchronously, so its arguments do.
  const std::string& peer_;
  ResultStore* store_;
  const SessionOptions& options_;
  State state_ = State::kAwaitingLogin;
  int64_t connection_ = 0;
};

}  // namespace

void ServeSession(int fd, const std::string& peer, ResultStore* store,
                  const SessionOptions& options) {
  Session(fd, peer, store, options).Serve();
}

}  // namespace provar::testserver
