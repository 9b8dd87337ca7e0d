// Streaming against an in-process device that samples by the program's (virtual) clock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/morvanem/brx.h"
#include "platform/morvanem/in_memory.h"
#include "platform/morvanem/wire.h"
#include "platform/os/clock.h"

namespace morvanem {
namespace {

// Scan s of address a has the value s * 10 + a.
class StreamDevice {
 public:
  // When set, Answer reports zero ready scans however much clock time has passed.
  bool running = false;
  bool frozen = false;       // produces no scans
  // Forces the ready count to one more than the read asked for, to test that the library refuses
  // it.
  bool overdeliver = false;  // delivers one scan more than asked
  int64_t start_ms = 0;
  double rate = 0;
  int addresses = 0;
  // Scans handed out since the last start; the next scan number and the subtrahend of the due
  // count.
  uint32_t delivered = 0;
  int requests = 0;

  // Answers one request in place of a device: start, read, stop, or an exception answer for any
  // other function code, with scan counts derived from the clock time since start.
  size_t Answer(const uint8_t* request, size_t, uint8_t* answer, size_t capacity) {
    ++requests;
    const uint8_t* pdu = request + kPduOffset;
    std::vector<uint8_t> out;
    switch (pdu[0]) {
      case kFunctionStreamStart:
        running = true;
        addresses = pdu[3];
        // The rate float follows the address list of two bytes per address: with 4 addresses it
        // starts at offset 12.
        rate = GetFloat(pdu + 4 + 2 * addresses);
        start_ms = provar::clock::MonotonicMs();
        delivered = 0;
        out = {kFunctionStreamStart, 0, 0, 0, 0};
        // The reported rate is half the requested one: a request for 2000 reports 1000.
        PutFloat(out.data() + 1, static_cast<float>(rate * 0.5));  // the device's own choice
        break;
      case kFunctionStreamRead: {
        if (!running) {
          out = {kFunctionStreamRead | kExceptionFlag, 4, 0, 203};
          break;
        }
        const uint16_t wanted = Get16(pdu + 1);
        // Scans due so far at the reported rate: at rate 2000, 100 ms after start, 100 * 2000 *
        // 0.5 / 1000 = 100 scans.
        const int64_t due =
            static_cast<int64_t>((provar::clock::MonotonicMs() - start_ms) * rate * 0.5 / 1000.0);
        int64_t ready = frozen ? 0 : due - delivered;
        if (ready > wanted) ready = wanted;
        if (overdeliver) ready = wanted + 1;
        // Bytes 1 and 2 are fixed at 0 and 7, which the test reads back as a device backlog of 7;
        // bytes 3 and 4 take the scan count.
        out = {kFunctionStreamRead, 0, 7, 0, 0};
        Put16(out.data() + 3, static_cast<uint16_t>(ready));
        for (int64_t s = 0; s < ready; ++s) {
          for (int a = 0; a < addresses; ++a) {
            uint8_t bytes[4];
            // Each value encodes its scan and address, so the test can check order: scan 12,
            // address 3 is 123.
            PutFloat(bytes, static_cast<float>((delivered + s) * 10 + a));
            out.insert(out.end(), bytes, bytes + 4);
          }
        }
        delivered += static_cast<uint32_t>(ready);
        break;
      }
      case kFunctionStreamStop:
        out = running ? std::vector<uint8_t>{kFunctionStreamStop}
                      : std::vector<uint8_t>{kFunctionStreamStop | kExceptionFlag, 4, 0, 203};
        running = false;
        break;
      default:
        out = {static_cast<uint8_t>(pdu[0] | kExceptionFlag), 1};
    }
    // An answer that does not fit the caller's buffer is returned as zero bytes.
    if (kPduOffset + out.size() > capacity) return 0;
    std::memcpy(answer, request, 4);
    // The header reuses the request's first 16-bit field and its byte at offset 6, with the new
    // PDU length.
    PutMbap(answer, Get16(request), request[6], out.size());
    std::memcpy(answer + kPduOffset, out.data(), out.size());
    return kPduOffset + out.size();
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provar::clock::UseVirtual();
    DetachAllInMemoryDevices();
    // Every request the library sends on "usb" lands in this test's device, so its counters show
    // what was asked.
    AttachInMemoryDevice("usb", [this](const uint8_t* r, size_t n, uint8_t* a, size_t c) {
      return device.Answer(r, n, a, c);
    });
    ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), 0);
  }
  void TearDown() override {
    BRX_Close(handle);
    DetachAllInMemoryDevices();
  }
  StreamDevice device;
  int32_t handle = 0;
  const int32_t scan_list[4] = {50000, 50002, 50004, 50006};
};

