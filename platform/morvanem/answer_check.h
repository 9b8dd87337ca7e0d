// Validation of the device's answers. Pure functions over bytes, so that every rule can be
// tested and fuzzed without a device: nothing of an answer reaches a caller before it passed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvanem {

// What a regular answer to one request must look like.
struct AnswerShape {
  uint16_t transaction_id = 0;
  uint8_t function = 0;
  // PDU length (function byte included) of a regular answer: exact, or the least when
  // exact_length is false (answers whose own counts decide the rest).
  size_t pdu_length = 1;
  bool exact_length = true;
};

// Checks an answer ADU against its shape: header complete, transaction id echoed, protocol 0,
// MBAP length equal to the bytes that follow it, function code, and the PDU length. An exception
// answer yields the device's error code when it carries one, else BRX_DEVICE_EXCEPTION_BASE plus
// the exception code. Returns 0 for a regular answer that passed every check.
int32_t CheckAnswer(const AnswerShape& shape, const uint8_t* answer, size_t length);

// Derives the shape of the answer to a feedback (function 76) request ADU from its blocks.
// Returns 0, or BRX_BAD_REQUEST when the blocks do not add up to the frame, the frame is not a
// feedback frame, or the answer could not fit answer_capacity bytes.
int32_t FeedbackAnswerShape(const uint8_t* request, size_t length, size_t answer_capacity,
                            AnswerShape* shape);

// Full check of a feedback answer against its request (both whole ADUs).
int32_t CheckFeedbackAnswer(const uint8_t* request, size_t request_length, const uint8_t* answer,
                            size_t answer_length, size_t answer_capacity);

// Function 3: the byte count must be 2 x quantity and match the PDU.
int32_t CheckReadRegistersAnswer(uint16_t transaction_id, uint16_t quantity, const uint8_t* answer,
                                 size_t length);

// Stream start (actual rate follows) and stop (function code only).
int32_t CheckStreamStartAnswer(uint16_t transaction_id, const uint8_t* answer, size_t length);
int32_t CheckStreamStopAnswer(uint16_t transaction_id, const uint8_t* answer, size_t length);

// Stream read: at most max_scans scans of num_addresses floats each, exactly as many bytes as
// the scan count says. On success gives the device backlog and the number of scans delivered.
int32_t CheckStreamReadAnswer(uint16_t transaction_id, uint16_t max_scans, uint8_t num_addresses,
                              const uint8_t* answer, size_t length, uint16_t* device_backlog,
                              uint16_t* scans);

}  // namespace morvanem
