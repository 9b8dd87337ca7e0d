/*
 * A fake K4 attached at the in-memory "usb" endpoint. Answer records each request, then builds a
 * Modbus TCP answer for function 76 feedback blocks or function 3 reads against a map of 16-bit
 * registers. Writes to certain registers erase or program a sparse flash of 4096-byte pages, and
 * reads of one register return bytes from it. Faults by register, a busy count and a one-shot
 * canned PDU let tests drive failure paths.
 */
#include "unittests/device/fake_device.h"

#include <cstring>

#include "platform/morvanem/brx.h"
#include "platform/morvanem/in_memory.h"

namespace provar::testing {
namespace {

// Register values travel high byte first, and a 32-bit value puts its high word first.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

// Wraps a PDU in the seven-byte header: the first four request bytes echoed, a length counting the
// unit byte plus the PDU, then the echoed unit byte. It returns 0 when the answer would not fit;
// for example, a 10-byte PDU needs a capacity of 17.
size_t Finish(const uint8_t* request, const std::vector<uint8_t>& pdu, uint8_t* answer,
              size_t capacity) {
  if (7 + pdu.size() > capacity) return 0;
  std::memcpy(answer, request, 4);  // transaction and protocol ids echoed
  answer[4] = static_cast<uint8_t>((pdu.size() + 1) >> 8);
  answer[5] = static_cast<uint8_t>(pdu.size() + 1);
  answer[6] = request[6];
  std::memcpy(answer + 7, pdu.data(), pdu.size());
  return 7 + pdu.size();
}

std::vector<uint8_t> Exception(uint8_t function, uint16_t code) {
  // The answer is the function with its top bit set, exception code 4, then the 16-bit device code
  // with its high byte first.
  return {static_cast<uint8_t>(function | 0x80), 4, static_cast<uint8_t>(code >> 8),
          static_cast<uint8_t>(code)};
}

}  // namespace

std::vector<Block> ParseBlocks(const std::vector<uint8_t>& request) {
  std::vector<Block> blocks;
  // Blocks start after the seven header bytes and the function byte. Each has a direction byte (1
  // means write), a 16-bit address and a one-byte count.
  size_t pos = 8;
  while (pos + 4 <= request.size()) {
    Block b;
    b.write = request[pos] == 1;
    b.address = Get16(&request[pos + 1]);
    b.count = request[pos + 3];
    pos += 4;
    if (b.write) {
      const size_t n = b.count * 2u;
      // A write whose data run past the end stops parsing, and that block is dropped. A trailing
      // part shorter than four bytes is dropped too.
      if (pos + n > request.size()) break;
      b.data.assign(request.begin() + static_cast<std::ptrdiff_t>(pos),
                    request.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

FakeDevice::FakeDevice() {
  morvanem::AttachInMemoryDevice(
      "usb", [this](const uint8_t* request, size_t length, uint8_t* answer, size_t capacity) {
        return Answer(request, length, answer, capacity);
      });
  BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle_);
}

FakeDevice::~FakeDevice() {
  BRX_Close(handle_);
  morvanem::DetachAllInMemoryDevices();
}

int FakeDevice::CountBlocks(uint16_t address) const {
  int n = 0;
  for (const auto& request : requests_) {
    if (request.size() < 8 || request[7] != 0x4C) continue;
    // This counts blocks, so a request with two blocks at the address adds two. Function 3
    // requests are skipped.
    for (const Block& b : ParseBlocks(request)) n += b.address == address ? 1 : 0;
  }
  return n;
}

uint16_t FakeDevice::Register(uint16_t address) const {
  auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

std::array<uint8_t, 4096>& FakeDevice::Page(uint32_t address) {
  auto [it, inserted] = pages_.try_emplace(address & ~0xFFFu);
  // A page first touched here starts erased, with every byte 0xFF, matching what FlashByte reports
  // for pages never created.
  if (inserted) it->second.fill(0xFF);
  return it->second;
}

uint8_t FakeDevice::FlashByte(uint32_t address) const {
  auto it = pages_.find(address & ~0xFFFu);
  return it == pages_.end() ? 0xFF : it->second[address & 0xFFF];
}

void FakeDevice::SetFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    Page(a)[a & 0xFFF] = bytes[i];
  }
}

void FakeDevice::Write(const Block& block) {
  // A two-register write here erases the whole page holding the 32-bit address given in its data.
  // For example, 0x00012345 clears the page at 0x00012000.
  if (block.address == 61820 && block.count == 2) {
    Page(Get32(block.data.data())).fill(0xFF);
  } else if (block.address == 61830 && block.count >= 2) {
    const uint32_t address = Get32(block.data.data());
    for (size_t i = 4; i < block.data.size(); ++i) {
      const uint32_t a = address + static_cast<uint32_t>(i - 4);
      Page(a)[a & 0xFFF] &= block.data[i];  // programming only clears bits
    }
  }
  // Every written block is also stored in the registers, including the flash blocks handled above.
  for (uint8_t r = 0; r < block.count; ++r) {
    registers_[static_cast<uint16_t>(block.address + r)] = Get16(&block.data[2u * r]);
  }
}

bool FakeDevice::Feedback(const std::vector<Block>& blocks, std::vector<uint8_t>* pdu,
                          uint16_t* code) {
  pdu->push_back(0x4C);
  for (const Block& block : blocks) {
    // Faults match the block's start address only. Blocks ahead of a failing one have already been
    // applied, so their writes stay in effect.
    auto failing = fail_.find(block.address);
    if (failing != fail_.end()) {
      *code = failing->second;
      return false;
    }
    if (block.write) {
      Write(block);
      continue;
    }
    // Reads here bypass the registers and return count × 2 flash bytes from the 32-bit pointer in
    // registers 61810 and 61811, high word first. While the busy count lasts, they answer 2358
    // instead.
    if (block.address == 61812) {
      if (busy_chunk_reads_ > 0) {
        --busy_chunk_reads_;
        *code = 2358;
        return false;
      }
      const uint32_t pointer = static_cast<uint32_t>(Register(61810)) << 16 | Register(61811);
      for (unsigned i = 0; i < block.count * 2u; ++i) pdu->push_back(FlashByte(pointer + i));
      continue;
    }
    for (uint8_t r = 0; r < block.count; ++r) {
      const uint16_t v = Register(static_cast<uint16_t>(block.address + r));
      pdu->push_back(static_cast<uint8_t>(v >> 8));
      pdu->push_back(static_cast<uint8_t>(v));
    }
  }
  return true;
}

size_t FakeDevice::Answer(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity) {
  requests_.emplace_back(request, request + length);
  if (length < 8) return 0;
  // A canned PDU answers the next request whatever its function, and it is used only once.
  if (!next_pdu_.empty()) {
    std::vector<uint8_t> pdu;
    pdu.swap(next_pdu_);
    return Finish(request, pdu, answer, capacity);
  }
  const uint8_t function = request[7];
  std::vector<uint8_t> pdu;
  if (function == 0x4C) {
    uint16_t code = 0;
    if (!Feedback(ParseBlocks(requests_.back()), &pdu, &code)) pdu = Exception(function, code);
  } else if (function == 0x03 && length >= 12) {
    const uint16_t address = Get16(request + 8);
    const uint16_t quantity = Get16(request + 10);
    // As with blocks, a fault matches only the first register of the read.
    auto failing = fail_.find(address);
    if (failing != fail_.end()) {
      pdu = Exception(function, failing->second);
    } else {
      pdu = {0x03, static_cast<uint8_t>(2 * quantity)};
      for (uint16_t r = 0; r < quantity; ++r) {
        const uint16_t v = Register(static_cast<uint16_t>(address + r));
        pdu.push_back(static_cast<uint8_t>(v >> 8));
        pdu.push_back(static_cast<uint8_t>(v));
      }
    }
  } else {
    // Any other function, or a function 3 request shorter than 12 bytes, gets exception code 1.
    pdu = {static_cast<uint8_t>(function | 0x80), 1};
  }
  return Finish(request, pdu, answer, capacity);
}

}  // namespace provar::testing
