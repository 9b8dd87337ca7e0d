// The device's 23 digital lines: four groups with state, direction and write-mask registers and
// one state register per line. Every line has a pull-up; lines joined outside the device (the
// jig's wiring, an injected short) form one net, and a net is low when anything pulls it low.
#pragma once

#include <cstdint>

namespace provar::k4 {

class K4Device;

inline constexpr int kDigitalLineCount = 23;

struct LineGroup {
  int first_line;
  int line_count;
  uint16_t bits;  // the group's line bits in its registers
};

// Group 0: lines 0-7; 1 (E): 8-15; 2 (C): 16-19; 3 (M): 20-22.
inline constexpr LineGroup kLineGroups[4] = {
    {0, 8, 0xFF}, {8, 8, 0xFF}, {16, 4, 0x0F}, {20, 3, 0x07}};

// Registers of the lines.
inline constexpr uint16_t kRegLineState = 2000;       // 2000 + line
inline constexpr uint16_t kRegGroupState = 2500;      // 2500 + group
inline constexpr uint16_t kRegGroupDirection = 2600;  // 2600 + group
inline constexpr uint16_t kRegGroupMask = 2700;       // 2700 + group

// The lines' state (K4Device::State<DigitalLines>()).
class DigitalLines {
 public:
  DigitalLines();

  // Power-up: every line an input, latches low, no write masks. Outside wiring stays.
  void PowerUp();

  // ---- The registers ---------------------------------------------------------------------

  // Levels of the group's lines (1 = high), one bit per line.
  uint16_t GroupLevels(int group) const;
  // Latches / directions of the lines not masked out; bits beyond the group are ignored.
  void WriteGroupState(int group, uint16_t value);
  void WriteGroupDirection(int group, uint16_t value);
  uint16_t GroupDirection(int group) const;
  // A set mask bit keeps its line out of every later state or direction write of the group,
  // until the mask is written again.
  void WriteGroupMask(int group, uint16_t value);
  uint16_t GroupMask(int group) const;
  // A line's own state register: writing makes the line an output driven to the value.
  void DriveLine(int line, bool high);

  // ---- Levels ----------------------------------------------------------------------------

  // The level a line reads: low when its net is held low (tied low outside, or a line of the net
  // drives low), else high (pull-up or driven high). A line stuck high reads high regardless.
  bool Level(int line) const;
  bool IsOutput(int line) const { return output_[line]; }
  bool Latch(int line) const { return latch_[line]; }

  // ---- Outside wiring (jig, faults) -------------------------------------------------------

  // Removes every join and tie (the jig re-applies its wiring at power-up).
  void ClearWiring();
  // Joins two lines into one net.
  void Join(int a, int b);
  // Holds a line's net low.
  void TieLow(int line);
  // The line's input reads high whatever its net does (a broken input).
  void StickHigh(int line);

 private:
  int Net(int line) const;

  bool output_[kDigitalLineCount] = {};
  bool latch_[kDigitalLineCount] = {};
  uint16_t mask_[4] = {};
  int parent_[kDigitalLineCount] = {};
  bool tied_low_[kDigitalLineCount] = {};
  bool stuck_high_[kDigitalLineCount] = {};
};

// Registers 2000-2022, 2500-2503, 2600-2603, 2700-2703, and the faults "dio-short=A-B"
// (repeatable), "dio-stuck-low=N", "dio-stuck-high=N".
void AttachDigitalLines(K4Device& device);

// Applies the unit's own line faults (shorts, stuck lines) to the wiring; the power-up hook
// clears the wiring and calls this before the jig wires its part.
void WireLineFaults(K4Device& device);

// Parses "A-B" (two line numbers 0 to 22, different).
bool ParseLinePair(const char* text, int* a, int* b);

}  // namespace provar::k4
