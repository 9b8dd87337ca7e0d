/*
 * Models the digital lines as pull-up inputs or driven outputs, with outside wiring kept as nets:
 * each line points to a parent, and the root identifies the net. Register reads compute levels
 * live from latches, directions and wiring; group writes skip masked lines. The power-up hook
 * resets latches, directions and masks, clears all wiring, then reapplies the unit's own faults.
 * Hooks registered later, such as the jig's, can add their wiring on top.
 */
#include "bench/k4/dio.h"

#include <cstdlib>
#include <string>

#include "bench/k4/device.h"

namespace provar::k4 {

DigitalLines::DigitalLines() {
  // Without ClearWiring every parent_ would be 0 and all lines would form one net; here each line
  // becomes its own net.
  ClearWiring();
  PowerUp();
}

void DigitalLines::PowerUp() {
  for (int line = 0; line < kDigitalLineCount; ++line) {
    output_[line] = false;
    latch_[line] = false;
  }
  for (uint16_t& mask : mask_) mask = 0;
}

uint16_t DigitalLines::GroupLevels(int group) const {
  const LineGroup& g = kLineGroups[group];
  uint16_t value = 0;
  for (int i = 0; i < g.line_count; ++i) {
    if (Level(g.first_line + i)) value = static_cast<uint16_t>(value | (1u << i));
  }
  return value;
}

void DigitalLines::WriteGroupState(int group, uint16_t value) {
  const LineGroup& g = kLineGroups[group];
  for (int i = 0; i < g.line_count; ++i) {
    if (mask_[group] & (1u << i)) continue;
    latch_[g.first_line + i] = (value >> i) & 1;
  }
}

void DigitalLines::WriteGroupDirection(int group, uint16_t value) {
  const LineGroup& g = kLineGroups[group];
  for (int i = 0; i < g.line_count; ++i) {
    if (mask_[group] & (1u << i)) continue;
    output_[g.first_line + i] = (value >> i) & 1;
  }
}

uint16_t DigitalLines::GroupDirection(int group) const {
  const LineGroup& g = kLineGroups[group];
  uint16_t value = 0;
  for (int i = 0; i < g.line_count; ++i) {
    if (output_[g.first_line + i]) value = static_cast<uint16_t>(value | (1u << i));
  }
  return value;
}

void DigitalLines::WriteGroupMask(int group, uint16_t value) {
  // Bits beyond the group are dropped, so writing 0xFFFF to group 3 stores 0x07.
  mask_[group] = static_cast<uint16_t>(value & kLineGroups[group].bits);
}

uint16_t DigitalLines::GroupMask(int group) const { return mask_[group]; }

void DigitalLines::DriveLine(int line, bool high) {
  // The direction is set as well, and the group masks do not apply to this register.
  output_[line] = true;
  latch_[line] = high;
}

int DigitalLines::Net(int line) const {
  while (parent_[line] != line) line = parent_[line];
  return line;
}

bool DigitalLines::Level(int line) const {
  // A stuck-high line is checked first and overrides anything on its net.
  if (stuck_high_[line]) return true;
  int net = Net(line);
  for (int other = 0; other < kDigitalLineCount; ++other) {
    if (Net(other) != net) continue;
    if (tied_low_[other]) return false;
    if (output_[other] && !latch_[other]) return false;
  }
  return true;
}

void DigitalLines::ClearWiring() {
  for (int line = 0; line < kDigitalLineCount; ++line) {
    parent_[line] = line;
    tied_low_[line] = false;
    stuck_high_[line] = false;
  }
}

void DigitalLines::Join(int a, int b) {
  int net_a = Net(a);
  int net_b = Net(b);
  // The root of b's net is hung under a's root; joining lines already in one net changes nothing.
  if (net_a != net_b) parent_[net_b] = net_a;
}

void DigitalLines::TieLow(int line) { tied_low_[line] = true; }

void DigitalLines::StickHigh(int line) { stuck_high_[line] = true; }

bool ParseLinePair(const char* text, int* a, int* b) {
  std::string s = text;
  size_t dash = s.find('-');
  if (dash == std::string::npos) return false;
  int64_t first = -1;
  int64_t second = -1;
  if (!ParseInteger(s.substr(0, dash), &first) || !ParseInteger(s.substr(dash + 1), &second)) {
    return false;
  }
  // Both ends must be real lines and differ: "3-5" passes, while "5-5" and "3-23" are rejected.
  if (first < 0 || first >= kDigitalLineCount || second < 0 || second >= kDigitalLineCount ||
      first == second) {
    return false;
  }
  *a = static_cast<int>(first);
  *b = static_cast<int>(second);
  return true;
}

void WireLineFaults(K4Device& device) {
  const Faults& faults = device.faults();
  DigitalLines& lines = device.State<DigitalLines>();
  // Every dio-short value is applied, so several shorts can chain lines into one larger net.
  for (const std::string& pair : faults.Values("dio-short")) {
    int a = 0;
    int b = 0;
    if (ParseLinePair(pair.c_str(), &a, &b)) lines.Join(a, b);
  }
  // The default of -1, and any number outside 0 to 22, leaves the line unwired.
  int64_t low = faults.Integer("dio-stuck-low", -1);
  if (low >= 0 && low < kDigitalLineCount) lines.TieLow(static_cast<int>(low));
  int64_t high = faults.Integer("dio-stuck-high", -1);
  if (high >= 0 && high < kDigitalLineCount) lines.StickHigh(static_cast<int>(high));
}

void AttachDigitalLines(K4Device& device) {
  Faults& faults = device.faults();
  faults.Declare("dio-short", FaultValue::kText, false,
                 "A-B: digital lines A and B shorted together (0 to 22); repeatable",
                 [](const std::string& value) {
                   int a = 0;
                   int b = 0;
                   return ParseLinePair(value.c_str(), &a, &b);
                 });
  auto line_number = [](const std::string& value) {
    int64_t line = -1;
    return ParseInteger(value, &line) && line >= 0 && line < kDigitalLineCount;
  };
  faults.Declare("dio-stuck-low", FaultValue::kText, false,
                 "N: digital line N is held low (0 to 22)", line_number);
  faults.Declare("dio-stuck-high", FaultValue::kText, false,
                 "N: digital line N always reads high (0 to 22)", line_number);

  // The state lives in the device for its lifetime, so the handlers below hold plain pointers to
  // it.
  DigitalLines* lines = &device.State<DigitalLines>();
  K4Device* dev = &device;
  // Reset comes before ClearWiring and WireLineFaults, so stale joins are gone before the fault
  // wiring is rebuilt.
  device.OnPowerUp([lines, dev] {
    lines->PowerUp();
    lines->ClearWiring();
    WireLineFaults(*dev);
  });

  RegisterMap& map = device.registers();
  // Registers 2000 to 2022: reads give the live level, and writes drive the line as an output.
  for (int line = 0; line < kDigitalLineCount; ++line) {
    map.AddU16(
        static_cast<uint16_t>(kRegLineState + line),
        [lines, line] { return static_cast<uint16_t>(lines->Level(line) ? 1 : 0); },
        [lines, line](uint16_t value) {
          lines->DriveLine(line, value != 0);
          return Status::Ok();
        },
        "digital lines");
  }
  // Each of the four groups gets state (2500+), direction (2600+) and mask (2700+) registers.
  for (int group = 0; group < 4; ++group) {
    map.AddU16(
        static_cast<uint16_t>(kRegGroupState + group),
        [lines, group] { return lines->GroupLevels(group); },
        [lines, group](uint16_t value) {
          lines->WriteGroupState(group, value);
          return Status::Ok();
        },
        "digital lines");
    map.AddU16(
        static_cast<uint16_t>(kRegGroupDirection + group),
        [lines, group] { return lines->GroupDirection(group); },
        [lines, group](uint16_t value) {
          lines->WriteGroupDirection(group, value);
          return Status::Ok();
        },
        "digital lines");
    map.AddU16(
        static_cast<uint16_t>(kRegGroupMask + group),
        [lines, group] { return lines->GroupMask(group); },
        [lines, group](uint16_t value) {
          lines->WriteGroupMask(group, value);
          return Status::Ok();
        },
        "digital lines");
  }
}

}  // namespace provar::k4
