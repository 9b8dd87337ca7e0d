/*
 * Builds feedback operations that write or read device registers and sends them through
 * FeedbackTransaction. Doubles are narrowed by data type into a value area that is zeroed first.
 * Integers are truncated through a saturating 64-bit step and floats are clamped to infinity, so
 * no conversion is out of range. The single-value writers each send a transaction of one
 * operation, while ConfigureAnalogInput sends four writes in one transaction.
 */
#include "src/device/register_ops.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/morvanem/brx.h"

namespace provar {
namespace {

constexpr int32_t kRegister2005 = 2005;
// Value written for each range code, indexed by the code after ConfigureAnalogInput has limited it
// to 0 to 3.
constexpr double kRangeByCode[] = {9.9, 0.9, 0.09, 0.009};

// Truncates toward zero without the undefined behaviour of an out-of-range conversion; values
// beyond 64 bits saturate, NaN gives 0. Narrower stores then keep the low bits.
int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  // The bounds lie just inside the int64 range, so the cast below is defined for every value that
  // reaches it; for example, 1e19 gives the maximum.
  if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

float ToFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // A double beyond the largest float becomes an infinity of the same sign instead of going
  // through an undefined conversion.
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// Sets up an operation with a cleared value area and its views bound.
FeedbackOp* InitOp(FeedbackOp* op, int32_t direction, int32_t address, uint32_t register_count,
                   uint32_t data_type) {
  op->direction = direction;
  op->address = address;
  op->register_count = register_count;
  op->data_type = data_type;
  // Because the area is cleared first, bytes past the stored value are sent as zero, and so is the
  // whole area for an unknown data type.
  std::memset(op->values, 0, sizeof op->values);
  op->BindViews();
  return op;
}

template <typename T>
void Store(FeedbackOp* op, T value) {
  // Copies the value's bytes in host order to the start of the value area: two bytes for a u16,
  // four for a float.
  std::memcpy(op->values, &value, sizeof value);
}

int32_t RunOne(int32_t handle, int32_t address, uint32_t register_count, uint32_t data_type,
               double value) {
  FeedbackOp op;
  MakeWriteOp(&op, address, register_count, data_type, value);
  return FeedbackTransaction(handle, 1, &op);
}

}  // namespace

FeedbackOp* MakeWriteOp(FeedbackOp* op, int32_t address, uint32_t register_count,
                        uint32_t data_type, double value) {
  InitOp(op, kOpWrite, address, register_count, data_type);
  // Integer types keep the low bits of the truncated value: 70000.7 as kTypeU16 truncates to 70000
  // and is stored as 70000 - 65536 = 4464, while -1 becomes 65535.
  switch (data_type) {
    case kTypeRaw:
      Store(op, static_cast<uint8_t>(TruncateToInt64(value)));
      break;
    case kTypeU16:
      Store(op, static_cast<uint16_t>(TruncateToInt64(value)));
      break;
    case kTypeI32:
      Store(op, static_cast<uint32_t>(TruncateToInt64(value)));
      break;
    case kTypeF32:
      Store(op, ToFloat(value));
      break;
    default:
      break;
  }
  return op;
}

FeedbackOp* MakeRawWriteOp(FeedbackOp* op, int32_t address, uint32_t register_count,
                           const uint8_t* bytes) {
  InitOp(op, kOpWrite, address, register_count, kTypeRaw);
  // The packer refuses counts above 255; the copy never leaves the value area.
  size_t length = static_cast<size_t>(register_count) * 2;
  // Each register takes two bytes, so a count of 10 copies 20 bytes; a null `bytes` leaves the
  // area zeroed.
  if (length > kValueAreaSize) length = kValueAreaSize;
  if (bytes != nullptr) std::memcpy(op->values, bytes, length);
  return op;
}

FeedbackOp* MakeReadOp(FeedbackOp* op, int32_t address, uint32_t register_count,
                       uint32_t data_type) {
  return InitOp(op, kOpRead, address, register_count, data_type);
}

int32_t WriteU16(int32_t handle, int32_t address, uint16_t value) {
  return RunOne(handle, address, 1, kTypeU16, value);
}

int32_t WriteU32(int32_t handle, int32_t address, uint32_t value) {
  // Every uint32_t is exact as a double, so the value arrives unchanged in its two registers.
  return RunOne(handle, address, 2, kTypeI32, value);
}

int32_t WriteFloat(int32_t handle, int32_t address, float value) {
  return RunOne(handle, address, 2, kTypeF32, value);
}

int32_t WriteRegister2005(int32_t handle, uint16_t value) {
  return WriteU16(handle, kRegister2005, value);
}

int32_t ReadFloat(int32_t handle, int32_t address, float* value) {
  FeedbackOp op;
  MakeReadOp(&op, address, 2, kTypeF32);
  const int32_t code = FeedbackTransaction(handle, 1, &op);
  // A failed read must not hand on a value that looks like a reading.
  if (code != 0) {
    *value = 0.0f;
    return code;
  }
  std::memcpy(value, op.values, sizeof *value);
  return 0;
}

int32_t ReadAddressU32(int32_t handle, int32_t address, uint32_t* value) {
  double read = 0.0;
  const int32_t code = BRX_eReadAddress(handle, address, 1, &read);
  *value = static_cast<uint32_t>(TruncateToInt64(read));
  return code;
}

int32_t ConfigureAnalogInput(int32_t handle, int32_t channel, int32_t range_code, uint16_t value_a,
                             uint16_t value_b, int32_t value_c) {
  // Both checks run before any operation is built, so a bad argument sends nothing.
  if (range_code < 0 || range_code > 3) return kBadRangeCode;
  if (channel < 0 || channel > 10000) return kBadRegisterCount;  // keeps the sums below in range
  FeedbackOp ops[4];
  // Float settings take two registers per channel and u16 settings take one, hence the 2 * channel
  // steps. Channel 3 writes 40006, 41503, 42006 and 41003 in that order.
  MakeWriteOp(&ops[0], 40000 + 2 * channel, 2, kTypeF32, kRangeByCode[range_code]);
  MakeWriteOp(&ops[1], 41500 + channel, 1, kTypeU16, value_a);
  MakeWriteOp(&ops[2], 42000 + 2 * channel, 2, kTypeF32, value_c);
  MakeWriteOp(&ops[3], 41000 + channel, 1, kTypeU16, value_b);
  return FeedbackTransaction(handle, 4, ops);
}

}  // namespace provar
