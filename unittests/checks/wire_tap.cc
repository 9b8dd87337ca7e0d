/*
 * Sits between the station and a K4 device by registering an in-memory "usb" device whose requests
 * all go through Handle. Handle splits each request into blocks and records them. It then answers
 * with an exception when a fail rule matches, or forwards the request to the device and patches
 * read words in the device's answer from the overrides. Tests set rules and overrides first, then
 * inspect the recorded blocks; WriteOf and ReadOf build the usual rules.
 */
#include "unittests/checks/wire_tap.h"

#include <cstring>

#include "platform/morvanem/in_memory.h"
#include "platform/os/clock.h"

namespace provar::testing {
namespace {

constexpr uint8_t kFunctionFeedback = 76;
constexpr uint8_t kFunctionReadHolding = 3;
constexpr size_t kHeaderSize = 8;  // MBAP header and function code

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Requests shorter than the header, or with any other function code, give no blocks, so they are
// never recorded or matched by rules.
std::vector<WireTap::Block> Parse(const uint8_t* request, size_t length) {
  std::vector<WireTap::Block> blocks;
  if (length < kHeaderSize) return blocks;
  const uint8_t function = request[7];
  const int64_t now = clock::MonotonicMs();
  if (function == kFunctionReadHolding && length >= 12) {
    blocks.push_back({function, false, Be16(request + 8), Be16(request + 10), {}, now});
  } else if (function == kFunctionFeedback) {
    size_t pos = kHeaderSize;
    while (pos + 4 <= length) {
      // Each feedback sub-block has a 4-byte head: a flag byte (1 means write), a big-endian
      // address and a one-byte word count. Only writes carry data, 2 bytes per word.
      WireTap::Block b{function, request[pos] == 1, Be16(request + pos + 1), request[pos + 3], {},
                       now};
      pos += 4;
      if (b.write) {
        const size_t n = 2u * b.count;
        // A write whose data runs past the request end is dropped, and parsing stops there.
        if (pos + n > length) break;
        b.data.assign(request + pos, request + pos + n);
        pos += n;
      }
      blocks.push_back(std::move(b));
    }
  }
  return blocks;
}

// Builds an 11-byte exception answer: echoed identifiers and unit, length 5, the function with its
// high bit set, exception code 4, then device_code big-endian. Returns 0 if it does not fit.
size_t ExceptionAnswer(const uint8_t* request, uint16_t device_code, uint8_t* answer,
                       size_t capacity) {
  if (capacity < 11) return 0;
  std::memcpy(answer, request, 4);  // transaction and protocol identifiers
  answer[4] = 0;
  answer[5] = 5;  // unit, function, exception, device code
  answer[6] = request[6];
  answer[7] = static_cast<uint8_t>(request[7] | 0x80);
  answer[8] = 4;
  answer[9] = static_cast<uint8_t>(device_code >> 8);
  answer[10] = static_cast<uint8_t>(device_code);
  return 11;
}

}  // namespace

uint32_t WireTap::Block::U32() const {
  // Reads the first two words big-endian, e.g. data 3F 80 00 00 gives 0x3F800000.
  if (data.size() < 4) return 0;
  return (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
}

float WireTap::Block::Float() const {
  const uint32_t bits = U32();
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

WireTap::WireTap(k4::K4Device& device) : device_(device) {
  morvanem::AttachInMemoryDevice(
      "usb", [this](const uint8_t* request, size_t length, uint8_t* answer, size_t capacity) {
        return Handle(request, length, answer, capacity);
      });
}

void WireTap::FailWhen(Rule rule, uint16_t device_code) {
  fail_rules_.push_back({std::move(rule), device_code});
}

void WireTap::OverrideRead(uint16_t address, const std::vector<uint16_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    overrides_[static_cast<uint16_t>(address + i)] = words[i];
  }
}

// Each patched read of a word counts down its reads; at zero its override is dropped, so reads=1
// patches once. Plain OverrideRead words stay until replaced.
void WireTap::OverrideNextReads(uint16_t address, const std::vector<uint16_t>& words, int reads) {
  OverrideRead(address, words);
  for (size_t i = 0; i < words.size(); ++i) {
    override_reads_left_[static_cast<uint16_t>(address + i)] = reads;
  }
}

// Matches only blocks starting exactly at address; Wrote and ReadFrom ask Covers instead.
std::vector<WireTap::Block> WireTap::WritesTo(uint16_t address) const {
  std::vector<Block> found;
  for (const Block& b : blocks_) {
    if (b.write && b.address == address) found.push_back(b);
  }
  return found;
}

bool WireTap::Wrote(uint16_t address) const {
  for (const Block& b : blocks_) {
    if (b.write && b.Covers(address)) return true;
  }
  return false;
}

bool WireTap::ReadFrom(uint16_t address) const {
  for (const Block& b : blocks_) {
    if (!b.write && b.Covers(address)) return true;
  }
  return false;
}

size_t WireTap::Handle(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity) {
  std::vector<Block> parsed = Parse(request, length);
  // Rules judge the request against what came before it.
  for (const FailRule& f : fail_rules_) {
    for (const Block& b : parsed) {
      if (f.rule(b)) {
        // Failed requests are still recorded, so Wrote and ReadFrom see them.
        blocks_.insert(blocks_.end(), parsed.begin(), parsed.end());
        return ExceptionAnswer(request, f.device_code, answer, capacity);
      }
    }
  }
  blocks_.insert(blocks_.end(), parsed.begin(), parsed.end());
  const size_t n = device_.HandleAdu(k4::Interface::kUsb, request, length, answer, capacity);
  // Exception answers, short answers and the no-override case pass through untouched.
  if (n <= kHeaderSize || (answer[7] & 0x80) || overrides_.empty()) return n;

  // Read-holding answers have a byte-count byte before the data, so words start at 9; feedback
  // data starts at 8.
  size_t pos =
      parsed.empty() || parsed[0].function == kFunctionFeedback ? kHeaderSize : kHeaderSize + 1;
  for (const Block& b : parsed) {
    if (b.write) continue;
    // Example: a read of 2 words at 100 with 101 overridden to 0x1234 sets answer[11]=0x12 and
    // answer[12]=0x34. The bound keeps writes inside the answer's n bytes.
    for (uint16_t i = 0; i < b.count && pos + 2 * i + 1 < n; ++i) {
      auto it = overrides_.find(static_cast<uint16_t>(b.address + i));
      if (it == overrides_.end()) continue;
      answer[pos + 2 * i] = static_cast<uint8_t>(it->second >> 8);
      answer[pos + 2 * i + 1] = static_cast<uint8_t>(it->second);
      auto left = override_reads_left_.find(it->first);
      if (left != override_reads_left_.end() && --left->second <= 0) {
        override_reads_left_.erase(left);
        overrides_.erase(it);
      }
    }
    pos += 2u * b.count;
  }
  return n;
}

WireTap::Rule WriteOf(uint16_t address) {
  return [address](const WireTap::Block& b) { return b.write && b.Covers(address); };
}

WireTap::Rule ReadOf(uint16_t address) {
  return [address](const WireTap::Block& b) { return !b.write && b.Covers(address); };
}

}  // namespace provar::testing
