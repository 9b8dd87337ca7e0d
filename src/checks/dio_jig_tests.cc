// Digital I/O and jig tests: jig identification, the jig's DIO wiring check, the jig-less short
// test and the two quick-plan tests.
#include <cmath>
#include <cstdint>

#include "platform/os/clock.h"
#include "src/checks/big_endian.h"
#include "src/checks/test_functions.h"
#include "src/device/feedback.h"
#include "src/device/register_ops.h"

namespace provar {
namespace {

// Group g has its state, direction and mask registers at these bases plus g; a raw read of four
// state registers from 2500 gives two bytes each, and the code takes byte 2g+1 as group g's lines.
constexpr int32_t kRegGroupState = 2500;
constexpr int32_t kRegGroupDirection = 2600;
constexpr int32_t kRegGroupMask = 2700;
constexpr int32_t kRegLineState = 2000;
constexpr int32_t kRegJigSetup = 5100;
constexpr int32_t kRegJigRecord = 5160;
// The type the jig record must carry; it is checked only after the record's code matches the wired
// code.
constexpr uint32_t kExpectedJigType = 6;
constexpr int kLineCount = 23;
// Bits 0 to 22 all set, one bit per line.
constexpr uint32_t kAllLinesHigh = 0x7FFFFF;

// Read setup for the jig's memory, eleven registers high byte first.
constexpr uint8_t kJigSetup[22] = {0x00, 0x07, 0x00, 0x06, 0xFF, 0xFF, 0x00, 0x00,
                                   0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x01, 0x00, 0x20, 0x00, 0x00};

// ---- DIO Jig Test ----------------------------------------------------------------------

struct JigStep {
  uint16_t state[3];      // 2501, 2502, 2503
  uint16_t direction[3];  // 2601, 2602, 2603
  // Compared with the low bytes of 2501, 2502 and 2503, packed as bits 0-7, 8-15 and 16-23;
  // register 2500 plays no part.
  uint32_t expected;
  const char* message;
};

// Run in order, each in its own transaction; the first step whose read-back differs ends the test.
constexpr JigStep kJigSteps[] = {
    {{0, 0, 0}, {0, 0, 0}, 0x070F7F, "All input: 0x%08X"},
    {{0, 0, 0}, {0x15, 5, 7}, 0x40, "E/C/M 0,2,4 output low: 0x%08X"},
    {{0x15, 5, 0}, {0x15, 5, 1}, 0xF7F, "E/C/M 0,2,4 output high: 0x%08X"},
    {{0, 0, 0}, {0x2A, 0x0A, 7}, 0x40, "E/C/M 1,3,5 output low: 0x%08X"},
    {{0x2A, 0x0A, 0}, {0x2A, 0x0A, 2}, 0xF7F, "E/C/M 1,3,5 output high: 0x%08X"},
    {{0, 0, 0}, {0, 0, 7}, 0xF7F, "MIO 2, output low: 0x%08X"},
    {{0, 0, 0}, {0, 0, 4}, 0xF7F, "MIO 2, output high: 0x%08X"},
    {{0, 0, 0}, {0, 0, 0}, 0x070F7F, "All input: 0x%08X"},
};

// ---- DIO Short Test --------------------------------------------------------------------

// Reads the four group states; line n is bit n of *lines.
int32_t ReadAllLines(int32_t handle, uint32_t* lines) {
  FeedbackOp op;
  MakeReadOp(&op, kRegGroupState, 4, kTypeRaw);
  int32_t code = FeedbackTransaction(handle, 1, &op);
  // Group 0 fills bits 0-7, group 1 bits 8-15, group 2 bits 16-19 and group 3 from bit 20, so
  // 0xFF, 0xFF, 0x0F, 0x07 gives 0x7FFFFF. The parts are added, so a group 2 byte above 0x0F runs
  // into group 3's bits.
  if (code == 0) {
    const uint8_t* b = op.values;
    *lines = (static_cast<uint32_t>(b[7]) << 20) + (static_cast<uint32_t>(b[5]) << 16) +
             (static_cast<uint32_t>(b[3]) << 8) + b[1];
  }
  return code;
}

// ---- Analog Test -----------------------------------------------------------------------

struct AnalogRow {
  // A row writes level to output_register, configures input at range_code and reads its volts from
  // register 2 x input; it fails when the reading is off by more than tolerance volts.
  int32_t output_register;
  int32_t input;
  float level;
  int32_t range_code;
  float tolerance;
};

// Each output is read back at four levels a decade apart, with range codes 0 to 3 going with them.
constexpr AnalogRow kAnalogRows[] = {
    {1000, 0, 4.0f, 0, 0.01f},    {1000, 0, 0.4f, 1, 0.001f},   {1000, 0, 0.04f, 2, 0.001f},
    {1000, 0, 0.004f, 3, 0.001f}, {1002, 1, 4.0f, 0, 0.01f},    {1002, 1, 0.4f, 1, 0.001f},
    {1002, 1, 0.04f, 2, 0.001f},  {1002, 1, 0.004f, 3, 0.001f},
};

// ---- Test DIO Operation ----------------------------------------------------------------

constexpr uint16_t kGroupBits[4] = {0xFF, 0xFF, 0x0F, 0x07};
// Each repeat runs the two-pass check once on each of the four groups.
constexpr int kGroupCheckRepeats = 23;
// Steps 0-9 use b = 0 and steps 10-19 use b = 0xFF; n % 10 picks the line, and m = 0 picks none.
constexpr int kGroupCheckSteps = 20;

// The first read that differed: its group, pass and step, and both values.
struct GroupMismatch {
  bool found = false;
  int group = 0;
  int pass = 0;
  int step = 0;
  uint16_t read = 0;
  uint16_t expected = 0;
};

class GroupCheck {
 public:
  // Group 2, for instance, works on state 2502, direction 2602 and mask 2702.
  GroupCheck(int32_t handle, int group)
      : handle_(handle),
        group_(group),
        state_(kRegGroupState + group),
        direction_(kRegGroupDirection + group),
        mask_(kRegGroupMask + group) {}

