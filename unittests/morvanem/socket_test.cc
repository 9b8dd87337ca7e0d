// The library over real loopback sockets against a server that misbehaves on purpose.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/morvanem/brx.h"
#include "platform/morvanem/in_memory.h"
#include "platform/morvanem/options.h"
#include "platform/os/clock.h"
#include "unittests/morvanem/fake_tcp_server.h"

namespace morvanem {
namespace {

using testing::AnswerAdu;
using testing::FakeTcpServer;
using testing::Reply;
using testing::Response;

// Exchange time-out for these tests; the timing checks allow three or five of it.
constexpr int kTimeoutMs = 200;

// A feedback request reading two registers of 300 and writing one of 301.
std::vector<uint8_t> Request() {
  // MBAP length 12 covers unit id, function, a read block (0, 0x012C, 2) and a write block (1,
  // 0x012D, 1, 0xAB 0xCD); the whole ADU is 18 bytes.
  return {0, 0, 0, 0, 0, 12, 0, 0x4C, 0, 0x01, 0x2C, 2, 1, 0x01, 0x2D, 1, 0xAB, 0xCD};
}

// The correct answer to it: four bytes of read data.
Response Good(const std::vector<uint8_t>& request) {
  return {Reply::kSend, AnswerAdu(request, {0x4C, 1, 2, 3, 4})};
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library's reconnect pauses must pass in wall time to line up with the server thread, and
    // the short time-out makes each failing case end quickly.
    provar::clock::UseScaled(1.0);  // the reconnect pauses are real here
    SetExchangeTimeoutMs(kTimeoutMs);
    DetachAllInMemoryDevices();
    unsetenv("BRX_USB");
    unsetenv("BRX_TCP_PORT");
  }
  void TearDown() override {
    SetExchangeTimeoutMs(0);
    unsetenv("BRX_USB");
    unsetenv("BRX_TCP_PORT");
  }
  // A host:port in BRX_USB sends USB opens to a socket instead of a device.
  static void PointUsbAt(uint16_t port) {
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    setenv("BRX_USB", endpoint.c_str(), 1);
  }
  // A port on which nobody listens.
  static uint16_t DeadPort() {
    uint16_t port;
    {
      // The server's port was free when it bound, and once the server is destroyed at the end of
      // the block nothing listens there.
      FakeTcpServer gone([](const std::vector<uint8_t>& r) { return Good(r); });
      port = gone.port();
    }
    return port;
  }
};

// A 1536-byte frame followed by a guard that no call may touch.
struct GuardedFrame {
  // The guard follows the frame directly, since byte arrays need no padding, so a write just past
  // the frame lands in it.
  uint8_t frame[BRX_MBFB_FRAME_SIZE];
  uint8_t guard[64];
  GuardedFrame() {
    std::memset(frame, 0, sizeof frame);
    std::memset(guard, 0xA5, sizeof guard);
    const auto request = Request();
    std::memcpy(frame, request.data(), request.size());
  }
  bool GuardIntact() const {
    for (uint8_t b : guard) {
      if (b != 0xA5) return false;
    }
    return true;
  }
};

struct Misbehaviour {
  const char* name;
  Response (*answer)(const std::vector<uint8_t>& request);
  int32_t code;
};

// Unlike AnswerAdu, lets a case choose transaction id, protocol and MBAP length freely, including
// values that contradict the PDU.
std::vector<uint8_t> WithHeader(const std::vector<uint8_t>& request, uint16_t tid,
                                uint16_t protocol, uint16_t length,
                                const std::vector<uint8_t>& pdu) {
  const uint8_t header[] = {static_cast<uint8_t>(tid >> 8),
                            static_cast<uint8_t>(tid),
                            static_cast<uint8_t>(protocol >> 8),
                            static_cast<uint8_t>(protocol),
                            static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length),
                            request[6]};
  // Copied into a vector sized up front: GCC 12 sees a false out-of-bounds copy
  // (-Warray-bounds) when a short vector grows by insert.
  std::vector<uint8_t> adu(sizeof header + pdu.size());
  std::copy(header, header + sizeof header, adu.begin());
  std::copy(pdu.begin(), pdu.end(), adu.begin() + sizeof header);
  return adu;
}