TEST_F(StreamTest, ReadsDeliverWholeBlocksInScanOrder) {
  double rate = 2000.0;
  ASSERT_EQ(BRX_eStreamStart(handle, 100, 4, scan_list, &rate), 0);
  // Exact equality holds because the library passes back the rate the device answered, 2000 * 0.5.
  EXPECT_EQ(rate, 1000.0);  // the rate the device reports
  EXPECT_EQ(device.addresses, 4);
  std::vector<double> data(400, -1.0);
  for (int block = 0; block < 3; ++block) {
    SCOPED_TRACE(block);
    int32_t device_backlog = -1;
    int32_t library_backlog = -1;
    const int64_t before = provar::clock::MonotonicMs();
    ASSERT_EQ(BRX_eStreamRead(handle, data.data(), &device_backlog, &library_backlog), 0);
    for (int s = 0; s < 100; ++s) {
      for (int a = 0; a < 4; ++a) {
        // Block 2 continues where block 1 stopped: block 1, scan 5, address 2 must be 1052.
        ASSERT_EQ(data[static_cast<size_t>(s * 4 + a)], (block * 100 + s) * 10 + a);
      }
    }
    EXPECT_EQ(device_backlog, 7);
    EXPECT_EQ(library_backlog, 0);
    // 100 scans at 1000 per second are waited for through the clock, not spun for.
    EXPECT_GE(provar::clock::MonotonicMs() - before, 90);
    EXPECT_LE(provar::clock::MonotonicMs() - before, 200);
  }
  // Waiting 100 ms per block through the clock keeps the request count low; polling every
  // millisecond would exceed 100.
  EXPECT_LT(device.requests, 100);
  EXPECT_EQ(BRX_eStreamStop(handle), 0);
  // The first stop ended the stream, so a second one is refused.
  EXPECT_EQ(BRX_eStreamStop(handle), BRX_STREAM_NOT_RUNNING);
}

TEST_F(StreamTest, ReadWithoutAStreamAsksNothing) {
  std::vector<double> data(400);
  EXPECT_EQ(BRX_eStreamRead(handle, data.data(), nullptr, nullptr), BRX_STREAM_NOT_RUNNING);
  // The library refuses the read itself; no request reaches the device.
  EXPECT_EQ(device.requests, 0);
  EXPECT_EQ(BRX_eStreamStop(handle), BRX_STREAM_NOT_RUNNING);
}

TEST_F(StreamTest, DeviceThatDeliversNothingEndsInATimeOut) {
  double rate = 1000.0;
  ASSERT_EQ(BRX_eStreamStart(handle, 100, 4, scan_list, &rate), 0);
  device.frozen = true;
  std::vector<double> data(400, -1.0);
  const int64_t before = provar::clock::MonotonicMs();
  EXPECT_EQ(BRX_eStreamRead(handle, data.data(), nullptr, nullptr), BRX_STREAM_TIMEOUT);
  const int64_t waited = provar::clock::MonotonicMs() - before;
  // The library gives up after about two seconds of clock time without scans, and data is left
  // untouched.
  EXPECT_GE(waited, 2000);
  EXPECT_LE(waited, 2500);
  EXPECT_EQ(data[0], -1.0);
}

TEST_F(StreamTest, ScansBeyondTheAskedNumberAreRefused) {
  double rate = 1000.0;
  ASSERT_EQ(BRX_eStreamStart(handle, 10, 4, scan_list, &rate), 0);
  device.overdeliver = true;
  std::vector<double> data(40, -1.0);
  // Eleven scans answering a read for ten make the whole answer refused, so nothing is copied into
  // data.
  EXPECT_EQ(BRX_eStreamRead(handle, data.data(), nullptr, nullptr), BRX_MALFORMED_ANSWER);
  EXPECT_EQ(data[0], -1.0);
}

TEST_F(StreamTest, StartArgumentsAreChecked) {
  double rate = 1000.0;
  const int32_t bad_list[1] = {70000};
  // Zero scans per read, zero addresses, an address of 70000, a null list and a zero rate are each
  // refused before any request.
  EXPECT_EQ(BRX_eStreamStart(handle, 0, 4, scan_list, &rate), BRX_INVALID_ARGUMENT);
  EXPECT_EQ(BRX_eStreamStart(handle, 100, 0, scan_list, &rate), BRX_INVALID_ARGUMENT);
  EXPECT_EQ(BRX_eStreamStart(handle, 100, 1, bad_list, &rate), BRX_INVALID_ARGUMENT);
  EXPECT_EQ(BRX_eStreamStart(handle, 100, 4, nullptr, &rate), BRX_INVALID_ARGUMENT);
  rate = 0.0;
  EXPECT_EQ(BRX_eStreamStart(handle, 100, 4, scan_list, &rate), BRX_INVALID_ARGUMENT);
  EXPECT_EQ(device.requests, 0);
}

}  // namespace
}  // namespace morvanem