  // Returns a device code, or 0 with *mismatch filled when a line read back wrong.
  int32_t Run(GroupMismatch* mismatch) {
    // Pass 1 writes the state through the mask while every line is set as an output; pass 2 writes
    // the direction through the mask.
    for (int pass = 1; pass <= 2; ++pass) {
      for (int n = 0; n < kGroupCheckSteps; ++n) {
        uint16_t b = 0;
        int32_t code = pass == 1 ? FirstPassSetup(n, &b) : SecondPassSetup(n, &b);
        if (code != 0) return code;
        int m = n % 10;
        // n = 13 gives m = 3, bit 0x04 and keep 0xFB; n = 0 or 10 gives no bit, so keep is 0xFF.
        uint16_t bit = m == 0 ? 0 : static_cast<uint16_t>(1u << (m - 1));
        uint16_t keep = static_cast<uint16_t>(~bit & 0xFF);
        code = pass == 1 ? WritePair(mask_, keep, state_, static_cast<uint16_t>(~b & 0xFF))
                         : WritePair(mask_, keep, direction_, b);
        if (code != 0) return code;
        // Only pass 2's direction change waits before the read-back.
        if (pass == 2) clock::SleepMs(2);
        uint16_t state = 0;
        code = ReadDirectionAndState(&state);
        if (code != 0) return code;
        // Within kGroupBits, only the selected line is expected to differ from the rest: with b =
        // 0 it alone reads high, and with b = 0xFF it alone reads low. For group 2 at n = 13,
        // ~0x04 & 0x0F = 0x0B.
        uint16_t expected = static_cast<uint16_t>((b != 0 ? ~bit : bit) & kGroupBits[group_]);
        if (state != expected) {
          *mismatch = {true, group_, pass, n, state, expected};
          return 0;
        }
      }
    }
    return 0;
  }

 private:
  int32_t FirstPassSetup(int n, uint16_t* b) {
    // The state is cleared first, then b is written to all lines with the direction at 0xFF.
    int32_t code = Set(0, 0xFF, 0);
    if (code != 0) return code;
    *b = n < 10 ? 0 : 0xFF;
    return Set(0, 0xFF, *b);
  }

  int32_t SecondPassSetup(int n, uint16_t* b) {
    *b = n < 10 ? 0 : 0xFF;
    // Steps 0-9 start from direction 0xFF and state 0; steps 10-19 start from direction 0 and
    // state 0.
    return n < 10 ? Set(0, 0xFF, 0) : Set(0, 0, 0);
  }

  // One transaction of three writes: mask, direction, state.
  int32_t Set(uint16_t mask, uint16_t direction, uint16_t state) {
    // Written in one transaction in the order mask, direction, state.
    FeedbackOp ops[3];
    MakeWriteOp(&ops[0], mask_, 1, kTypeU16, mask);
    MakeWriteOp(&ops[1], direction_, 1, kTypeU16, direction);
    MakeWriteOp(&ops[2], state_, 1, kTypeU16, state);
    return FeedbackTransaction(handle_, 3, ops);
  }

  int32_t WritePair(int32_t first, uint16_t first_value, int32_t second, uint16_t second_value) {
    FeedbackOp ops[2];
    MakeWriteOp(&ops[0], first, 1, kTypeU16, first_value);
    MakeWriteOp(&ops[1], second, 1, kTypeU16, second_value);
    return FeedbackTransaction(handle_, 2, ops);
  }

