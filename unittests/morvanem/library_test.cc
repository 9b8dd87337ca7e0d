// The library's handles, calls and codes, against in-process devices.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/morvanem/brx.h"
#include "platform/morvanem/connection.h"
#include "platform/morvanem/in_memory.h"
#include "platform/os/clock.h"

namespace morvanem {
namespace {

// Builds the answer ADU for a request from a PDU.
size_t Reply(const uint8_t* request, const std::vector<uint8_t>& pdu, uint8_t* answer,
             size_t capacity) {
  // Returns 0 when the answer would not fit, which the library takes as no answer at all; the
  // first four bytes echo the request's transaction id and protocol, and byte 6 its unit id.
  if (7 + pdu.size() > capacity) return 0;
  std::memcpy(answer, request, 4);
  answer[4] = static_cast<uint8_t>((pdu.size() + 1) >> 8);
  answer[5] = static_cast<uint8_t>(pdu.size() + 1);
  answer[6] = request[6];
  std::memcpy(answer + 7, pdu.data(), pdu.size());
  return 7 + pdu.size();
}

// Answers every feedback request with `read_bytes` bytes of 0x11 and every register read with
// the given 32-bit value, and remembers what it got.
AduHandler Device(std::vector<std::vector<uint8_t>>* seen, size_t read_bytes = 0,
                  uint32_t register_value = 0) {
  // Captures by value, so the seen pointer must outlive the handler; byte 7 is the function code,
  // and 0x03 gets a byte count of 4 with the value big-endian across two registers.
  return [=](const uint8_t* request, size_t length, uint8_t* answer, size_t capacity) {
    if (seen) seen->emplace_back(request, request + length);
    if (request[7] == 0x03) {
      return Reply(
          request,
          {0x03, 4, static_cast<uint8_t>(register_value >> 24),
           static_cast<uint8_t>(register_value >> 16), static_cast<uint8_t>(register_value >> 8),
           static_cast<uint8_t>(register_value)},
          answer, capacity);
    }
    // Any other function is echoed back, followed by read_bytes bytes of 0x11.
    std::vector<uint8_t> pdu(1 + read_bytes, 0x11);
    pdu[0] = request[7];
    return Reply(request, pdu, answer, capacity);
  };
}

// MBAP length 6 covers unit id, function 0x4C and one block with direction 0, address 100 and the
// given register count, so the answer carries twice that many data bytes.
std::vector<uint8_t> ReadRequest(uint8_t registers) {
  return {0, 0, 0, 0, 0, 6, 0, 0x4C, 0, 0, 100, registers};
}

class LibraryTest : public ::testing::Test {
 protected:
  // Each test starts on the virtual clock with no devices attached and no BRX_USB endpoint, so USB
  // opens reach only in-memory devices.
  void SetUp() override {
    provar::clock::UseVirtual();
    DetachAllInMemoryDevices();
    unsetenv("BRX_USB");
  }
  void TearDown() override {
    // Closes each handle OpenUsb returned, including ones a test already closed; those calls just
    // return an error that is ignored.
    for (int32_t h : handles_) BRX_Close(h);
    DetachAllInMemoryDevices();
  }
  int32_t OpenUsb() {
    int32_t handle = 0;
    EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), 0);
    handles_.push_back(handle);
    return handle;
  }
  std::vector<int32_t> handles_;
};

TEST_F(LibraryTest, FeedbackAnswerReplacesTheRequestInTheFrame) {
  std::vector<std::vector<uint8_t>> seen;
  AttachInMemoryDevice("usb", Device(&seen, 4));
  const int32_t handle = OpenUsb();
  uint8_t frame[BRX_MBFB_FRAME_SIZE] = {};
  const auto request = ReadRequest(2);
  std::memcpy(frame, request.data(), request.size());
  frame[200] = 0x99;  // left over from an earlier use of the buffer
  int32_t error_address = 5;
  // Two registers come back as four bytes: the answer's MBAP length is 6 (unit id, function, 4
  // data bytes), error_address is reset from 5 to 0, and frame bytes past the answer are cleared.
  ASSERT_EQ(BRX_MBFBComm(handle, 0, frame, &error_address), 0);
  EXPECT_EQ(error_address, 0);
  EXPECT_EQ(frame[5], 6);
  EXPECT_EQ(std::vector<uint8_t>(frame + 7, frame + 12),
            (std::vector<uint8_t>{0x4C, 0x11, 0x11, 0x11, 0x11}));
  EXPECT_EQ(frame[200], 0);
  // The device saw the request as given from byte 2 on; bytes 0 and 1, the transaction id, are the
  // library's own.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(seen[0].begin() + 2, seen[0].end()),
            std::vector<uint8_t>(request.begin() + 2, request.end()));
}

