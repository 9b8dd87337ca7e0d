/*
 * Validates Modbus TCP answer frames byte by byte before any caller sees their contents.
 * CheckAnswer applies the shared header, exception and length rules against an AnswerShape. Each
 * per-function checker builds a shape, calls CheckAnswer, and then tests the counts the answer
 * itself carries. For feedback frames the shape is first derived by walking the request's blocks,
 * so the answer is checked against what the request asked to read. Every function returns
 * BRX_NOERROR or one error code and only reads the answer bytes.
 */
#include "platform/morvanem/answer_check.h"

#include "platform/morvanem/brx.h"
#include "platform/morvanem/wire.h"

namespace morvanem {

int32_t CheckAnswer(const AnswerShape& shape, const uint8_t* answer, size_t length) {
  // The MBAP header ends at kPduOffset, so at least one PDU byte, the function code, must follow
  // it.
  if (answer == nullptr || length < kPduOffset + 1) return BRX_ANSWER_TOO_SHORT;
  if (Get16(answer) != shape.transaction_id) return BRX_WRONG_TRANSACTION;
  if (Get16(answer + 2) != 0) return BRX_WRONG_PROTOCOL;
  // The MBAP length field at offset 4 counts every byte after the first six, that is the unit id
  // plus the PDU; for example, a 12-byte answer must carry 6.
  if (Get16(answer + 4) != length - 6) return BRX_BAD_ANSWER_LENGTH;
  const uint8_t* pdu = answer + kPduOffset;
  const size_t pdu_length = length - kPduOffset;
  // An exception answer carries the request's function with kExceptionFlag set. A 2-byte PDU
  // [flag|function, 2] yields BRX_DEVICE_EXCEPTION_BASE + 2, i.e. 6002.
  if (pdu[0] == (shape.function | kExceptionFlag)) {
    if (pdu_length == 2) return BRX_DEVICE_EXCEPTION_BASE + pdu[1];
    if (pdu_length == 4) {
      const uint16_t device_code = Get16(pdu + 2);
      // A device code of 0 must not turn a failure into success.
      return device_code != 0 ? device_code : BRX_DEVICE_EXCEPTION_BASE + pdu[1];
    }
    return BRX_MALFORMED_ANSWER;
  }
  if (pdu[0] != shape.function) return BRX_WRONG_FUNCTION;
  // This is reached only after the function matched without the exception flag, so an exception
  // answer is never held to the regular length.
  if (pdu_length < shape.pdu_length) return BRX_ANSWER_TOO_SHORT;
  if (shape.exact_length && pdu_length > shape.pdu_length) return BRX_ANSWER_TOO_LONG;
  return BRX_NOERROR;
}

int32_t FeedbackAnswerShape(const uint8_t* request, size_t length, size_t answer_capacity,
                            AnswerShape* shape) {
  if (request == nullptr || length < kPduOffset + 1 || length > kMaxAduSize) {
    return BRX_BAD_REQUEST;
  }
  if (Get16(request + 4) != length - 6 || request[kPduOffset] != kFunctionFeedback) {
    return BRX_BAD_REQUEST;
  }
  size_t pos = kPduOffset + 1;
  size_t read_bytes = 0;
  // Each block has 4 header bytes: the first is 1 for a write and 0 for a read, and the fourth
  // counts 16-bit registers. Only write blocks carry their data inside the request.
  while (pos < length) {
    if (length - pos < 4) return BRX_BAD_REQUEST;
    const bool write = request[pos] == 1;
    if (request[pos] > 1) return BRX_BAD_REQUEST;
    const size_t data_bytes = static_cast<size_t>(request[pos + 3]) * 2;
    pos += 4;
    if (write) {
      if (length - pos < data_bytes) return BRX_BAD_REQUEST;
      pos += data_bytes;
    } else {
      // Example: one read block counting 3 and one write block counting 2. The write's 4 data
      // bytes are skipped here, the read adds 6, so the answer PDU must be exactly 1 + 6 = 7
      // bytes.
      read_bytes += data_bytes;
    }
  }
  const size_t pdu_length = 1 + read_bytes;
  // Fails when the whole regular answer, header plus PDU, could not fit the caller's answer
  // buffer.
  if (kPduOffset + pdu_length > answer_capacity) return BRX_BAD_REQUEST;
  shape->transaction_id = Get16(request);
  shape->function = kFunctionFeedback;
  shape->pdu_length = pdu_length;
  shape->exact_length = true;
  return BRX_NOERROR;
}

int32_t CheckFeedbackAnswer(const uint8_t* request, size_t request_length, const uint8_t* answer,
                            size_t answer_length, size_t answer_capacity) {
  AnswerShape shape;
  const int32_t code = FeedbackAnswerShape(request, request_length, answer_capacity, &shape);
  if (code != BRX_NOERROR) return code;
  // Exception answers are short and always fit; a regular answer's exact length fits by the
  // shape's capacity check.
  return CheckAnswer(shape, answer, answer_length);
}

int32_t CheckReadRegistersAnswer(uint16_t transaction_id, uint16_t quantity, const uint8_t* answer,
                                 size_t length) {
  // The PDU is the function, one byte count and 2 bytes per register, so a quantity of 2 gives 6
  // bytes.
  AnswerShape shape{transaction_id, kFunctionReadRegisters, 2 + 2 * static_cast<size_t>(quantity),
                    true};
  const int32_t code = CheckAnswer(shape, answer, length);
  if (code != BRX_NOERROR) return code;
  // The byte count right after the function must agree with the quantity asked for, for example 4
  // for 2 registers.
  if (answer[kPduOffset + 1] != 2 * quantity) return BRX_MALFORMED_ANSWER;
  return BRX_NOERROR;
}

int32_t CheckStreamStartAnswer(uint16_t transaction_id, const uint8_t* answer, size_t length) {
  return CheckAnswer(AnswerShape{transaction_id, kFunctionStreamStart, 5, true}, answer, length);
}

int32_t CheckStreamStopAnswer(uint16_t transaction_id, const uint8_t* answer, size_t length) {
  return CheckAnswer(AnswerShape{transaction_id, kFunctionStreamStop, 1, true}, answer, length);
}

int32_t CheckStreamReadAnswer(uint16_t transaction_id, uint16_t max_scans, uint8_t num_addresses,
                              const uint8_t* answer, size_t length, uint16_t* device_backlog,
                              uint16_t* scans) {
  const int32_t code =
      CheckAnswer(AnswerShape{transaction_id, kFunctionStreamRead, 5, false}, answer, length);
  if (code != BRX_NOERROR) return code;
  const uint8_t* pdu = answer + kPduOffset;
  const size_t pdu_length = length - kPduOffset;
  // PDU byte 1 holds the device backlog and byte 3 the number of scans delivered. The shape's
  // least length of 5 guarantees both can be read.
  const uint16_t delivered = Get16(pdu + 3);
  if (delivered > max_scans) return BRX_MALFORMED_ANSWER;
  // Each scan carries 4 bytes per address, so 10 scans of 3 addresses need exactly 5 + 120 = 125
  // PDU bytes.
  const size_t expected = 5 + static_cast<size_t>(delivered) * num_addresses * 4;
  if (pdu_length < expected) return BRX_ANSWER_TOO_SHORT;
  if (pdu_length > expected) return BRX_ANSWER_TOO_LONG;
  *device_backlog = Get16(pdu + 1);
  *scans = delivered;
  return BRX_NOERROR;
}

}  // namespace morvanem