  int32_t ReadDirectionAndState(uint16_t* state) {
    FeedbackOp ops[2];
    MakeReadOp(&ops[0], direction_, 1, kTypeU16);
    MakeReadOp(&ops[1], state_, 1, kTypeU16);
    int32_t code = FeedbackTransaction(handle_, 2, ops);
    // The direction read travels in the same transaction, but only the state is handed back.
    if (code == 0) *state = ops[1].u16[0];
    return code;
  }

  int32_t handle_;
  int group_;
  int32_t state_;
  int32_t direction_;
  int32_t mask_;
};

}  // namespace

// One transaction writes the read setup to 5100, reads the 32-byte jig record from 5160 and reads
// group 0's state. The record then fills the context before the code and type are judged.
int32_t ReadTestJigInfoTest(TestContext* ctx) {
  ctx->jig_code = 0;
  ctx->jig_type = 0;
  ctx->EL = kStatusPassed;

  FeedbackOp ops[3];
  MakeRawWriteOp(&ops[0], kRegJigSetup, 11, kJigSetup);
  MakeReadOp(&ops[1], kRegJigRecord, 16, kTypeRaw);
  MakeReadOp(&ops[2], kRegGroupState, 1, kTypeU16);
  int32_t code = FeedbackTransaction(ctx->main_handle, 3, ops);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }

  const uint8_t* record = ops[1].values;
  // Byte 1 is the code and bytes 2-3 the type, high byte first; the floats follow at offsets 4, 8,
  // 12, 20, 24 and 28.
  ctx->jig_code = record[1];
  ctx->jig_type = (record[2] << 8) | record[3];
  ctx->jig_vm_plus_scale = BigEndianFloat(record + 4);
  ctx->jig_vm_minus_scale = BigEndianFloat(record + 8);
  ctx->ref_resistance_200ua = BigEndianFloat(record + 12);
  ctx->ref_resistance_10ua = BigEndianFloat(record + 20);
  ctx->jig_current_scale = BigEndianFloat(record + 24);
  ctx->bias_shunt_resistance = BigEndianFloat(record + 28);

  // The low five bits of group 0's state; a read of 0x00E3 gives 3.
  uint32_t wired_code = ops[2].u16[0] & 0x1F;
  if (static_cast<uint32_t>(ctx->jig_code) != wired_code) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Code mismatch: ");
  } else if (static_cast<uint32_t>(ctx->jig_type) != kExpectedJigType) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Wrong Jig Type: ");
  } else {
    SetMsg(ctx, "Jig found: ");
  }
  // Every outcome ends with (type,code,wired), for example "Jig found: (6,3,3)".
  AppendMsg(ctx, "(%u,", static_cast<uint32_t>(ctx->jig_type));
  AppendMsg(ctx, "%u,", static_cast<uint32_t>(ctx->jig_code));
  AppendMsg(ctx, "%u)", wired_code);
  return 0;
}

int32_t DioJigTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  for (const JigStep& step : kJigSteps) {
    FeedbackOp ops[7];
    for (int g = 0; g < 3; ++g) {
      // Within the one transaction, the states of groups 1-3 go before their directions, and the
      // read comes last.
      MakeWriteOp(&ops[g], kRegGroupState + 1 + g, 1, kTypeU16, step.state[g]);
      MakeWriteOp(&ops[3 + g], kRegGroupDirection + 1 + g, 1, kTypeU16, step.direction[g]);
    }
    MakeReadOp(&ops[6], kRegGroupState, 4, kTypeRaw);
    int32_t code = FeedbackTransaction(ctx->main_handle, 7, ops);
    if (code != 0) {
      SetCommError(ctx, code);
      return 1;
    }
    const uint8_t* b = ops[6].values;
    uint32_t value =
        (static_cast<uint32_t>(b[7]) << 16) | (static_cast<uint32_t>(b[5]) << 8) | b[3];
    if (value != step.expected) {
      ctx->EL = kStatusFatal;
      // A mismatch is Fatal, with the read value in the step's own message, and returns 0 as a
      // result rather than as a device failure.
      SetMsg(ctx, step.message, value);
      return 0;
    }
  }
  SetMsg(ctx, "8 tests passed");
  return 0;
}