uint16_t Tid(const std::vector<uint8_t>& r) { return static_cast<uint16_t>(r[0] << 8 | r[1]); }

TEST_F(SocketTest, EveryBadAnswerGivesItsCodeAndTheNextExchangeWorks) {
  const Misbehaviour cases[] = {
      {"short",
       [](const auto& r) {
         // Three data bytes where the request's read block needs four.
         return Response{Reply::kSend, AnswerAdu(r, {0x4C, 1, 2, 3})};
       },
       BRX_ANSWER_TOO_SHORT},
      {"long",
       [](const auto& r) {
         return Response{Reply::kSend, AnswerAdu(r, {0x4C, 1, 2, 3, 4, 5, 6})};
       },
       BRX_ANSWER_TOO_LONG},
      {"longer than the frame",
       [](const auto& r) {
         // A 3000-byte PDU would overrun the frame; it must be refused without being copied.
         return Response{Reply::kSend, AnswerAdu(r, std::vector<uint8_t>(3000, 0x4C))};
       },
       BRX_ANSWER_TOO_LONG},
      {"cut off",
       [](const auto& r) {
         auto adu = AnswerAdu(r, {0x4C, 1, 2, 3, 4});
         // The header still claims the full length, but the last two bytes never arrive.
         adu.resize(adu.size() - 2);
         return Response{Reply::kSend, adu};
       },
       BRX_ANSWER_TOO_SHORT},
      {"bytes beyond the MBAP length",
       [](const auto& r) {
         auto adu = AnswerAdu(r, {0x4C, 1, 2, 3, 4});
         // One stray byte after a complete ADU; the second exchange in the loop shows it does not
         // spoil the next answer.
         adu.push_back(0x77);
         return Response{Reply::kSend, adu};
       },
       BRX_BAD_ANSWER_LENGTH},
      {"zero MBAP length",
       [](const auto& r) {
         return Response{Reply::kSend, WithHeader(r, Tid(r), 0, 0, {})};
       },
       BRX_BAD_ANSWER_LENGTH},
      {"wrong transaction id",
       [](const auto& r) {
         // An id one past the request's own is not accepted.
         return Response{Reply::kSend, WithHeader(r, static_cast<uint16_t>(Tid(r) + 1), 0, 6,
                                                  {0x4C, 1, 2, 3, 4})};
       },
       BRX_WRONG_TRANSACTION},
      {"wrong protocol",
       [](const auto& r) {
         return Response{Reply::kSend, WithHeader(r, Tid(r), 1, 6, {0x4C, 1, 2, 3, 4})};
       },
       BRX_WRONG_PROTOCOL},
      {"wrong function",
       [](const auto& r) {
         return Response{Reply::kSend, AnswerAdu(r, {0x03, 1, 2, 3, 4})};
       },
       BRX_WRONG_FUNCTION},
      {"exception without device code",
       [](const auto& r) {
         return Response{Reply::kSend, AnswerAdu(r, {0xCC, 0x02})};
       },
       BRX_DEVICE_EXCEPTION_BASE + 2},
      {"exception with device code",
       [](const auto& r) {
         // Exception code 4 followed by a two-byte device code that maps to BRX_FLASH_BUSY; with
         // device code 0 the plain exception code is reported, and a single trailing byte is
         // malformed.
         return Response{Reply::kSend, AnswerAdu(r, {0xCC, 0x04, 0x09, 0x36})};
       },
       BRX_FLASH_BUSY},
      {"exception with device code 0",
       [](const auto& r) {
         return Response{Reply::kSend, AnswerAdu(r, {0xCC, 0x04, 0, 0})};
       },
       BRX_DEVICE_EXCEPTION_BASE + 4},
      {"exception of odd size",
       [](const auto& r) {
         return Response{Reply::kSend, AnswerAdu(r, {0xCC, 0x04, 0x09})};
       },
       BRX_MALFORMED_ANSWER},
      {"silence",
       [](const auto&) {
         return Response{Reply::kSilence, {}};
       },
       BRX_TIMEOUT},
      {"close",
       [](const auto&) {
         return Response{Reply::kClose, {}};
       },
       BRX_CONNECTION_LOST},
  };
  for (const Misbehaviour& c : cases) {
    SCOPED_TRACE(c.name);
    bool first = true;
    // Each case gets a fresh server whose script misbehaves on the first request only, so the
    // second exchange on the same handle shows the handle recovered, even after the server closed
    // the connection.
    FakeTcpServer server([&](const std::vector<uint8_t>& r) {
      if (!first) return Good(r);
      first = false;
      return c.answer(r);
    });
    PointUsbAt(server.port());
    int32_t handle = 0;
    ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), 0);

    GuardedFrame f;
    const std::vector<uint8_t> before(f.frame, f.frame + BRX_MBFB_FRAME_SIZE);
    int32_t error_address = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BRX_MBFBComm(handle, 0, f.frame, &error_address), c.code);
    // Each failure must end within three time-outs, 600 ms, rather than keep waiting for more
    // data.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * kTimeoutMs));
    // A failed exchange leaves the whole frame as it was and writes nothing past it.
    EXPECT_EQ(std::vector<uint8_t>(f.frame, f.frame + BRX_MBFB_FRAME_SIZE), before);
    EXPECT_TRUE(f.GuardIntact());

    GuardedFrame again;
    ASSERT_EQ(BRX_MBFBComm(handle, 0, again.frame, &error_address), 0);
    EXPECT_EQ(std::vector<uint8_t>(again.frame + 7, again.frame + 12),
              (std::vector<uint8_t>{0x4C, 1, 2, 3, 4}));
    // Byte 12 of the request was 1, the write block's direction; after the 5-byte answer PDU it
    // reads 0.
    EXPECT_EQ(again.frame[12], 0);  // nothing of the request is left behind the answer
    EXPECT_TRUE(again.GuardIntact());
    BRX_Close(handle);
  }
}

