// Typed register operations over the feedback transaction.
#pragma once

#include <cstdint>

#include "src/device/feedback.h"

namespace provar {

// ConfigureAnalogInput's range code is not 0 to 3 (nothing is sent).
inline constexpr int32_t kBadRangeCode = 262;

FeedbackOp* MakeWriteOp(FeedbackOp* op, int32_t address, uint32_t register_count,
                        uint32_t data_type, double value);
FeedbackOp* MakeRawWriteOp(FeedbackOp* op, int32_t address, uint32_t register_count,
                           const uint8_t* bytes);
// A read operation with its views bound (a convenience for tests that build lists).
FeedbackOp* MakeReadOp(FeedbackOp* op, int32_t address, uint32_t register_count,
                       uint32_t data_type);

int32_t WriteU16(int32_t handle, int32_t address, uint16_t value);
int32_t WriteU32(int32_t handle, int32_t address, uint32_t value);
int32_t WriteFloat(int32_t handle, int32_t address, float value);
int32_t WriteRegister2005(int32_t handle, uint16_t value);
// On failure the out value is cleared to 0.
int32_t ReadFloat(int32_t handle, int32_t address, float* value);
int32_t ReadAddressU32(int32_t handle, int32_t address, uint32_t* value);
int32_t ConfigureAnalogInput(int32_t handle, int32_t channel, int32_t range_code, uint16_t value_a,
                             uint16_t value_b, int32_t value_c);

}  // namespace provar