TEST_F(LibraryTest, RequestsThatCannotBeRightAreNotSent) {
  std::vector<std::vector<uint8_t>> seen;
  AttachInMemoryDevice("usb", Device(&seen));
  const int32_t handle = OpenUsb();
  uint8_t frame[BRX_MBFB_FRAME_SIZE] = {};
  // 0x0600 is 1536, so the ADU would run 6 bytes past the frame; a length of 5 cuts the block
  // header after three bytes, and 0x10 is not the feedback function.
  const std::vector<uint8_t> cases[] = {
      {0, 0, 0, 0, 0x06, 0x00, 0, 0x4C},  // MBAP length far past the frame
      {0, 0, 0, 0, 0, 1, 0, 0x4C},        // no function code counted
      {0, 0, 0, 0, 0, 5, 0, 0x4C, 0, 0, 100},
      {0, 0, 0, 0, 0, 2, 0, 0x10},
  };
  for (const auto& bytes : cases) {
    std::memset(frame, 0, sizeof frame);
    std::memcpy(frame, bytes.data(), bytes.size());
    EXPECT_EQ(BRX_MBFBComm(handle, 0, frame, nullptr), BRX_BAD_REQUEST);
  }
  EXPECT_EQ(BRX_MBFBComm(handle, 0, nullptr, nullptr), BRX_INVALID_ARGUMENT);
  EXPECT_TRUE(seen.empty());
}

// The handler returns a length without writing anything: 0 reads as silence and a million as more
// than the buffer, and in both cases the request stays in the frame unchanged.
TEST_F(LibraryTest, OversizedOrSilentAnswersNeverReachTheFrame) {
  struct Case {
    const char* name;
    size_t answer_length;  // what the device claims to have written
    int32_t code;
  };
  const Case cases[] = {
      {"silence", 0, BRX_TIMEOUT},
      {"past its capacity", 1000000, BRX_ANSWER_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttachInMemoryDevice("usb",
                         [&](const uint8_t*, size_t, uint8_t*, size_t) { return c.answer_length; });
    const int32_t handle = OpenUsb();
    uint8_t frame[BRX_MBFB_FRAME_SIZE] = {};
    const auto request = ReadRequest(2);
    std::memcpy(frame, request.data(), request.size());
    EXPECT_EQ(BRX_MBFBComm(handle, 0, frame, nullptr), c.code);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + request.size()), request);
  }
}

TEST_F(LibraryTest, HandlesAreDistinctBoundedAndClosedOnce) {
  AttachInMemoryDevice("usb", Device(nullptr));
  std::set<int32_t> distinct;
  // kMaxOpenHandles opens fill every slot with distinct non-zero numbers, and one more open is
  // refused.
  for (size_t i = 0; i < kMaxOpenHandles; ++i) {
    const int32_t h = OpenUsb();
    EXPECT_NE(h, 0);
    distinct.insert(h);
  }
  EXPECT_EQ(distinct.size(), kMaxOpenHandles);
  int32_t extra = 0;
  EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &extra), BRX_TOO_MANY_HANDLES);

  const int32_t first = *distinct.begin();
  // A closed number is refused by Close itself and by each call that takes a handle, as is 0.
  EXPECT_EQ(BRX_Close(first), 0);
  EXPECT_EQ(BRX_Close(first), BRX_INVALID_HANDLE);
  uint8_t frame[BRX_MBFB_FRAME_SIZE] = {0, 0, 0, 0, 0, 2, 0, 0x4C};
  EXPECT_EQ(BRX_MBFBComm(first, 0, frame, nullptr), BRX_INVALID_HANDLE);
  double value = 0;
  EXPECT_EQ(BRX_eReadAddress(first, 1, 1, &value), BRX_INVALID_HANDLE);
  EXPECT_EQ(BRX_eStreamStop(first), BRX_INVALID_HANDLE);
  EXPECT_EQ(BRX_Close(0), BRX_INVALID_HANDLE);
  // A freed slot is used again, under a new number.
  const int32_t again = OpenUsb();
  // The reopened handle's number is none of those handed out before, not even the freed one.
  EXPECT_EQ(distinct.count(again), 0u);
}

TEST_F(LibraryTest, TcpOpensReachTheDeviceAttachedUnderTheirAddress) {
  std::vector<std::vector<uint8_t>> usb_seen;
  std::vector<std::vector<uint8_t>> wifi_seen;
  AttachInMemoryDevice("usb", Device(&usb_seen));
  AttachInMemoryDevice("127.0.0.12", Device(&wifi_seen));
  int32_t handle = 0;
  // A TCP open reaches the in-memory device attached under its address string, not the one under
  // "usb".
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "127.0.0.12", &handle), 0);
  handles_.push_back(handle);
  uint8_t frame[BRX_MBFB_FRAME_SIZE] = {0, 0, 0, 0, 0, 2, 0, 0x4C};
  ASSERT_EQ(BRX_MBFBComm(handle, 0, frame, nullptr), 0);
  EXPECT_EQ(wifi_seen.size(), 1u);
  EXPECT_TRUE(usb_seen.empty());

  // An address read from a settings line keeps its line end; it is not part of the address.
  int32_t second = 0;
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "127.0.0.12 \r\n", &second), 0);
  handles_.push_back(second);
  ASSERT_EQ(BRX_MBFBComm(second, 0, frame, nullptr), 0);
  EXPECT_EQ(wifi_seen.size(), 2u);
  // Trailing blanks and the line end are stripped, but another trailing character makes the
  // address invalid.
  EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "127.0.0.12x", &second), BRX_INVALID_ARGUMENT);
}