TEST_F(SocketTest, TransactionIdsAreOursAndIncrease) {
  std::vector<uint16_t> seen;
  FakeTcpServer server([&](const std::vector<uint8_t>& r) {
    seen.push_back(Tid(r));
    return Good(r);
  });
  PointUsbAt(server.port());
  int32_t handle = 0;
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), 0);
  // Every frame goes out with transaction id 0, so the ids the server sees come from the library:
  // non-zero and one higher each exchange.
  for (int i = 0; i < 3; ++i) {
    GuardedFrame f;
    ASSERT_EQ(BRX_MBFBComm(handle, 0, f.frame, nullptr), 0);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0], 0);
  EXPECT_EQ(seen[1], seen[0] + 1);
  EXPECT_EQ(seen[2], seen[1] + 1);
  BRX_Close(handle);
}

TEST_F(SocketTest, OpensFindTheirEndpointOrSayWhyNot) {
  int32_t handle = 7;
  // With no BRX_USB and no in-memory device nothing can be found, and the handle is set from 7 to
  // 0.
  EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), BRX_NO_DEVICE_FOUND);
  EXPECT_EQ(handle, 0);
  PointUsbAt(DeadPort());
  EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), BRX_NO_DEVICE_FOUND);
  // An endpoint without a port counts as no device found, not as a bad argument.
  setenv("BRX_USB", "no-port-here", 1);
  EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), BRX_NO_DEVICE_FOUND);

  // BRX_TCP_PORT gives the port for TCP opens; a port nobody listens on makes the address
  // unreachable.
  setenv("BRX_TCP_PORT", std::to_string(DeadPort()).c_str(), 1);
  EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "127.0.0.1", &handle), BRX_TCP_DEVICE_UNREACHABLE);

  FakeTcpServer server([](const std::vector<uint8_t>& r) { return Good(r); });
  setenv("BRX_TCP_PORT", std::to_string(server.port()).c_str(), 1);
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "127.0.0.1", &handle), 0);
  EXPECT_NE(handle, 0);
  GuardedFrame f;
  EXPECT_EQ(BRX_MBFBComm(handle, 0, f.frame, nullptr), 0);
  EXPECT_EQ(server.requests(), 1);
  BRX_Close(handle);

  // An unparsable address, an unknown device type, a serial connection type and a null handle
  // pointer are each refused as invalid arguments.
  EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "not.an.address", &handle), BRX_INVALID_ARGUMENT);
  EXPECT_EQ(BRX_OpenS("BRX_dtXY", "BRX_ctTCP", "127.0.0.1", &handle), BRX_INVALID_ARGUMENT);
  EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctSerial", "1", &handle), BRX_INVALID_ARGUMENT);
  EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", nullptr), BRX_INVALID_ARGUMENT);
}

