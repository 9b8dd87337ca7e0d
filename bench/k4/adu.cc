// Request frames: Modbus TCP ADUs with function 76 (feedback), 3 (read holding registers) and
// the streaming functions 0x41-0x43. Every length is checked before a byte is used; a frame
// that is malformed anywhere is refused whole, before any of its blocks is performed.
#include <cmath>
#include <cstring>

#include "bench/k4/device.h"
#include "platform/os/clock.h"

namespace provar::k4 {
namespace {

constexpr uint8_t kFunctionReadHolding = 0x03;
constexpr uint8_t kFunctionFeedback = 0x4C;
constexpr uint8_t kFunctionStreamStart = 0x41;
constexpr uint8_t kFunctionStreamRead = 0x42;
constexpr uint8_t kFunctionStreamStop = 0x43;
constexpr size_t kHeaderSize = 7;        // MBAP: transaction, protocol, length, unit
constexpr size_t kMaxReadHolding = 125;  // registers per function 3 request
// A block's count is a single byte, so 255 bounds it and sizes the feedback handler's word buffer.
constexpr size_t kMaxBlockCount = 255;

// Modbus fields are big-endian, so Be16 of the bytes 0x12, 0x34 is 0x1234.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Builds an answer ADU inside the caller's buffer; never writes past the limit.
class AnswerWriter {
 public:
  // Fills the MBAP header except the length, which Finish writes once the PDU is complete. The
  // limit is the smaller of the caller's capacity and kMaxAduSize. The request must hold at least
  // the seven header bytes.
  AnswerWriter(uint8_t* buffer, size_t capacity, const uint8_t* request)
      : buffer_(buffer), limit_(capacity < kMaxAduSize ? capacity : kMaxAduSize) {
    std::memcpy(buffer_, request, 2);  // transaction id echoed
    // Protocol identifier 0, the only one ProcessAdu answers.
    buffer_[2] = 0;
    buffer_[3] = 0;
    buffer_[6] = request[6];  // unit id echoed
    pos_ = kHeaderSize;
  }
  // U8, U16 and U32 do no bounds checks of their own, so each answer path sizes its whole answer
  // with Fits before writing.
  bool Fits(size_t more) const { return pos_ + more <= limit_; }
  size_t Room() const { return limit_ - pos_; }
  void U8(uint8_t v) { buffer_[pos_++] = v; }
  void U16(uint16_t v) {
    buffer_[pos_++] = static_cast<uint8_t>(v >> 8);
    buffer_[pos_++] = static_cast<uint8_t>(v);
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  size_t pos() const { return pos_; }
  void Rewind(size_t pos) { pos_ = pos; }
  // The MBAP length counts the unit id and the PDU, that is, everything after byte 5. An exception
  // without a device code ends at 9, which gives a length of 3.
  size_t Finish() {
    const size_t length = pos_ - 6;
    buffer_[4] = static_cast<uint8_t>(length >> 8);
    buffer_[5] = static_cast<uint8_t>(length);
    return pos_;
  }
  // Rewinds to the header, which drops any part of a normal answer already written. With a device
  // code the exception is 11 bytes, the room that kMinAnswerCapacity ensures.
  size_t Exception(uint8_t function, Status status) {
    pos_ = kHeaderSize;
    U8(static_cast<uint8_t>(function | 0x80));
    U8(status.exception);
    if (status.device_code != 0) U16(status.device_code);
    return Finish();
  }

 private:
  uint8_t* buffer_;
  size_t limit_;
  size_t pos_ = 0;
};

// The smallest answer: header, function, exception code, device code.
constexpr size_t kMinAnswerCapacity = kHeaderSize + 4;

}  // namespace

size_t K4Device::HandleAdu(Interface interface, const uint8_t* request, size_t length,
                           uint8_t* answer, size_t capacity) {
  if (!request || !answer) return 0;
  // The delay comes before the lock, so a slowed device holds no lock while it sleeps.
  if (slow_ms_ > 0) clock::SleepMs(static_cast<uint32_t>(slow_ms_));
  std::lock_guard<std::mutex> lock(mutex_);
  // A down device sends nothing, as if the unit did not answer.
  if (IsDown()) return 0;
  Access access;
  access.interface = interface;
  size_t answered = ProcessAdu(access, request, length, answer, capacity);
  // Commit runs after every frame, read or write. If it fails, any answer is replaced by an
  // exception.
  if (!flash_.Commit() && answered > 0) {
    // The change is not safely kept: tell the host rather than acknowledge it.
    AnswerWriter out(answer, capacity, request);
    answered = out.Exception(request[7], Status::DeviceError(kCodeFlashStorage));
  }
  return answered;
}

size_t K4Device::ProcessAdu(const Access& access, const uint8_t* request, size_t length,
                            uint8_t* answer, size_t capacity) {
  // Without a whole header there is no transaction to answer; a foreign protocol is ignored.
  if (length < kHeaderSize || capacity < kMinAnswerCapacity) return 0;
  // Bytes 2-3 hold the protocol identifier; anything but 0 gets no answer.
  if (Be16(request + 2) != 0) return 0;
  AnswerWriter out(answer, capacity, request);
  // A frame of exactly seven bytes has no function byte, so its exception goes out as function
  // 0x80.
  if (length < kHeaderSize + 1) return out.Exception(0, Status::IllegalValue());
  const uint8_t function = request[7];
  // The MBAP length must match what arrived. For example, a 12-byte function 3 request carries
  // length 6 (unit id plus five PDU bytes).
  if (length > kMaxAduSize || Be16(request + 4) != length - 6) {
    return out.Exception(function, Status::IllegalValue());
  }
  const uint8_t* pdu = request + kHeaderSize;
  const size_t pdu_length = length - kHeaderSize;

  switch (function) {
    case kFunctionFeedback: {
      // First pass: the frame's structure and the answer's size, before anything is done.
      size_t pos = 1;
      // One byte for the function echo, plus two for each word read; writes add nothing to the
      // answer.
      size_t answer_bytes = 1;
      while (pos < pdu_length) {
        if (pdu_length - pos < 4) return out.Exception(function, Status::IllegalValue());
        const uint8_t direction = pdu[pos];
        const uint32_t address = Be16(pdu + pos + 1);
        const size_t count = pdu[pos + 3];
        if (direction > 1 || count == 0) return out.Exception(function, Status::IllegalValue());
        // For example, address 65530 with count 10 runs past the register space and is refused as
        // an illegal address.
        if (address + count > 65536) return out.Exception(function, Status::IllegalAddress());
        pos += 4;
        if (direction == 1) {
          // A write's data must lie wholly inside the PDU, and this is checked before pos moves
          // past it.
          if (pdu_length - pos < count * 2) {
            return out.Exception(function, Status::IllegalValue());
          }
          pos += count * 2;
        } else {
          answer_bytes += count * 2;
        }
      }
      // The whole answer is sized before any block runs, so a frame too big to answer changes no
      // register.
      if (!out.Fits(answer_bytes)) return out.Exception(function, Status::IllegalValue());
      // Second pass: perform the blocks in order; the first failure ends the frame.
      out.U8(function);
      // The first pass checked every count, so each block fits this 255-word buffer.
      uint16_t words[kMaxBlockCount];
      pos = 1;
      while (pos < pdu_length) {
        const uint8_t direction = pdu[pos];
        const uint16_t address = Be16(pdu + pos + 1);
        const size_t count = pdu[pos + 3];
        pos += 4;
        // A faulted register fails its block before the block reaches the register map.
        Status status = CheckFaultedRegisters(address, count);
        if (direction == 1) {
          for (size_t i = 0; i < count; ++i) words[i] = Be16(pdu + pos + 2 * i);
          pos += count * 2;
          if (status.ok()) status = registers_.Write(access, address, count, words);
          // A failing block ends the frame, but blocks before it have already been performed;
          // Exception drops any words already read.
          if (!status.ok()) return out.Exception(function, status);
        } else {
          if (status.ok()) status = registers_.Read(access, address, count, words);
          if (!status.ok()) return out.Exception(function, status);
          for (size_t i = 0; i < count; ++i) out.U16(words[i]);
        }
      }
      return out.Finish();
    }

    case kFunctionReadHolding: {
      // Function, address and count: exactly five PDU bytes.
      if (pdu_length != 5) return out.Exception(function, Status::IllegalValue());
      const uint16_t address = Be16(pdu + 1);
      const size_t count = Be16(pdu + 3);
      if (count == 0 || count > kMaxReadHolding) {
        return out.Exception(function, Status::IllegalValue());
      }
      if (address + count > 65536) return out.Exception(function, Status::IllegalAddress());
      // Function byte, byte count, and two bytes per register. The byte count fits one byte
      // because count is at most 125.
      if (!out.Fits(2 + count * 2)) return out.Exception(function, Status::IllegalValue());
      uint16_t words[kMaxReadHolding];
      Status status = CheckFaultedRegisters(address, count);
      if (status.ok()) status = registers_.Read(access, address, count, words);
      if (!status.ok()) return out.Exception(function, status);
      out.U8(function);
      out.U8(static_cast<uint8_t>(count * 2));
      for (size_t i = 0; i < count; ++i) out.U16(words[i]);
      return out.Finish();
    }

    case kFunctionStreamStart: {
      if (!stream_) return out.Exception(function, Status::IllegalFunction());
      if (pdu_length < 4) return out.Exception(function, Status::IllegalValue());
      // Layout: function, scans per read (2 bytes), address count n (1), n addresses (2 each),
      // then the rate as a 32-bit float. With n = 2 that is 12 PDU bytes.
      const uint16_t scans_per_read = Be16(pdu + 1);
      const size_t n = pdu[3];
      if (n == 0 || scans_per_read == 0 || pdu_length != 4 + 2 * n + 4) {
        return out.Exception(function, Status::IllegalValue());
      }
      std::vector<uint16_t> addresses(n);
      for (size_t i = 0; i < n; ++i) addresses[i] = Be16(pdu + 4 + 2 * i);
      const float rate = BitsToFloat(Be32(pdu + 4 + 2 * n));
      if (!std::isfinite(rate) || rate <= 0.0f) {
        return out.Exception(function, Status::IllegalValue());
      }
      // Function byte plus the four-byte float of the rate actually set.
      if (!out.Fits(5)) return out.Exception(function, Status::IllegalValue());
      // Starts as the requested rate, so the answer carries that rate if Start leaves it
      // unchanged.
      float actual = rate;
      Status status = stream_->Start(access, scans_per_read, addresses, rate, &actual);
      if (!status.ok()) return out.Exception(function, status);
      out.U8(function);
      out.U32(FloatBits(actual));
      return out.Finish();
    }

    case kFunctionStreamRead: {
      if (!stream_) return out.Exception(function, Status::IllegalFunction());
      if (pdu_length != 3) return out.Exception(function, Status::IllegalValue());
      const uint16_t max_scans = Be16(pdu + 1);
      if (max_scans == 0) return out.Exception(function, Status::IllegalValue());
      if (!out.Fits(5)) return out.Exception(function, Status::IllegalValue());
      // Values take four bytes each after five bytes of function, backlog and scan count. With 253
      // bytes of room, that allows (253 - 5) / 4 = 62 values.
      const size_t max_values = (out.Room() - 5) / 4;
      std::vector<float> values;
      uint16_t scans = 0;
      uint16_t backlog = 0;
      Status status = stream_->Read(access, max_scans, max_values, &values, &scans, &backlog);
      if (!status.ok()) return out.Exception(function, status);
      // A handler that broke its contract is a device failure, not an overrun.
      if (scans > max_scans || values.size() > max_values ||
          (scans == 0 ? !values.empty() : values.size() % scans != 0)) {
        return out.Exception(function, Status::DeviceError(0));
      }
      // Every scan carries the same number of values, so the value count must divide evenly by the
      // scan count.
      out.U8(function);
      out.U16(backlog);
      out.U16(scans);
      for (float v : values) out.U32(FloatBits(v));
      return out.Finish();
    }

    case kFunctionStreamStop: {
      if (!stream_) return out.Exception(function, Status::IllegalFunction());
      // Stop takes no arguments, so the PDU is the function byte alone.
      if (pdu_length != 1) return out.Exception(function, Status::IllegalValue());
      Status status = stream_->Stop(access);
      if (!status.ok()) return out.Exception(function, status);
      out.U8(function);
      return out.Finish();
    }

    default:
      // Unknown functions answer with illegal function, as do the streaming ones when the device
      // has no stream handler.
      return out.Exception(function, Status::IllegalFunction());
  }
}

}  // namespace provar::k4
