// COM1 for real under Wine: the port is mapped to a pseudo-terminal whose Linux peer
// (com1_peer.py) answers one line and checks the line settings it sees. Run by that peer; alone
// it skips.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "src/instruments/meter.h"
#include "src/instruments/serial.h"

namespace provar {
namespace {

TEST(Com1Live, SettingsReadBackAndALineGoesBothWays) {
  const char* answer = std::getenv("PROVAR_COM1_ANSWER");
  if (answer == nullptr) GTEST_SKIP() << "run by com1_peer.py, which maps COM1 and answers";
  clock::UseScaled(1.0);
  console::ConsoleCapture capture;
  Serial port(MeterPortSettings());
  ASSERT_NE(port.Handle(), serial::kInvalidPortHandle) << "error " << port.OpenError();
  ASSERT_NE(port.Handle(), serial::kNullPortHandle) << capture.Text();
  HANDLE handle = reinterpret_cast<HANDLE>(port.Handle());

  // Wine reports its own handshake flags back (it maps the handshake onto the tty's flow
  // control); the fields below come back as they were set.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(::GetCommState(handle, &dcb));
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8u);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
  EXPECT_EQ(dcb.fBinary, 1u);
  COMMTIMEOUTS timeouts{};
  ASSERT_TRUE(::GetCommTimeouts(handle, &timeouts));
  EXPECT_EQ(timeouts.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);

  // Nothing received yet: a read returns at once with nothing.
  char reply[128] = {};
  size_t got = 0;
  const int64_t before = clock::MonotonicMs();
  EXPECT_TRUE(serial::ReadPort(port.Handle(), reply, sizeof reply - 1, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_LT(clock::MonotonicMs() - before, 500);

  ASSERT_TRUE(serial::WritePort(port.Handle(), "*IDN?\n", 6, nullptr));
  std::string line;
  const int64_t deadline = clock::MonotonicMs() + 10'000;
  while (line.find("\r\n") == std::string::npos && clock::MonotonicMs() < deadline) {
    if (!serial::WaitReadable(port.Handle(), deadline)) break;
    uint32_t queued = 0;
    EXPECT_TRUE(serial::QueuedBytes(port.Handle(), &queued));
    got = 0;
    ASSERT_TRUE(serial::ReadPort(port.Handle(), reply, sizeof reply - 1, &got));
    line.append(reply, got);
  }
  EXPECT_EQ(line, std::string(answer) + "\r\n");
}

}  // namespace
}  // namespace provar
