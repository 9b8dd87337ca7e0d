#include "src/server/server_link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/os/clock.h"
#include "platform/os/operator_notes.h"
#include "platform/os/sockets.h"
#include "platform/os/system_error.h"
#include "platform/os/text.h"
#include "src/config/station_settings.h"

#ifndef PROVAR_SERVER_ADDRESS
#error "PROVAR_SERVER_ADDRESS must be defined by the build"
#endif

namespace provar {
namespace {

constexpr unsigned short kSocketsVersion = 0x0202;
constexpr size_t kLoginLineSize = 500;

std::atomic<int32_t> g_connect_ms{ServerTimeouts{}.connect_ms};
std::atomic<int32_t> g_answer_ms{ServerTimeouts{}.answer_ms};

// Real milliseconds on the steady clock (network waits run on real time).
int64_t RealNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The real time a guard of `clock_ms` lasts: scaled time shortens it down to the guard floor at
// most; real and virtual time wait it as it is.
int64_t GuardRealMs(int32_t clock_ms) {
  if (clock_ms <= 0) return 0;
  const uint32_t guard = clock::GuardMs(static_cast<uint32_t>(clock_ms));
  if (clock::CurrentMode() != clock::Mode::kScaled) return guard;
  return static_cast<int64_t>(std::ceil(guard * clock::Scale()));
}

// Real milliseconds left until the deadline (0 once it passed), as a socket wait takes them.
int LeftMs(int64_t deadline_real_ms) {
  const int64_t left = deadline_real_ms - RealNowMs();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// The request's first word, for notes: never the rest (the login line carries the password).
void RequestWord(const char* line, size_t length, char* word, size_t capacity) {
  size_t n = 0;
  while (n < length && n + 1 < capacity && line[n] != ' ' && line[n] != '\r' && line[n] != '\n') {
    ++n;
  }
  std::memcpy(word, line, n);
  word[n] = 0;
}

}  // namespace

void SetServerTimeouts(ServerTimeouts timeouts) {
  g_connect_ms = timeouts.connect_ms;
  g_answer_ms = timeouts.answer_ms;
}

ServerTimeouts GetServerTimeouts() { return ServerTimeouts{g_connect_ms, g_answer_ms}; }

const char* ServerAddress() {
  const char* address = StationSetting("PROVAR_SERVER_ADDRESS");
  return address != nullptr ? address : PROVAR_SERVER_ADDRESS;
}

uint16_t ServerPort() {
  const char* text = StationSetting("PROVAR_SERVER_PORT");
  if (text == nullptr) return kServerPort;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (end != text && *end == 0 && port >= 1 && port <= 65535) return static_cast<uint16_t>(port);
  // A mistyped port must not send the station's results elsewhere unnoticed.
  notes::Note("PROVAR_SERVER_PORT \"%s\" is no port (1 to 65535): %u taken", text,
              static_cast<unsigned>(kServerPort));
  return kServerPort;
}

ServerLink::ServerLink() : timeouts_(GetServerTimeouts()) {}

ServerLink::~ServerLink() { DropSocket(); }

void ServerLink::DropSocket() {
  sockets::Close(socket_);
  socket_ = sockets::kNoSocket;
}

void ServerLink::AttachSocket(sockets::SocketHandle socket) {
  DropSocket();
  socket_ = socket;
  // Sends never block: a server that stops reading cannot hold the station past its deadline.
  sockets::SetBlocking(socket_, false);
}

int32_t ServerLink::OpenSession(StationLogin login) {
  unsigned short obtained = 0;
  if (sockets::Startup(kSocketsVersion, &obtained) != 0) return kServerSocketsUnavailable;
  if (obtained != kSocketsVersion) return kServerSocketsVersion;

  DropSocket();
  int error = 0;
  const sockets::SocketHandle socket = sockets::OpenTcp(&error);
  if (socket == sockets::kNoSocket) return error;
  socket_ = socket;
  // A failed connection keeps its socket: later requests on it fail at their receive.
  const int64_t connect_real_ms = GuardRealMs(timeouts_.connect_ms);
  uint32_t address = 0;
  error =
      sockets::ParseIpv4(ServerAddress(), &address)
          ? sockets::ConnectWithin(socket, address, ServerPort(),
                                   static_cast<int>(std::min<int64_t>(connect_real_ms, INT32_MAX)))
          : sockets::InvalidArgumentError();
  if (error != 0) {
    char cause[160];
    notes::Note("test server %s:%u: no connection: %s (waited at most %lld ms)", ServerAddress(),
                static_cast<unsigned>(ServerPort()), os::ErrorText(error, cause, sizeof cause),
                static_cast<long long>(connect_real_ms));
    return kServerNotConnected;
  }
  sockets::SetBlocking(socket_, false);

  char line[kLoginLineSize];
  size_t length = text::Format(line, sizeof line, "ID %s %.02f QRZW:%08X PW:%08X\r\n",
                               login.module_name != nullptr ? login.module_name : "", login.version,
                               login.station_code, login.password);
  ServerResponse response;
  return Transact(line, length, &response);
}

int32_t ServerLink::ReadResponse(ServerResponse* response) {
  return ReadResponseBy(RealNowMs() + GuardRealMs(timeouts_.answer_ms), response);
}

int32_t ServerLink::ReadResponseBy(int64_t deadline_real_ms, ServerResponse* response) {
  if (socket_ == sockets::kNoSocket) return kServerNotConnected;
  char buf[kAnswerParsedBytes];
  AnswerLine answer;
  // A line may arrive in several pieces, and may be longer than the part that is parsed: read
  // all of it up to its line end, within the one deadline.
  while (answer.state() == AnswerLine::State::kOpen) {
    int error = 0;
    const int ready =
        sockets::Wait(socket_, sockets::Direction::kReceive, LeftMs(deadline_real_ms), &error);
    if (ready == 0) {
      DropSocket();
      return kServerNoAnswer;
    }
    const int64_t n = ready < 0 ? -1 : sockets::Receive(socket_, buf, sizeof buf, &error);
    if (n < 0 && sockets::IsWouldBlock(error)) continue;
    if (n < 0) {
      DropSocket();
      return error != 0 ? error : kServerClosedConnection;
    }
    if (n == 0) {
      // Closed before the line end: a cut line could deliver a wrong value.
      DropSocket();
      return kServerClosedConnection;
    }
    answer.Take(buf, static_cast<size_t>(n));
  }
  if (answer.state() == AnswerLine::State::kTooLong) {
    DropSocket();
    return kServerAnswerTooLong;
  }
  answer.Parse(response);
  return 0;
}

int32_t ServerLink::Transact(const char* line, size_t length, ServerResponse* response) {
  if (socket_ == sockets::kNoSocket) return kServerNotConnected;
  const int64_t deadline = RealNowMs() + GuardRealMs(timeouts_.answer_ms);
  // The send's result is not judged: a failed send shows at the receive.
  size_t sent = 0;
  while (sent < length) {
    int error = 0;
    if (sockets::Wait(socket_, sockets::Direction::kSend, LeftMs(deadline), &error) != 1) break;
    const int64_t n = sockets::Send(socket_, line + sent, length - sent, &error);
    if (n < 0 && sockets::IsWouldBlock(error)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  int32_t result = ReadResponseBy(deadline, response);
  char cause[128];
  if (result == kServerNoAnswer) {
    text::Format(cause, sizeof cause, "no whole answer line within %lld ms",
                 static_cast<long long>(GuardRealMs(timeouts_.answer_ms)));
  } else if (result == kServerClosedConnection) {
    text::Format(cause, sizeof cause, "connection closed before the answer's line end");
  } else if (result == kServerAnswerTooLong) {
    text::Format(cause, sizeof cause, "answer line longer than %zu bytes", kAnswerLineLimit);
  } else if (result != 0) {
    os::ErrorText(static_cast<int>(result), cause, sizeof cause);
  } else {
    int32_t status = response->status();
    if (status == 200) return kServerOk;
    result = status == 0 ? kServerNoStatus : status;
    text::Format(cause, sizeof cause, "answered status %d", static_cast<int>(status));
  }
  NoteFailure(line, length, result, cause);
  return result;
}

void ServerLink::NoteFailure(const char* line, size_t length, int32_t result,
                             const char* cause) const {
  char word[16];
  RequestWord(line, length, word, sizeof word);
  notes::Note("test server %s:%u: request \"%s\" failed (%d): %s", ServerAddress(),
              static_cast<unsigned>(ServerPort()), word, static_cast<int>(result), cause);
}

}  // namespace provar