TEST_F(SocketTest, InMemoryDeviceTakesPrecedenceOverTheSocket) {
  FakeTcpServer server([](const std::vector<uint8_t>& r) { return Good(r); });
  PointUsbAt(server.port());
  int served = 0;
  AttachInMemoryDevice("usb", [&](const uint8_t* request, size_t, uint8_t* answer, size_t) {
    ++served;
    const std::vector<uint8_t> adu =
        AnswerAdu(std::vector<uint8_t>(request, request + 7), {0x4C, 9, 9, 9, 9});
    std::memcpy(answer, adu.data(), adu.size());
    return adu.size();
  });
  int32_t handle = 0;
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), 0);
  GuardedFrame f;
  ASSERT_EQ(BRX_MBFBComm(handle, 0, f.frame, nullptr), 0);
  EXPECT_EQ(f.frame[8], 9);
  EXPECT_EQ(served, 1);
  // The in-memory device attached under "usb" answered, and the socket named in BRX_USB was never
  // connected to.
  EXPECT_EQ(server.connections(), 0);
  BRX_Close(handle);
  DetachAllInMemoryDevices();
}

TEST_F(SocketTest, HandleReconnectsAfterTheDeviceRestarts) {
  FakeTcpServer server([](const std::vector<uint8_t>& r) { return Good(r); });
  PointUsbAt(server.port());
  int32_t handle = 0;
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), 0);
  GuardedFrame f;
  ASSERT_EQ(BRX_MBFBComm(handle, 0, f.frame, nullptr), 0);

  // Down for longer than one reconnect pause, shorter than all of them: the first attempt is
  // refused, a later one gets through within the time-out.
  SetExchangeTimeoutMs(1000);
  // The server drops the connection and stays away for 250 ms; the sleep lets the drop happen
  // before the exchange starts, and the 1000 ms time-out leaves room for several reconnect
  // attempts.
  server.Restart(250);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  GuardedFrame g;
  // The exchange before held a write, so this one checks the connection first, finds it gone and
  // reconnects instead of failing; the server then counts a second connection.
  EXPECT_EQ(BRX_MBFBComm(handle, 0, g.frame, nullptr), 0);
  EXPECT_EQ(server.connections(), 2);
  double value = 0;
  // The script answers every request with function 0x4C, so a register read fails on the function,
  // which shows it went out over the new connection.
  EXPECT_EQ(BRX_eReadAddress(handle, 5, 1, &value), BRX_WRONG_FUNCTION);  // script answers 0x4C
  BRX_Close(handle);
}

