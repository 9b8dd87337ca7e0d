/*
 * Tests the serial layer: how port names resolve to device paths, the port name table, and the
 * sentinel handles. It also checks the console error text on failed opens, that only one owner can
 * hold a port at a time, the raw termios settings, and real traffic through a PtyPeer. Each
 * PtyPeer is created before the Serial, because the peer sets PROVAR_COM1 to its slave path and
 * COM1 then resolves there.
 */
#include "src/instruments/serial.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/serial_port.h"
#include "src/instruments/meter.h"
#include "unittests/instruments/pty_peer.h"

namespace provar {
namespace {

using testing::PtyPeer;
using testing::ScopedEnv;

TEST(SerialPortPath, PortNamesMapToDevicePaths) {
  struct Case {
    const char* com1_env;
    const char* name;
    const char* path;
  };
  // An unset or empty PROVAR_COM1 falls back to /dev/ttyS0, and the override only affects COM1.
  // COMn with a trailing colon maps to /dev/ttyS(n-1), for example COM3: to ttyS2. Paths starting
  // with a slash, and names that are not recognized, pass through unchanged.
  const Case cases[] = {
      {nullptr, "COM1", "/dev/ttyS0"},  {"/dev/pts/7", "COM1", "/dev/pts/7"},
      {"", "COM1", "/dev/ttyS0"},       {"/dev/pts/7", "COM3:", "/dev/ttyS2"},
      {nullptr, "COM8:", "/dev/ttyS7"}, {nullptr, "/dev/ttyUSB0", "/dev/ttyUSB0"},
      {nullptr, "COMX", "COMX"},
  };
  for (const Case& c : cases) {
    // A nullptr value unsets the variable. It is restored at the end of each iteration.
    ScopedEnv env("PROVAR_COM1", c.com1_env);
    char path[64];
    serial::ResolvePortPath(c.name, path, sizeof path);
    EXPECT_STREQ(path, c.path) << c.name << " with PROVAR_COM1=" << (c.com1_env ? c.com1_env : "");
  }
}

TEST(SerialPortPath, TableOpensOnlyTheFirstNameWhichHasNoColon) {
  EXPECT_STREQ(kComPortNames[0], "COM1");
  // Every entry after the first is "COM" followed by its number and a colon. For example, index 1
  // must read "COM2:".
  for (int i = 1; i < kComPortCount; ++i) {
    EXPECT_EQ(std::string(kComPortNames[i]), "COM" + std::to_string(i + 1) + ":");
  }
}

TEST(SerialPort, SpecialHandlesFailQuietly) {
  for (serial::PortHandle h : {serial::kInvalidPortHandle, serial::kNullPortHandle}) {
    char buffer[8];
    // Both outputs start at 99, so the checks prove that failing calls still set them to zero.
    size_t count = 99;
    uint32_t queued = 99;
    EXPECT_FALSE(serial::ReadPort(h, buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(serial::WritePort(h, "x", 1, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(serial::QueuedBytes(h, &queued));
    EXPECT_EQ(queued, 0u);
    serial::ClosePort(h);
  }
}

TEST(Serial, MissingDeviceGivesOpenErrorAndInvalidHandle) {
  ScopedEnv env("PROVAR_COM1", "/nonexistent/ttyMeter");
  console::ConsoleCapture capture;
  {
    Serial port(MeterPortSettings());
    EXPECT_EQ(port.Handle(), serial::kInvalidPortHandle);
  }
  // The capture is checked after the port's scope ends, so nothing printed by the destructor may
  // be added to the text.
  EXPECT_EQ(capture.Text(), "ERROR: Could not open COM1 (char *), 2\r\n");
}

TEST(Serial, NonTerminalRefusesSetUpAndLeavesNullHandle) {
  ScopedEnv env("PROVAR_COM1", "/dev/null");
  console::ConsoleCapture capture;
  Serial port(MeterPortSettings());
  // /dev/null opens, but the terminal calls fail, so the handle becomes kNullPortHandle and not
  // kInvalidPortHandle. The two messages come out back to back with no line break between them.
  EXPECT_EQ(port.Handle(), serial::kNullPortHandle);
  EXPECT_EQ(capture.Text(),
            "ERROR: Could not set com port time-outs"
            "ERROR: Could not set com port parameters");
}

TEST(Serial, SecondOwnerIsRefusedUntilTheFirstClosesThePort) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  console::ConsoleCapture capture;
  auto first = std::make_unique<Serial>(MeterPortSettings());
  // A handle above 2 is a real descriptor, beyond the standard streams.
  ASSERT_GT(first->Handle(), 2);
  {
    Serial second(MeterPortSettings());
    EXPECT_EQ(second.Handle(), serial::kInvalidPortHandle);
  }
  // rfind with position 0 only checks the prefix, so the number after it is free to vary.
  EXPECT_EQ(capture.Text().rfind("ERROR: Could not open COM1 (char *), ", 0), 0u) << capture.Text();
  capture.Clear();
  // Once the first owner closes the port, a new owner opens it with no console output.
  first.reset();
  Serial third(MeterPortSettings());
  EXPECT_GT(third.Handle(), 2);
  EXPECT_EQ(capture.Text(), "");
}

TEST(Serial, PseudoTerminalTakesTheMeterLineSettingsInRawMode) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  Serial port(MeterPortSettings());
  ASSERT_GT(port.Handle(), serial::PortHandle{2});
  termios tio{};
  ASSERT_EQ(tcgetattr(port.Handle(), &tio), 0);
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(tio.c_cflag & CSTOPB);
  EXPECT_FALSE(tio.c_cflag & PARENB);
  EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(tio.c_oflag & OPOST);
  EXPECT_FALSE(tio.c_iflag & (ICRNL | IXON));
  // With VMIN and VTIME at 0, reads return at once. The read-timing test below depends on this.
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
  // Output never waits for CTS (a cable that never raises it would stall every write), and the
  // port ignores carrier detect.
  EXPECT_FALSE(tio.c_cflag & CRTSCTS);
  EXPECT_TRUE(tio.c_cflag & CLOCAL);
}

TEST(Serial, MeterLineRaisesDtrAndRtsButAPortWithoutModemLinesStillWorks) {
  EXPECT_TRUE(MeterPortSettings().dtr_rts_handshake);
  // The script answers only "*IDN?". Every other line gets an empty answer, which sends nothing.
  PtyPeer peer([](const std::string& line) { return line == "*IDN?" ? "HP\r\n" : ""; });
  ASSERT_TRUE(peer.ok());
  console::ConsoleCapture capture;
  Serial port(MeterPortSettings());
  ASSERT_GT(port.Handle(), serial::PortHandle{2});
  EXPECT_EQ(capture.Text(), "") << "a refused handshake request is no set-up error";
  // A pseudo-terminal has no modem lines, and the port carries traffic both ways all the same.
  EXPECT_TRUE(serial::WritePort(port.Handle(), "*IDN?\n", 6, nullptr));
  ASSERT_TRUE(peer.WaitForLines(1));
  // Four bytes is the length of "HP\r\n". Waiting until all of them are queued keeps the single
  // read below, which does not block, from returning only part of the reply.
  ASSERT_TRUE(peer.WaitForStationQueue(4));
  char reply[8];
  size_t got = 0;
  EXPECT_TRUE(serial::ReadPort(port.Handle(), reply, sizeof reply, &got));
  EXPECT_EQ(std::string(reply, got), "HP\r\n");
}

TEST(Serial, ReadsReturnAtOnceAndQueueCountTellsWhatWaits) {
  clock::UseVirtual();
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  Serial port(MeterPortSettings());
  ASSERT_GT(port.Handle(), serial::PortHandle{2});

  char buffer[64];
  size_t got = 99;
  // The read is timed with std::chrono::steady_clock, so the bound is real time whatever
  // clock::UseVirtual changes.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(serial::ReadPort(port.Handle(), buffer, sizeof buffer, &got));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(got, 0u);
  uint32_t queued = 99;
  EXPECT_TRUE(serial::QueuedBytes(port.Handle(), &queued));
  EXPECT_EQ(queued, 0u);

  // Bytes arrive with CR and LF untouched (raw mode).
  peer.Write("+1.0\r\n\x03xyz");
  // The payload is 10 bytes: "+1.0" is 4, CR LF is 2, \x03 is 1 and "xyz" is 3.
  ASSERT_TRUE(peer.WaitForStationQueue(10));
  EXPECT_TRUE(serial::QueuedBytes(port.Handle(), &queued));
  EXPECT_EQ(queued, 10u);
  // Reading 4 bytes leaves 6 in the queue, and the next read returns all of them.
  EXPECT_TRUE(serial::ReadPort(port.Handle(), buffer, 4, &got));
  EXPECT_EQ(std::string(buffer, got), "+1.0");
  EXPECT_TRUE(serial::ReadPort(port.Handle(), buffer, sizeof buffer, &got));
  EXPECT_EQ(std::string(buffer, got), "\r\n\x03xyz");
  EXPECT_TRUE(serial::QueuedBytes(port.Handle(), &queued));
  EXPECT_EQ(queued, 0u);
}

TEST(Serial, WritesArriveInFull) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  Serial port(MeterPortSettings());
  ASSERT_GT(port.Handle(), serial::PortHandle{2});
  std::string lines;
  // The 300 lines total 4390 bytes: 10 lines of 13 bytes, 90 of 14 and 200 of 15. The peer's
  // thread drains them while WritePort runs.
  for (int i = 0; i < 300; ++i) lines += "Trig:Count " + std::to_string(i) + "\n";
  size_t written = 0;
  EXPECT_TRUE(serial::WritePort(port.Handle(), lines.data(), lines.size(), &written));
  EXPECT_EQ(written, lines.size());
  ASSERT_TRUE(peer.WaitForLines(300));
  // The recorded lines carry no line feed.
  EXPECT_EQ(peer.Lines()[0], "Trig:Count 0");
  EXPECT_EQ(peer.Lines()[299], "Trig:Count 299");
}

}  // namespace
}  // namespace provar
