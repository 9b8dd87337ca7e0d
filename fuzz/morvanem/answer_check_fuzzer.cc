// Feeds arbitrary device answers to the answer checks and to the whole feedback call, which
// must refuse them with a code and never touch memory past the caller's frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/morvanem/answer_check.h"
#include "platform/morvanem/brx.h"
#include "platform/morvanem/in_memory.h"
#include "platform/morvanem/wire.h"

namespace {

using namespace morvanem;

// Aborting, rather than returning, makes the fuzzer record the input as a crash whenever a stated
// rule breaks.
void Require(bool condition) {
  if (!condition) std::abort();
}

// The answer the in-memory device gives: the current input.
const uint8_t* g_answer = nullptr;
size_t g_answer_size = 0;
bool g_echo_transaction = false;

int32_t OpenFuzzedDevice() {
  // The in-memory "usb" device answers with the current input, cut to the caller's capacity; it
  // reads the globals, which each call resets.
  AttachInMemoryDevice("usb", [](const uint8_t* request, size_t, uint8_t* answer, size_t capacity) {
    const size_t n = g_answer_size < capacity ? g_answer_size : capacity;
    if (n > 0) std::memcpy(answer, g_answer, n);
    // With echo on, the request's first two bytes overwrite the answer's, so the answer carries
    // the request's transaction and inputs reach the checks that follow it.
    if (g_echo_transaction && n >= 2) std::memcpy(answer, request, 2);
    return n;
  });
  int32_t handle = 0;
  BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle);
  return handle;
}

void FuzzFeedbackCall(const uint8_t* data, size_t size) {
  // Static, so the device is attached and opened on the first call only; later calls just repoint
  // the answer globals.
  static const int32_t handle = OpenFuzzedDevice();
  // Bit 0 of the first byte picks echo, and the same bytes still form the whole answer.
  g_echo_transaction = size > 0 && (data[0] & 1) != 0;
  g_answer = data;
  g_answer_size = size;
  // Reads 16 registers, writes 2: the answer must be exactly 7 + 33 bytes.
  const uint8_t request[] = {0,    0, 0, 0, 0, 14, 0, 0x4C, 1,    0xF1,
                             0x72, 2, 0, 0, 0, 0,  0, 0xF1, 0x74, 16};
  // A heap block of exactly BRX_MBFB_FRAME_SIZE bytes, so that any write past the frame is caught.
  auto frame = std::make_unique<uint8_t[]>(BRX_MBFB_FRAME_SIZE);
  std::memset(frame.get(), 0, BRX_MBFB_FRAME_SIZE);
  std::memcpy(frame.get(), request, sizeof request);
  const int32_t code = BRX_MBFBComm(handle, 0, frame.get(), nullptr);
  // On success the length field must read 34, that is, the unit byte plus the 33 PDU bytes: 6 + 34
  // = 40 = 7 + 33. On failure the request must be left as it was.
  if (code == BRX_NOERROR) {
    Require(Get16(frame.get() + 4) == 34);
    Require(frame[7] == kFunctionFeedback);
  } else {
    Require(std::memcmp(frame.get(), request, sizeof request) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t selector = data[0];
  // A big-endian parameter: bytes 0x01 and 0x02 give 258.
  const uint16_t parameter = static_cast<uint16_t>(data[1] << 8 | data[2]);
  data += 3;
  size -= 3;
  // Inputs live in their own heap blocks so that any over-read is caught.
  std::vector<uint8_t> input(data, data + size);
  switch (selector % 4) {
    case 0: {
      // The first `split` bytes are the request, the rest the answer.
      const size_t split = parameter % (size + 1);
      std::vector<uint8_t> request(input.begin(), input.begin() + static_cast<long>(split));
      std::vector<uint8_t> answer(input.begin() + static_cast<long>(split), input.end());
      AnswerShape shape;
      // A valid request shape is recorded here, because an answer the check accepts must imply it.
      const bool request_ok = FeedbackAnswerShape(request.data(), request.size(),
                                                  BRX_MBFB_FRAME_SIZE, &shape) == BRX_NOERROR;
      const int32_t code = CheckFeedbackAnswer(request.data(), request.size(), answer.data(),
                                               answer.size(), BRX_MBFB_FRAME_SIZE);
      if (code == BRX_NOERROR) {
        Require(request_ok);
        Require(answer.size() == kPduOffset + shape.pdu_length);
        Require(answer.size() <= BRX_MBFB_FRAME_SIZE);
      }
      break;
    }
    case 1: {
      // Quantity runs from 0 to 125.
      const uint16_t quantity = parameter % 126;
      if (CheckReadRegistersAnswer(1, quantity, input.data(), input.size()) == BRX_NOERROR) {
        Require(input.size() == kPduOffset + 2 + 2u * quantity);
      }
      break;
    }
    case 2: {
      // The top ten bits give the scan limit and the low six bits give 1 to 64 addresses:
      // parameter 0x0103 gives 4 scans and 4 addresses.
      const uint16_t max_scans = parameter >> 6;
      const uint8_t addresses = static_cast<uint8_t>(1 + (parameter & 0x3F));
      uint16_t backlog = 0;
      uint16_t scans = 0;
      if (CheckStreamReadAnswer(1, max_scans, addresses, input.data(), input.size(), &backlog,
                                &scans) == BRX_NOERROR) {
        Require(scans <= max_scans);
        // Two scans of three addresses need kPduOffset + 5 + 24 bytes.
        Require(input.size() == kPduOffset + 5 + static_cast<size_t>(scans) * addresses * 4);
      }
      break;
    }
    default:
      // Selector 3 checks the whole feedback call through the opened device.
      FuzzFeedbackCall(input.data(), input.size());
      break;
  }
  return 0;
}
