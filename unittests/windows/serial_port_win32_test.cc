// The serial port's calls to Windows, read back through the call table: every field of the
// time-out record and of the line settings as the meter's port is opened, and what each failing
// step prints and leaves.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/console.h"
#include "platform/os/serial_port.h"
#include "platform/os/win32/comm_api.h"
#include "src/instruments/meter.h"
#include "src/instruments/serial.h"

namespace provar::serial {
namespace {

// What the fake Windows saw, and how it answers.
struct Recorder {
  // Names of the fake calls in the order they happened, with "(other)" added when a handle other
  // than kFakePort was passed.
  std::vector<std::string> calls;
  std::wstring name;
  // share and flags start at 99 so that a recorded 0 proves the call really passed 0.
  DWORD access = 0, share = 99, disposition = 0, flags = 99;
  bool security_null = false, template_null = false;
  COMMTIMEOUTS timeouts{};
  DCB dcb{};
  DWORD queued = 0;
  // Switches that make the matching fake report failure.
  bool open_fails = false, timeouts_fail = false, state_fails = false;
  // Returned by FakeLastError; only a failing open sets it, to ERROR_FILE_NOT_FOUND (2).
  DWORD error = 0;
  int closes = 0;
};
// The fakes are plain WINAPI functions with no context argument, so they reach the current test's
// record through this pointer, set in SetUp and cleared in TearDown.
Recorder* g_rec = nullptr;
// A made-up handle that FakeCreate returns; the other fakes compare against it to tag calls made
// with any other handle.
HANDLE const kFakePort = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234));

HANDLE WINAPI FakeCreate(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE template_file) {
  g_rec->calls.push_back("CreateFileW");
  g_rec->name = name;
  g_rec->access = access;
  g_rec->share = share;
  g_rec->security_null = security == nullptr;
  g_rec->disposition = disposition;
  g_rec->flags = flags;
  g_rec->template_null = template_file == nullptr;
  // A failed open returns INVALID_HANDLE_VALUE and leaves its code for FakeLastError, as
  // CreateFileW does.
  if (g_rec->open_fails) {
    g_rec->error = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  return kFakePort;
}
BOOL WINAPI FakeTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts) {
  g_rec->calls.push_back(port == kFakePort ? "SetCommTimeouts" : "SetCommTimeouts(other)");
  g_rec->timeouts = *timeouts;
  return !g_rec->timeouts_fail;
}
BOOL WINAPI FakeState(HANDLE port, LPDCB dcb) {
  g_rec->calls.push_back(port == kFakePort ? "SetCommState" : "SetCommState(other)");
  g_rec->dcb = *dcb;
  return !g_rec->state_fails;
}
// Zeroes the whole COMSTAT and then reports only the queued count, which QueuedBytes reads back;
// the error flags are always zero.
BOOL WINAPI FakeClearError(HANDLE, LPDWORD errors, LPCOMSTAT status) {
  g_rec->calls.push_back("ClearCommError");
  if (errors) *errors = 0;
  if (status) {
    std::memset(status, 0, sizeof *status);
    status->cbInQue = g_rec->queued;
  }
  return TRUE;
}
// Every read succeeds with zero bytes.
BOOL WINAPI FakeRead(HANDLE, LPVOID, DWORD, LPDWORD done, LPOVERLAPPED) {
  g_rec->calls.push_back("ReadFile");
  *done = 0;
  return TRUE;
}
// Every write claims all the bytes it was given.
BOOL WINAPI FakeWrite(HANDLE, LPCVOID, DWORD size, LPDWORD done, LPOVERLAPPED) {
  g_rec->calls.push_back("WriteFile");
  *done = size;
  return TRUE;
}
BOOL WINAPI FakeFlush(HANDLE port) {
  g_rec->calls.push_back(port == kFakePort ? "FlushFileBuffers" : "FlushFileBuffers(other)");
  return TRUE;
}
BOOL WINAPI FakeClose(HANDLE port) {
  g_rec->calls.push_back(port == kFakePort ? "CloseHandle" : "CloseHandle(other)");
  ++g_rec->closes;
  return TRUE;
}
DWORD WINAPI FakeLastError() { return g_rec->error; }