TEST_F(SocketTest, LateAnswersAreDroppedByTheirTransactionIds) {
  // The first request times out; its answer comes late, just in front of the second one's.
  std::vector<uint8_t> first_request;
  // The first request is left unanswered; the second gets, in one send, a late answer carrying the
  // first request's transaction id followed by the right answer.
  FakeTcpServer server([&](const std::vector<uint8_t>& r) {
    if (first_request.empty()) {
      first_request = r;
      return Response{Reply::kSilence, {}};
    }
    std::vector<uint8_t> bytes = AnswerAdu(first_request, {0x4C, 9, 9, 9, 9});
    const std::vector<uint8_t> good = AnswerAdu(r, {0x4C, 1, 2, 3, 4});
    bytes.insert(bytes.end(), good.begin(), good.end());
    return Response{Reply::kSend, bytes};
  });
  PointUsbAt(server.port());
  int32_t handle = 0;
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), 0);
  GuardedFrame f;
  // The time-out keeps both the connection and the handle; the late answer is dropped by its old
  // id, and the frame gets only the 1, 2, 3, 4 answer.
  EXPECT_EQ(BRX_MBFBComm(handle, 0, f.frame, nullptr), BRX_TIMEOUT);
  GuardedFrame g;
  ASSERT_EQ(BRX_MBFBComm(handle, 0, g.frame, nullptr), 0);
  EXPECT_EQ(std::vector<uint8_t>(g.frame + 7, g.frame + 12),
            (std::vector<uint8_t>{0x4C, 1, 2, 3, 4}));
  EXPECT_EQ(server.connections(), 1);  // the time-out kept the connection
  BRX_Close(handle);
}

TEST_F(SocketTest, AfterReadsAloneALostConnectionFailsOnceThenReconnects) {
  // Only a write can have made the device restart, so only after one does an exchange ask first
  // whether the connection is still there; after reads the loss shows in the exchange itself.
  FakeTcpServer server([](const std::vector<uint8_t>& r) {
    return Response{Reply::kSend, AnswerAdu(r, {0x4C, 1, 2, 3, 4})};
  });
  PointUsbAt(server.port());
  int32_t handle = 0;
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), 0);
  GuardedFrame reads;
  // Only a read block, so no write precedes the loss and the next exchange sends without checking
  // the connection first.
  const uint8_t read_only[] = {0, 0, 0, 0, 0, 6, 0, 0x4C, 0, 0x01, 0x2C, 2};
  std::memcpy(reads.frame, read_only, sizeof read_only);
  uint8_t frame[BRX_MBFB_FRAME_SIZE];
  // Copied afresh before each call because a successful exchange overwrites the frame with its
  // answer.
  std::memcpy(frame, reads.frame, sizeof frame);
  ASSERT_EQ(BRX_MBFBComm(handle, 0, frame, nullptr), 0);
  server.Restart(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::memcpy(frame, reads.frame, sizeof frame);
  // The loss shows in this exchange as a lost connection; the next one reconnects, making two
  // connections in all.
  EXPECT_EQ(BRX_MBFBComm(handle, 0, frame, nullptr), BRX_CONNECTION_LOST);
  std::memcpy(frame, reads.frame, sizeof frame);
  EXPECT_EQ(BRX_MBFBComm(handle, 0, frame, nullptr), 0);
  EXPECT_EQ(server.connections(), 2);
  BRX_Close(handle);
}

TEST_F(SocketTest, DeviceThatStaysAwayGivesACodeNotAHang) {
  auto server =
      std::make_unique<FakeTcpServer>([](const std::vector<uint8_t>& r) { return Good(r); });
  PointUsbAt(server->port());
  int32_t handle = 0;
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), 0);
  // Destroying the server closes its sockets, so the handle's connection is gone and nothing
  // listens on the port.
  server.reset();
  GuardedFrame f;
  const auto start = std::chrono::steady_clock::now();
  // Every reconnect attempt is refused, and the exchange must end with a lost-connection code
  // within five time-outs, 1000 ms.
  EXPECT_EQ(BRX_MBFBComm(handle, 0, f.frame, nullptr), BRX_CONNECTION_LOST);
  // The reconnect attempts together stay within about one time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5 * kTimeoutMs));
  BRX_Close(handle);
}

}  // namespace
}  // namespace morvanem
