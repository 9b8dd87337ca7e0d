#include "src/device/flash.h"

#include <cstring>

#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "src/device/register_ops.h"

namespace provar {
namespace {

constexpr int32_t kKeyRegister = 61800;
constexpr int32_t kReadPointerRegister = 61810;
constexpr int32_t kReadDataRegister = 61812;
constexpr int32_t kEraseRegister = 61820;
constexpr int32_t kProgramRegister = 61830;
constexpr uint32_t kChunkSize = 32;
constexpr uint32_t kPageMask = 0x00FFF000;  // the page lies in address bits 12 to 23

// One pass of the read: prepare the pointer, then the chunks. *in_chunks tells whether a failure
// came from the chunk reads (only those restart the read) rather than from the set-up.
int32_t ReadOnce(int32_t handle, uint32_t key, uint32_t address, uint32_t length,
                 uint8_t* destination, bool* in_chunks) {
  *in_chunks = false;
  FeedbackOp setup[4];
  MakeWriteOp(&setup[0], kKeyRegister, 2, kTypeI32, key);
  MakeWriteOp(&setup[1], kReadPointerRegister, 2, kTypeI32, address);
  MakeReadOp(&setup[2], kKeyRegister, 2, kTypeI32);
  MakeReadOp(&setup[3], kReadPointerRegister, 2, kTypeI32);
  int32_t code = FeedbackTransaction(handle, 4, setup);
  if (code != 0) return code;
  *in_chunks = true;
  FeedbackOp chunk[2];
  for (uint32_t i = 0; i < length / kChunkSize; ++i) {
    MakeWriteOp(&chunk[0], kReadPointerRegister, 2, kTypeI32, address + kChunkSize * i);
    MakeReadOp(&chunk[1], kReadDataRegister, kChunkSize / 2, kTypeRaw);
    code = FeedbackTransaction(handle, 2, chunk);
    if (code != 0) return code;
    std::memcpy(destination + kChunkSize * i, chunk[1].values, kChunkSize);
  }
  return 0;
}

}  // namespace

int32_t FlashRead(int32_t handle, uint32_t key, uint32_t address, uint32_t length,
                  uint8_t* destination) {
  int32_t code = 0;
  for (int restart = 0;; ++restart) {
    bool in_chunks = false;
    code = ReadOnce(handle, key, address, length, destination, &in_chunks);
    // A busy flash is waited out a bounded number of times, not forever.
    if (code != BRX_FLASH_BUSY || !in_chunks || restart >= kFlashReadRestarts) return code;
    clock::SleepMs(kFlashReadRestartPauseMs);
  }
}

int32_t FlashErase(int32_t handle, uint32_t key, uint32_t page_address) {
  FeedbackOp ops[2];
  MakeWriteOp(&ops[0], kKeyRegister, 2, kTypeI32, key);
  MakeWriteOp(&ops[1], kEraseRegister, 2, kTypeI32, page_address);
  // The code is passed on: a page that was not erased must not be written as if it were.
  return FeedbackTransaction(handle, 2, ops);
}

int32_t FlashWrite(int32_t handle, uint32_t key, uint32_t address, uint32_t length,
                   const uint8_t* source) {
  if (length % 2 != 0) return 1;
  FeedbackOp ops[2];
  uint8_t data[4 + kChunkSize];
  for (uint32_t done = 0; done < length; done += kChunkSize) {
    const uint32_t chunk = length - done < kChunkSize ? length - done : kChunkSize;
    const uint32_t chunk_address = address + done;
    data[0] = static_cast<uint8_t>(chunk_address >> 24);
    data[1] = static_cast<uint8_t>(chunk_address >> 16);
    data[2] = static_cast<uint8_t>(chunk_address >> 8);
    data[3] = static_cast<uint8_t>(chunk_address);
    std::memcpy(data + 4, source + done, chunk);
    MakeWriteOp(&ops[0], kKeyRegister, 2, kTypeI32, key);
    MakeRawWriteOp(&ops[1], kProgramRegister, chunk / 2 + 2, data);
    const int32_t code = FeedbackTransaction(handle, 2, ops);
    if (code != 0) return code;
  }
  return 0;
}

int32_t FlashUpdate(int32_t handle, uint32_t key, uint32_t address, uint32_t length,
                    const uint8_t* source) {
  const uint32_t page = address & kPageMask;
  const uint32_t offset = address % kFlashPageSize;
  if (static_cast<uint64_t>(offset) + length > kFlashPageSize) return 1;
  uint8_t copy[kFlashPageSize];
  int32_t code = FlashRead(handle, key, page, kFlashPageSize, copy);
  if (code != 0) return code;
  bool erase = false;
  bool write = false;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t old_byte = copy[offset + i];
    const uint8_t new_byte = source[i];
    // Programming only clears bits; a bit that must go from 0 to 1 needs an erase.
    if ((new_byte & ~old_byte) != 0) erase = true;
    if ((old_byte & ~new_byte) != 0) write = true;
    copy[offset + i] = new_byte;
  }
  if (erase) {
    code = FlashErase(handle, key, page);
    if (code != 0) return code;
    return FlashWrite(handle, key, page, kFlashPageSize, copy);
  }
  if (write) return FlashWrite(handle, key, page, kFlashPageSize, copy);
  return 0;
}

}  // namespace provar
