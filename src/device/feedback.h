// Feedback transactions: a list of register operations packed into one Modbus feedback frame
// (function 76), exchanged in one device library call, and the read data unpacked again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace provar {

enum : int32_t { kOpRead = 1, kOpWrite = 2 };
enum : uint32_t {
  kTypeRaw = 0,
  kTypeU16 = 1,
  kTypeI32 = 2,
  kTypeF32 = 3,
  kTypeNone = 4,
};

inline constexpr size_t kFrameSize = 1536;
inline constexpr size_t kValueAreaSize = 2048;

// Codes of our own, returned before anything is sent.
enum : int32_t {
  kBadDataType = 257,       // data type above 4
  kFrameOverflow = 258,     // request or response would not fit the 1536-byte frame
  kMisalignedRead = 259,    // read of type 2 or 3 with an odd register count, or of type 4
  kBadRegisterCount = 260,  // register count 0 or above 255, or address outside 0..65535
  kBadOperationList = 261   // negative operation count, or operations missing
};

struct FeedbackOp {
  int32_t direction = 0;
  int32_t address = 0;
  uint32_t register_count = 0;
  uint32_t data_type = 0;
  alignas(8) uint8_t values[kValueAreaSize] = {};
  uint16_t* u16 = nullptr;
  int32_t* i32 = nullptr;
  float* f32 = nullptr;

  // Points the three views at the operation's own value area.
  void BindViews();
};

// Runs one transaction; 0 on success, else the library's (or our own) code. On failure the
// operations' values are left as they were.
int32_t FeedbackTransaction(int32_t handle, int32_t count, FeedbackOp* ops);

// Packs the request frame (exposed for tests); returns 0 and the frame length, or a code.
int32_t PackFeedbackFrame(int32_t count, const FeedbackOp* ops, uint8_t* frame,
                          size_t* frame_length);
// Unpacks a response frame into the read operations (exposed for tests).
int32_t UnpackFeedbackFrame(int32_t count, FeedbackOp* ops, const uint8_t* frame);

}  // namespace provar