TEST_F(LibraryTest, ReattachedDeviceIsReachedByOpenHandles) {
  std::vector<std::vector<uint8_t>> before;
  std::vector<std::vector<uint8_t>> after;
  AttachInMemoryDevice("usb", Device(&before));
  const int32_t handle = OpenUsb();
  uint8_t frame[BRX_MBFB_FRAME_SIZE] = {0, 0, 0, 0, 0, 2, 0, 0x4C};
  ASSERT_EQ(BRX_MBFBComm(handle, 0, frame, nullptr), 0);

  // With the device detached, the open handle reports a lost connection; once a device is attached
  // under the same name again, the same handle reaches it without a new open.
  DetachAllInMemoryDevices();
  uint8_t again[BRX_MBFB_FRAME_SIZE] = {0, 0, 0, 0, 0, 2, 0, 0x4C};
  EXPECT_EQ(BRX_MBFBComm(handle, 0, again, nullptr), BRX_CONNECTION_LOST);

  AttachInMemoryDevice("usb", Device(&after));
  // The failed exchange left the request in again, so it can be sent as it is.
  ASSERT_EQ(BRX_MBFBComm(handle, 0, again, nullptr), 0);
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(after.size(), 1u);
}

TEST_F(LibraryTest, ReadAddressReadsTwoRegistersAsUnsigned32) {
  std::vector<std::vector<uint8_t>> seen;
  AttachInMemoryDevice("usb", Device(&seen, 0, 0xFEDCBA98));
  const int32_t handle = OpenUsb();
  double value = 0;
  // 49100 is 0xBFCC, sent as the start address of a two-register read; 0xFEDCBA98 comes back as
  // 4275878552, unsigned rather than negative.
  ASSERT_EQ(BRX_eReadAddress(handle, 49100, 1, &value), 0);
  EXPECT_EQ(value, 4275878552.0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(seen[0].begin() + 2, seen[0].end()),
            (std::vector<uint8_t>{0, 0, 0, 6, 0, 0x03, 0xBF, 0xCC, 0, 2}));

  value = 1.5;
  // A type other than 1, an address of 70000 and a null output are refused before anything is
  // sent, and value keeps 1.5.
  EXPECT_EQ(BRX_eReadAddress(handle, 49100, 3, &value), BRX_INVALID_ARGUMENT);
  EXPECT_EQ(BRX_eReadAddress(handle, 70000, 1, &value), BRX_INVALID_ARGUMENT);
  EXPECT_EQ(BRX_eReadAddress(handle, 1, 1, nullptr), BRX_INVALID_ARGUMENT);
  EXPECT_EQ(value, 1.5);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(LibraryTest, ConfigurationAndCodeTexts) {
  double version = 0;
  // A known name writes its value; an unknown name leaves the output as it was, and a null name is
  // refused.
  EXPECT_EQ(BRX_ReadLibraryConfigS("BRX_LIBRARY_VERSION", &version), 0);
  EXPECT_DOUBLE_EQ(version, BRX_LIBRARY_VERSION_NUMBER);
  version = 3;
  EXPECT_EQ(BRX_ReadLibraryConfigS("BRX_SOMETHING_ELSE", &version), BRX_UNKNOWN_CONFIG);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(BRX_ReadLibraryConfigS(nullptr, &version), BRX_INVALID_ARGUMENT);

  const int32_t codes[] = {BRX_NOERROR,
                           BRX_STREAM_NOT_RUNNING,
                           BRX_INVALID_HANDLE,
                           BRX_INVALID_ARGUMENT,
                           BRX_UNKNOWN_CONFIG,
                           BRX_NO_DEVICE_FOUND,
                           BRX_TOO_MANY_HANDLES,
                           BRX_TIMEOUT,
                           BRX_CONNECTION_LOST,
                           BRX_ANSWER_TOO_SHORT,
                           BRX_ANSWER_TOO_LONG,
                           BRX_WRONG_TRANSACTION,
                           BRX_WRONG_PROTOCOL,
                           BRX_BAD_ANSWER_LENGTH,
                           BRX_WRONG_FUNCTION,
                           BRX_MALFORMED_ANSWER,
                           BRX_BAD_REQUEST,
                           BRX_STREAM_TIMEOUT,
                           BRX_TCP_DEVICE_UNREACHABLE,
                           BRX_FLASH_BUSY,
                           BRX_DEVICE_EXCEPTION_BASE + 2};
  std::set<std::string> texts;
  // Each listed code, a device exception code among them, must have its own text, distinct from
  // the others and from "unknown error", which an unlisted code such as 123456 gets.
  for (int32_t code : codes) {
    const std::string text = BRX_ErrorText(code);
    EXPECT_NE(text, "unknown error") << code;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), std::size(codes));
  EXPECT_STREQ(BRX_ErrorText(123456), "unknown error");
}

}  // namespace
}  // namespace morvanem