int32_t DioShortTest(TestContext* ctx) {
  // Eight zero bytes make four zero registers: every group's direction from 2600 to 2603.
  static const uint8_t kAllInputs[8] = {};
  ctx->EL = kStatusPassed;

  FeedbackOp inputs;
  MakeRawWriteOp(&inputs, kRegGroupDirection, 4, kAllInputs);
  uint32_t lines = 0;
  int32_t code = FeedbackTransaction(ctx->main_handle, 1, &inputs);
  if (code == 0) code = ReadAllLines(ctx->main_handle, &lines);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  // A failed all-high read is Fatal, but the per-line checks still run.
  if (lines != kAllLinesHigh) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "All high: ");
    AppendMsg(ctx, "0x%06X expected 0x7FFFFF", lines);
  }

  for (int n = 0; n < kLineCount; ++n) {
    FeedbackOp ops[2];
    // Each line starts again from all directions zero; then 0 is written to that line's register
    // at 2000 + n.
    MakeRawWriteOp(&ops[0], kRegGroupDirection, 4, kAllInputs);
    MakeWriteOp(&ops[1], kRegLineState + n, 1, kTypeU16, 0);
    code = FeedbackTransaction(ctx->main_handle, 2, ops);
    if (code == 0) code = ReadAllLines(ctx->main_handle, &lines);
    if (code != 0) {
      SetCommError(ctx, code);
      return 1;
    }
    uint32_t expected = kAllLinesHigh & ~(1u << n);
    if (lines == expected) continue;

    // Lines that should be high but read low; name the highest of them.
    uint32_t pulled_low = expected & ~lines;
    int shifts = 0;
    while (pulled_low != 0 && shifts < kLineCount) {
      pulled_low >>= 1;
      ++shifts;
    }
    SetMsg(ctx, "Possible short DIO#: ");
    AppendMsg(ctx, "%u, ", static_cast<uint32_t>(n));
    if (shifts > 0) {
      AppendMsg(ctx, "%u", static_cast<uint32_t>(shifts - 1));
    } else {
      // The driven line itself stayed high and no other line went low.
      AppendMsg(ctx, "none (stays high)");
    }
    // A line failure sets Error and returns, replacing the Fatal status and message of a failed
    // all-high read.
    ctx->EL = kStatusError;
    return 0;
  }
  // A failed all-high read keeps its own message: a Fatal row must not read "All tests passed".
  if (ctx->EL == kStatusPassed) SetMsg(ctx, "All tests passed");
  return 0;
}

int32_t TestDioOperationTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  if (ctx->station_mode & kModeJig) {
    SetMsg(ctx, "with Jig test not implemented");
    return 0;
  }
  GroupMismatch first;
  // All 23 repeats run even after a mismatch; only the first mismatch found is kept for the
  // message.
  for (int repeat = 0; repeat < kGroupCheckRepeats; ++repeat) {
    for (int group = 0; group < 4; ++group) {
      GroupMismatch mismatch;
      int32_t code = GroupCheck(ctx->main_handle, group).Run(&mismatch);
      if (code != 0) {
        // Reported, and the repetitions go on.
        SetCommError(ctx, code);
      } else if (mismatch.found && !first.found) {
        first = mismatch;
      }
    }
  }
  // Once EL has left Passed, which here only SetCommError can cause, a mismatch is not reported.
  if (ctx->EL != kStatusPassed) return 0;
  if (first.found) {
    ctx->EL = kStatusError;
    SetMsg(ctx, "DIO group %i mismatch, pass %i step %i: ", first.group, first.pass, first.step);
    AppendMsg(ctx, "0x%02X expected 0x%02X", first.read, first.expected);
    return 0;
  }
  SetMsg(ctx, "All tests passed");
  return 0;
}

int32_t AnalogTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  // Runs only in jig mode; without it the row passes with a note.
  if ((ctx->station_mode & kModeJig) == 0) {
    SetMsg(ctx, "w/o Jig test not implemented");
    return 0;
  }
  int row_number = 0;
  for (const AnalogRow& row : kAnalogRows) {
    ++row_number;
    WriteFloat(ctx->main_handle, row.output_register, row.level);
    int32_t code = ConfigureAnalogInput(ctx->main_handle, row.input, row.range_code, 8, 199, 4);
    float reading = 0.0f;
    if (code == 0) code = ReadFloat(ctx->main_handle, 2 * row.input, &reading);
    if (code != 0) {
      SetCommError(ctx, code);
      return 1;
    }
    // The negated test also fails a NaN reading; at 4 V with a tolerance of 0.01, a reading of
    // 3.985 V is off by 0.015 and fails.
    if (!(std::fabs(reading - row.level) <= row.tolerance)) {
      // The row keeps the runner's preset text while everything is in tolerance; a failing
      // row is named.
      if (ctx->EL == kStatusPassed) SetMsg(ctx, "Out of tolerance:");
      // Every row runs, and each failing row adds its own clause after the first failure sets the
      // heading.
      ctx->EL = kStatusFatal;
      AppendMsg(ctx, " row %i AIN%i %.04fV read %.04fV;", row_number, row.input, row.level,
                reading);
    }
  }
  return 0;
}

}  // namespace provar
