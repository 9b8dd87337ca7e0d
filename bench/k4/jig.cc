#include "bench/k4/jig.h"

#include <cstring>

#include "bench/k4/device.h"
#include "bench/k4/dio.h"

namespace provar::k4 {
namespace {

// Most significant byte first, as the record layout in the jig header gives it.
void PutU32(uint32_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// The jig's memory sits on an I2C bus on lines 7 (data) and 6 (clock) at address 0x50; the
// setup names the bus, the address and how many bytes to fetch.
constexpr uint16_t kSetupDataLine = 7;
constexpr uint16_t kSetupClockLine = 6;
constexpr uint16_t kSetupAddress = 0x50;

// Word 0 must name the data line, word 1 the clock line and word 4 the address. Word 9 is the byte
// count, from 1 up to 32 (two bytes per record register). Any other setup reads as no device on
// the bus.
bool SetupReachesMemory(const Jig& jig, size_t* receive) {
  const uint16_t* s = jig.setup;
  if (s[0] != kSetupDataLine || s[1] != kSetupClockLine || s[4] != kSetupAddress) return false;
  if (s[9] == 0 || s[9] > 2 * kJigRecordWords) return false;
  *receive = s[9];
  return true;
}

}  // namespace

// Byte 0 stays zero. Byte 1 is the code, bytes 2-3 are the type, and the seven floats take bytes
// 4-31 as raw bits, each most significant byte first.
void JigRecord::Encode(uint8_t out[32]) const {
  std::memset(out, 0, 32);
  out[1] = code;
  out[2] = static_cast<uint8_t>(type >> 8);
  out[3] = static_cast<uint8_t>(type);
  const float floats[7] = {vm_plus_scale, vm_minus_scale, ref_200ua_ohms, reserved,
                           ref_10ua_ohms, current_scale,  bias_shunt_ohms};
  for (int i = 0; i < 7; ++i) PutU32(FloatBits(floats[i]), out + 4 + 4 * i);
}

void WireJig(const Jig& jig, K4Device& device) {
  if (!jig.present) return;
  DigitalLines& lines = device.State<DigitalLines>();
  for (int bit = 0; bit < kJigCodeLines; ++bit) {
    if (((jig.wired_code >> bit) & 1) == 0) lines.TieLow(bit);
  }
  // E0-E1, E2-E3, E4-E5, C0-C1, C2-C3 in pairs; M0, M1, M2 together; E7 low; E6 open.
  const int pairs[][2] = {{8, 9}, {10, 11}, {12, 13}, {16, 17}, {18, 19}, {20, 21}, {21, 22}};
  for (const auto& pair : pairs) lines.Join(pair[0], pair[1]);
  lines.TieLow(kLineE7);
}

void SetJigAttached(K4Device& device, bool attached) {
  Jig& jig = device.State<Jig>();
  jig.present = attached;
  // The wiring is cleared first so that taking the jig away also removes its ties. Line faults go
  // on before the jig's wiring.
  device.State<DigitalLines>().ClearWiring();
  WireLineFaults(device);
  WireJig(jig, device);
}

void AttachJig(K4Device& device) {
  Faults& faults = device.faults();
  faults.Declare("no-jig", FaultValue::kNone, false, "no test jig on the bench");
  faults.Declare("jig-code", FaultValue::kInteger, false, "jig code N in the jig's record");
  faults.Declare("jig-wired-code", FaultValue::kInteger, false,
                 "jig code N wired on lines 0-4 (0 to 31)");
  faults.Declare("jig-type", FaultValue::kInteger, false, "jig type N in the jig's record");
  faults.Declare("ext-temperature", FaultValue::kNumber, false,
                 "the jig's temperature sensor sits at F kelvin");

  Jig* jig = &device.State<Jig>();
  K4Device* dev = &device;
  device.OnPowerUp([jig, dev] {
    const Faults& f = dev->faults();
    // Once present is false it stays false across power-ups unless SetJigAttached sets it again.
    // The no-jig fault clears it at each power-up.
    jig->present = jig->present && !f.Has("no-jig");
    jig->record.code = static_cast<uint8_t>(f.Integer("jig-code", jig->record.code));
    jig->wired_code = static_cast<uint8_t>(f.Integer("jig-wired-code", jig->wired_code) & 0x1F);
    jig->record.type = static_cast<uint16_t>(f.Integer("jig-type", jig->record.type));
    jig->ambient_kelvin = f.Number("ext-temperature", jig->ambient_kelvin);
    WireJig(*jig, *dev);
  });

  RegisterMap& map = device.registers();
  map.AddWords(kRegJigSetup, kJigSetupWords, jig->setup, true, "jig memory");
  map.AddRead(
      kRegJigRecord, kJigRecordWords,
      [jig](const Access&, uint16_t address, uint16_t* words, size_t count) {
        uint8_t bytes[2 * kJigRecordWords];
        size_t receive = 0;
        if (jig->present && SetupReachesMemory(*jig, &receive)) {
          uint8_t record[32];
          jig->record.Encode(record);
          std::memset(bytes, 0, sizeof bytes);
          // Only the requested number of bytes come from the record and the rest read as zero. For
          // example, a setup count of 4 gives bytes 0-3 (zero, code, type), then zeros up to
          // register 5175.
          std::memcpy(bytes, record, receive);
        } else {
          // Nobody answers on the bus: the data lines idle high.
          std::memset(bytes, 0xFF, sizeof bytes);
        }
        // Partial reads start at the record byte pair for their first register, so reading 5162
        // alone returns bytes 4 and 5.
        size_t first = address - kRegJigRecord;
        for (size_t i = 0; i < count; ++i) {
          words[i] =
              static_cast<uint16_t>((bytes[2 * (first + i)] << 8) | bytes[2 * (first + i) + 1]);
        }
        return Status::Ok();
      },
      "jig memory");
}

}  // namespace provar::k4