class CommCalls : public ::testing::Test {
 protected:
  // Saves the real table before replacing it; the fakes are listed by position, so their order
  // must match CommApi's fields.
  void SetUp() override {
    g_rec = &rec_;
    saved_ = Comm();
    Comm() = CommApi{FakeCreate, FakeTimeouts, FakeState, FakeClearError, FakeRead,
                     FakeWrite,  FakeFlush,    FakeClose, FakeLastError};
  }
  // Restores the real calls so later tests reach Windows again.
  void TearDown() override {
    Comm() = saved_;
    g_rec = nullptr;
  }
  Recorder rec_;
  CommApi saved_{};
};

TEST_F(CommCalls, TheMetersPortIsCom1WithTheFixedTimeoutsAndLineSettingsFieldByField) {
  console::ConsoleCapture capture;
  {
    // Serial opens the port in its constructor and closes it in its destructor, so CloseHandle
    // appears only after this block ends.
    Serial port(MeterPortSettings());
    EXPECT_EQ(port.Handle(), reinterpret_cast<PortHandle>(kFakePort));
    EXPECT_EQ(capture.Text(), "");
  }
  // A successful open makes exactly these three calls before the close.
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"CreateFileW", "SetCommTimeouts", "SetCommState",
                                                  "CloseHandle"}));
  EXPECT_EQ(rec_.name, L"COM1");
  EXPECT_EQ(rec_.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(rec_.share, 0u) << "no sharing";
  EXPECT_TRUE(rec_.security_null);
  EXPECT_EQ(rec_.disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(rec_.flags, 0u);
  EXPECT_TRUE(rec_.template_null);

  // ReadIntervalTimeout of MAXDWORD with zero total read time-outs makes ReadFile return at once
  // with whatever is buffered; zero write time-outs mean writes never time out.
  EXPECT_EQ(rec_.timeouts.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(rec_.timeouts.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(rec_.timeouts.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(rec_.timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(rec_.timeouts.WriteTotalTimeoutConstant, 0u);

  const DCB& d = rec_.dcb;
  // DCBlength must hold sizeof(DCB), 28 bytes.
  EXPECT_EQ(d.DCBlength, 28u);
  EXPECT_EQ(d.BaudRate, 9600u);
  EXPECT_EQ(d.fBinary, 1u);
  EXPECT_EQ(d.fParity, 0u);
  EXPECT_EQ(d.fOutxCtsFlow, 0u);
  EXPECT_EQ(d.fOutxDsrFlow, 0u);
  // DTR and RTS both use hardware handshake, while the CTS and DSR output flow checks stay off.
  EXPECT_EQ(d.fDtrControl, static_cast<DWORD>(DTR_CONTROL_HANDSHAKE));
  EXPECT_EQ(d.fDsrSensitivity, 0u);
  EXPECT_EQ(d.fTXContinueOnXoff, 0u);
  EXPECT_EQ(d.fOutX, 0u);
  EXPECT_EQ(d.fInX, 0u);
  EXPECT_EQ(d.fErrorChar, 0u);
  EXPECT_EQ(d.fNull, 0u);
  EXPECT_EQ(d.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
  EXPECT_EQ(d.fAbortOnError, 0u);
  EXPECT_EQ(d.fDummy2, 0u);
  EXPECT_EQ(d.wReserved, 0u);
  EXPECT_EQ(d.XonLim, 0u);
  EXPECT_EQ(d.XoffLim, 0u);
  EXPECT_EQ(d.ByteSize, 8u);
  EXPECT_EQ(d.Parity, NOPARITY);
  EXPECT_EQ(d.StopBits, TWOSTOPBITS);
  EXPECT_EQ(d.XonChar, 0);
  EXPECT_EQ(d.XoffChar, 0);
  EXPECT_EQ(d.ErrorChar, 0);
  EXPECT_EQ(d.EofChar, 0);
  EXPECT_EQ(d.EvtChar, 0);
  EXPECT_EQ(d.wReserved1, 0u);
}

TEST_F(CommCalls, EachFailingStepPrintsItsLineAndLeavesTheHandleAsTheOwnerExpects) {
  struct Case {
    const char* name;
    bool open_fails, timeouts_fail, state_fails;
    const char* printed;
    PortHandle handle;
    std::vector<std::string> calls;
  };
  // A failed open leaves kInvalidPortHandle and prints the system error code; a later failing step
  // closes the opened handle and leaves kNullPortHandle. Refused time-outs print the parameters
  // line too, with no line break between them, though SetCommState is never called.
  const Case cases[] = {
      {"port missing",
       true,
       false,
       false,
       "ERROR: Could not open COM1 (char *), 2\r\n",
       kInvalidPortHandle,
       {"CreateFileW"}},
      {"time-outs refused",
       false,
       true,
       false,
       "ERROR: Could not set com port time-outsERROR: Could not set com port parameters",
       kNullPortHandle,
       {"CreateFileW", "SetCommTimeouts", "CloseHandle"}},
      {"settings refused",
       false,
       false,
       true,
       "ERROR: Could not set com port parameters",
       kNullPortHandle,
       {"CreateFileW", "SetCommTimeouts", "SetCommState", "CloseHandle"}},
  };
  for (const Case& c : cases) {
    // Fresh record per case so calls and switches do not carry over; g_rec still points at rec_.
    rec_ = Recorder{};
    rec_.open_fails = c.open_fails;
    rec_.timeouts_fail = c.timeouts_fail;
    rec_.state_fails = c.state_fails;
    // A new capture per case, so each case's printed text is compared alone.
    console::ConsoleCapture capture;
    {
      Serial port(MeterPortSettings());
      EXPECT_EQ(port.Handle(), c.handle) << c.name;
      if (c.open_fails) {
        // 2 is the ERROR_FILE_NOT_FOUND that the fake open left behind.
        EXPECT_EQ(port.OpenError(), 2) << c.name;
      }
      // Every later operation on the special handle fails quietly and reaches no system call.
      EXPECT_FALSE(WritePort(port.Handle(), "x", 1, nullptr)) << c.name;
      // Starts at 7 so the 0 checked below shows that the failing call clears the output.
      uint32_t queued = 7;
      EXPECT_FALSE(QueuedBytes(port.Handle(), &queued)) << c.name;
      EXPECT_EQ(queued, 0u) << c.name;
    }
    EXPECT_EQ(capture.Text(), c.printed) << c.name;
    // No case lists WriteFile or ClearCommError, and the failed open lists no CloseHandle, so
    // neither special handle ever reaches the system.
    EXPECT_EQ(rec_.calls, c.calls) << c.name;
  }
}

TEST_F(CommCalls, QueuedBytesComeFromClearCommError) {
  // OpenPort, unlike Serial, issues only CreateFileW, as the call list in the next test shows.
  PortHandle port = OpenPort("COM1", nullptr);
  ASSERT_EQ(port, reinterpret_cast<PortHandle>(kFakePort));
  // Set after the open; FakeClearError reads it on each call.
  rec_.queued = 37;
  uint32_t queued = 0;
  EXPECT_TRUE(QueuedBytes(port, &queued));
  EXPECT_EQ(queued, 37u);
  ClosePort(port);
}

TEST_F(CommCalls, ALastCommandIsDrainedBeforeThePortCloses) {
  PortHandle port = OpenPort("COM1", nullptr);
  ASSERT_TRUE(WritePort(port, "SYST:LOC\n", 9, nullptr));
  // Draining is FlushFileBuffers, issued between the write and the close.
  EXPECT_TRUE(DrainPort(port));
  ClosePort(port);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"CreateFileW", "WriteFile", "FlushFileBuffers",
                                                  "CloseHandle"}));
  // The null handle has nothing to drain and reports failure.
  EXPECT_FALSE(DrainPort(kNullPortHandle));
}

TEST(PortNames, Com1UnlessAnotherWindowsPortIsNamed) {
  struct Case {
    const char* override_value;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "COM1", "COM1"},
      {nullptr, "COM1:", "COM1"},
      {"COM3", "COM1", "COM3"},
      {"COM12", "COM1", "\\\\.\\COM12"},
      {nullptr, "COM2:", "COM2"},
      {nullptr, "COM10", "\\\\.\\COM10"},
      {nullptr, "\\\\.\\CNCA0", "\\\\.\\CNCA0"},
  };
  for (const Case& c : cases) {
    if (c.override_value) {
      // PROVAR_COM1 renames only COM1: with "COM3" set, "COM1" resolves to COM3.
      _putenv_s("PROVAR_COM1", c.override_value);
    } else {
      // _putenv_s with an empty value removes the variable, so these cases see no override.
      _putenv_s("PROVAR_COM1", "");
    }
    char path[64];
    ResolvePortPath(c.name, path, sizeof path);
    EXPECT_STREQ(path, c.expected)
        << c.name << " with " << (c.override_value ? c.override_value : "-");
  }
  // Removed again so later tests see no override.
  _putenv_s("PROVAR_COM1", "");
}

}  // namespace
}  // namespace provar::serial
