// Identity and housekeeping registers: product id, hardware options, versions, flash chip,
// serial number and MAC (latched from flash at power-up), device name (kept in the firmware's
// own settings page), startup settings, real-time clock, soft reset, and the preparation
// registers the station writes when it opens the device.
#include "bench/k4/identity.h"

#include <cstring>

#include "bench/k4/components.h"
#include "bench/k4/device.h"
#include "bench/k4/flash_layout.h"

namespace provar::k4 {
namespace {

constexpr uint32_t kRestoreFactorySettings = 0x91D5A06E;
constexpr uint16_t kNameRegister = 60500;
constexpr uint16_t kNameRegisterCount = 20;
constexpr uint32_t kNameAddress = kIdentitySettingsPage;  // 40 bytes of name text

struct PreparationState {
  uint32_t reg4990 = 0;
  uint16_t reg48004 = 0;
  uint16_t reg43990 = 0;
};

// Values the identity faults put in place of the profile's.
struct IdentityOverrides {
  bool serial = false;
  uint32_t serial_value = 0;
  bool mac = false;
  uint64_t mac_value = 0;
};

Status Accept() { return Status::Ok(); }

bool ParseMac(const std::string& text, uint64_t* mac) {
  if (text.size() != 12) return false;
  uint64_t value = 0;
  for (char c : text) {
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    if (digit < 0) return false;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  *mac = value;
  return true;
}

void DeclareFaults(Faults& faults) {
  faults.Declare("wrong-product-id", FaultValue::kNumber, true,
                 "product id register 60000 reports F (default 3.0)");
  faults.Declare("old-fw", FaultValue::kNumber, true, "firmware version F (default 1.0210)");
  faults.Declare("wrong-bs", FaultValue::kNumber, true,
                 "bootstrap version F (default 0.9400, wrong for flash chip 66)");
  faults.Declare("flash-chip", FaultValue::kInteger, false, "flash chip code N (66, 74, other)");
  faults.Declare("hw-version", FaultValue::kNumber, false, "hardware version F");
  faults.Declare("old-wifi", FaultValue::kNumber, true, "WiFi module version F (default 3.10)");
  faults.Declare("no-sd", FaultValue::kNone, false, "the Pro's SD card is not mounted");
  faults.Declare("non-factory", FaultValue::kNone, false,
                 "startup settings are not factory settings until restored");
  faults.Declare("serial-mismatch", FaultValue::kInteger, true,
                 "serial register reports N whatever flash holds (default 520012345)");
  faults.Declare("bad-mac", FaultValue::kText, true,
                 "MAC register reports HEX12 whatever flash holds (default FFFFFFFFFFFF)",
                 [](const std::string& text) {
                   uint64_t mac;
                   return ParseMac(text, &mac);
                 });
}

}  // namespace

uint32_t SerialFromFlash(const K4Device& device) {
  uint8_t record[12];
  device.flash().Read(kSerialRecord, record, sizeof record);
  const uint32_t marker = uint32_t{record[0]} | (uint32_t{record[1]} << 8) |
                          (uint32_t{record[2]} << 16) | (uint32_t{record[3]} << 24);
  const uint32_t serial = uint32_t{record[8]} | (uint32_t{record[9]} << 8) |
                          (uint32_t{record[10]} << 16) | (uint32_t{record[11]} << 24);
  if (marker != kSerialRecordMarker || serial == 0xFFFFFFFFu) return kDefaultSerial;
  return serial;
}

uint64_t MacFromFlash(const K4Device& device) {
  uint8_t record[8];
  device.flash().Read(kMacRecord, record, sizeof record);
  uint64_t mac = 0;
  bool blank = true;
  for (int i = 2; i < 8; ++i) {
    mac = (mac << 8) | record[i];
    blank = blank && record[i] == 0xFF;
  }
  return blank ? kDefaultMac : mac;
}

void AttachIdentity(K4Device& device) {
  Faults& faults = device.faults();
  DeclareFaults(faults);

  // What this unit reports, with the faults applied.
  Profile p = device.profile();
  if (faults.Has("wrong-product-id")) {
    p.product_id = static_cast<float>(faults.Number("wrong-product-id", 3.0));
  }
  if (faults.Has("old-fw"))
    p.firmware_version = static_cast<float>(faults.Number("old-fw", 1.0210));
  if (faults.Has("wrong-bs")) {
    p.bootstrap_version = static_cast<float>(faults.Number("wrong-bs", 0.9400));
  }
  if (faults.Has("flash-chip"))
    p.flash_chip = static_cast<uint32_t>(faults.Integer("flash-chip", 66));
  if (faults.Has("hw-version")) {
    p.hardware_version = static_cast<float>(faults.Number("hw-version", p.hardware_version));
  }
  if (faults.Has("old-wifi")) p.wifi_version = static_cast<float>(faults.Number("old-wifi", 3.10));
  if (faults.Has("no-sd")) p.sd_card = false;

  IdentityOverrides& overrides = device.State<IdentityOverrides>();
  if (faults.Has("serial-mismatch")) {
    overrides.serial = true;
    overrides.serial_value = static_cast<uint32_t>(faults.Integer("serial-mismatch", 520012345));
  }
  if (faults.Has("bad-mac")) {
    overrides.mac = true;
    overrides.mac_value = 0xFFFFFFFFFFFFull;
    ParseMac(faults.Text("bad-mac", "FFFFFFFFFFFF"), &overrides.mac_value);
  }

  IdentityState& id = device.State<IdentityState>();
  id.startup_settings = faults.Has("non-factory") ? 0 : 1;
  device.OnPowerUp([&device, &id, &overrides] {
    id.serial = overrides.serial ? overrides.serial_value : SerialFromFlash(device);
    id.mac = overrides.mac ? overrides.mac_value : MacFromFlash(device);
  });

  RegisterMap& regs = device.registers();
  const char* owner = "identity";
  regs.AddU32(
      60000, [v = FloatBits(p.product_id)] { return v; }, nullptr, owner);
  regs.AddFloat(
      60002, [v = p.hardware_version] { return v; }, nullptr, owner);
  regs.AddFloat(
      60004, [v = p.firmware_version] { return v; }, nullptr, owner);
  regs.AddFloat(
      60006, [v = p.bootstrap_version] { return v; }, nullptr, owner);
  regs.AddFloat(
      60008, [v = p.pro() ? p.wifi_version : 0.0f] { return v; }, nullptr, owner);
  regs.AddU32(
      60010, [v = p.options()] { return v; }, nullptr, owner);
  regs.AddU32(
      60040, [v = p.flash_chip] { return v; }, nullptr, owner);
  regs.AddU32(
      60028, [&id] { return id.serial; }, nullptr, owner);
  regs.AddRead(
      60020, 4,
      [&id](const Access&, uint16_t address, uint16_t* words, size_t count) {
        const uint16_t all[4] = {0, static_cast<uint16_t>(id.mac >> 32),
                                 static_cast<uint16_t>(id.mac >> 16),
                                 static_cast<uint16_t>(id.mac)};
        for (size_t i = 0; i < count; ++i) words[i] = all[address - 60020 + i];
        return Status::Ok();
      },
      owner);

  // Device name: 40 bytes of text kept in the settings page, so it survives power cycles.
  FlashMemory& flash = device.flash();
  regs.Add(
      kNameRegister, kNameRegisterCount,
      [&flash](const Access&, uint16_t address, uint16_t* words, size_t count) {
        uint8_t bytes[2 * kNameRegisterCount];
        flash.Read(kNameAddress + 2u * (address - kNameRegister), bytes, count * 2);
        for (size_t i = 0; i < count; ++i) {
          words[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        }
        return Status::Ok();
      },
      [&flash](const Access&, uint16_t address, const uint16_t* words, size_t count) {
        uint8_t bytes[2 * kNameRegisterCount];
        for (size_t i = 0; i < count; ++i) {
          bytes[2 * i] = static_cast<uint8_t>(words[i] >> 8);
          bytes[2 * i + 1] = static_cast<uint8_t>(words[i]);
        }
        flash.Replace(kNameAddress + 2u * (address - kNameRegister), bytes, count * 2);
        return Status::Ok();
      },
      owner);

  // Startup settings and the command that restores the factory ones.
  regs.AddU32(
      49000, [&id] { return id.startup_settings; }, nullptr, owner);
  regs.AddU32(
      49004, nullptr,
      [&id](uint32_t command) {
        if (command != kRestoreFactorySettings) return Status::IllegalValue();
        id.startup_settings = 1;
        return Status::Ok();
      },
      owner);

  // Real-time clock: seconds since 1970; writing 61504 sets it.
  regs.AddU32(
      61500,
      [&device, &id] { return static_cast<uint32_t>(device.NowSeconds() + id.rtc_offset_s); },
      nullptr, owner);
  regs.AddU32(
      61504, nullptr,
      [&device, &id](uint32_t seconds) {
        id.rtc_offset_s = static_cast<int64_t>(seconds) - device.NowSeconds();
        return Status::Ok();
      },
      owner);

  // Soft reset: the answer goes out, then the device starts over (connections drop, new ones
  // are taken at once).
  regs.AddU32(
      61994, nullptr,
      [&device](uint32_t) {
        device.Restart(0);
        return Status::Ok();
      },
      owner);

  // Written by the station when it opens the device.
  PreparationState& prep = device.State<PreparationState>();
  regs.AddU32(
      4990, [&prep] { return prep.reg4990; },
      [&prep](uint32_t v) {
        prep.reg4990 = v;
        return Accept();
      },
      owner);
  regs.AddWords(48004, 1, &prep.reg48004, true, owner);
  regs.AddWords(43990, 1, &prep.reg43990, true, owner);
  // Owned by the network (48003) and analog (48005, 30014) components; accepted until they
  // attach their own handlers.
  regs.AddPlaceholder(48003, 1, "placeholder: network");
  regs.AddPlaceholder(48005, 1, "placeholder: analog");
  regs.AddPlaceholder(30014, 2, "placeholder: analog");
}

}  // namespace provar::k4
