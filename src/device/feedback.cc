#include "src/device/feedback.h"

#include <cstring>

#include "platform/morvanem/brx.h"

namespace provar {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kBlockHeaderSize = 4;
constexpr uint8_t kFeedbackFunction = 0x4C;

// Values are taken from and put into the value area itself, which every bound view refers to;
// a view copied along with its operation would point into another operation's area.
uint16_t AreaU16(const FeedbackOp& op, size_t index) {
  uint16_t v;
  std::memcpy(&v, op.values + 2 * index, sizeof v);
  return v;
}

uint32_t AreaU32(const FeedbackOp& op, size_t index) {
  uint32_t v;
  std::memcpy(&v, op.values + 4 * index, sizeof v);
  return v;
}

uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] * 256 + p[1]); }

uint32_t GetBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

bool IsWrite(const FeedbackOp& op) { return op.direction == kOpWrite; }

// Checks one operation; 0 when it can go into a frame.
int32_t CheckOp(const FeedbackOp& op) {
  if (op.data_type > kTypeNone) return kBadDataType;
  if (op.register_count < 1 || op.register_count > 255 || op.address < 0 || op.address > 65535) {
    return kBadRegisterCount;
  }
  // Such reads would shift the data of every later read in the list.
  if (!IsWrite(op) &&
      (op.data_type == kTypeNone ||
       ((op.data_type == kTypeI32 || op.data_type == kTypeF32) && op.register_count % 2 != 0))) {
    return kMisalignedRead;
  }
  return 0;
}

// Checks the whole list and the sizes of request and response against the frame.
int32_t CheckList(int32_t count, const FeedbackOp* ops) {
  if (count < 0 || (count > 0 && ops == nullptr)) return kBadOperationList;
  size_t request = kHeaderSize;
  size_t response = kHeaderSize;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t code = CheckOp(ops[i]);
    if (code != 0) return code;
    const size_t data = ops[i].register_count * 2;
    request += kBlockHeaderSize + (IsWrite(ops[i]) ? data : 0);
    if (!IsWrite(ops[i])) response += data;
    if (request > kFrameSize || response > kFrameSize) return kFrameOverflow;
  }
  return 0;
}

}  // namespace

void FeedbackOp::BindViews() {
  u16 = reinterpret_cast<uint16_t*>(values);
  i32 = reinterpret_cast<int32_t*>(values);
  f32 = reinterpret_cast<float*>(values);
}

int32_t PackFeedbackFrame(int32_t count, const FeedbackOp* ops, uint8_t* frame,
                          size_t* frame_length) {
  const int32_t code = CheckList(count, ops);
  if (code != 0) return code;
  std::memset(frame, 0, kFrameSize);
  frame[7] = kFeedbackFunction;
  size_t pos = kHeaderSize;
  for (int32_t i = 0; i < count; ++i) {
    const FeedbackOp& op = ops[i];
    frame[pos] = IsWrite(op) ? 1 : 0;
    PutBE16(frame + pos + 1, static_cast<uint16_t>(op.address));
    frame[pos + 3] = static_cast<uint8_t>(op.register_count);
    pos += kBlockHeaderSize;
    if (!IsWrite(op)) continue;
    const size_t data = op.register_count * 2;
    switch (op.data_type) {
      case kTypeRaw:
        std::memcpy(frame + pos, op.values, data);
        break;
      case kTypeU16:
        for (size_t r = 0; r < op.register_count; ++r) PutBE16(frame + pos + 2 * r, AreaU16(op, r));
        break;
      case kTypeI32:
      case kTypeF32:
        // A float's bit pattern is its 32-bit word; an odd last register stays zero.
        for (size_t w = 0; w < op.register_count / 2; ++w) {
          PutBE32(frame + pos + 4 * w, AreaU32(op, w));
        }
        break;
      default:
        break;  // no values: zero bytes
    }
    pos += data;
  }
  PutBE16(frame + 4, static_cast<uint16_t>(pos - 6));
  *frame_length = pos;
  return 0;
}

int32_t UnpackFeedbackFrame(int32_t count, FeedbackOp* ops, const uint8_t* frame) {
  // Refuse before touching any operation, so a bad list leaves all of them as they were.
  const int32_t code = CheckList(count, ops);
  if (code != 0) return code;
  size_t pos = kHeaderSize;
  for (int32_t i = 0; i < count; ++i) {
    FeedbackOp& op = ops[i];
    if (IsWrite(op)) continue;
    const uint8_t* data = frame + pos;
    switch (op.data_type) {
      case kTypeRaw:
        std::memcpy(op.values, data, op.register_count * 2);
        break;
      case kTypeU16:
        for (size_t r = 0; r < op.register_count; ++r) {
          const uint16_t v = GetBE16(data + 2 * r);
          std::memcpy(op.values + 2 * r, &v, sizeof v);
        }
        break;
      default:  // 32-bit integers and floats, as bit patterns
        for (size_t w = 0; w < op.register_count / 2; ++w) {
          const uint32_t v = GetBE32(data + 4 * w);
          std::memcpy(op.values + 4 * w, &v, sizeof v);
        }
        break;
    }
    pos += op.register_count * 2;
  }
  return 0;
}

int32_t FeedbackTransaction(int32_t handle, int32_t count, FeedbackOp* ops) {
  uint8_t frame[kFrameSize];
  size_t length = 0;
  int32_t code = PackFeedbackFrame(count, ops, frame, &length);
  if (code != 0) return code;
  int32_t error_address = 0;
  code = BRX_MBFBComm(handle, 0, frame, &error_address);
  if (code != 0) return code;
  return UnpackFeedbackFrame(count, ops, frame);
}

}  // namespace provar
