// A tap between the device library and the virtual K4 at the library's "usb" endpoint: records
// every register block the station sends, and fails or alters chosen ones. It reaches the
// failure paths the model's own faults cannot (a register that fails only when written, or only
// after another one was written; a register that reads as a value no unit reports).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "bench/k4/device.h"

namespace provar::testing {

class WireTap {
 public:
  // One register block of a request (function 76 block, or a function 3 read).
  struct Block {
    uint8_t function = 0;
    bool write = false;
    uint16_t address = 0;
    uint16_t count = 0;
    std::vector<uint8_t> data;  // write data, register bytes high byte first
    int64_t at_ms = 0;          // clock::MonotonicMs() when the request arrived

    bool Covers(uint16_t reg) const { return reg >= address && reg < address + count; }
    uint32_t U32() const;  // first two registers of the write data
    float Float() const;
  };
  using Rule = std::function<bool(const Block&)>;

  // Takes the device's place at "usb"; handles already open reach the tap on their next use.
  explicit WireTap(k4::K4Device& device);
  WireTap(const WireTap&) = delete;
  WireTap& operator=(const WireTap&) = delete;

  // A request with a block matching `rule` is answered with exception 4 and `device_code`; the
  // device performs none of it.
  void FailWhen(Rule rule, uint16_t device_code);
  // Reads that cover `address` see `words` from there on instead of what the device holds.
  void OverrideRead(uint16_t address, const std::vector<uint16_t>& words);
  // The same for the next `reads` read blocks that cover `address` only (a transient value).
  void OverrideNextReads(uint16_t address, const std::vector<uint16_t>& words, int reads);

  const std::vector<Block>& blocks() const { return blocks_; }
  std::vector<Block> WritesTo(uint16_t address) const;  // write blocks starting at address
  bool Wrote(uint16_t address) const;                   // a write block covered it
  bool ReadFrom(uint16_t address) const;                // a read block covered it
  void Clear() { blocks_.clear(); }

 private:
  size_t Handle(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity);

  struct FailRule {
    Rule rule;
    uint16_t device_code;
  };
  k4::K4Device& device_;
  std::vector<FailRule> fail_rules_;
  std::map<uint16_t, uint16_t> overrides_;
  std::map<uint16_t, int> override_reads_left_;  // absent: the override lasts
  std::vector<Block> blocks_;
};

// Common rules.
WireTap::Rule WriteOf(uint16_t address);
WireTap::Rule ReadOf(uint16_t address);

}  // namespace provar::testing
