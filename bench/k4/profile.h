// What kind of unit the virtual device is and the versions it reports.
#pragma once

#include <cstdint>

namespace provar::k4 {

enum class Model { kK4, kK4Pro };

struct Profile {
  Model model = Model::kK4Pro;
  float product_id = 4.0f;           // register 60000 carries this float's bit pattern
  float hardware_version = 1.30f;    // 60002
  float firmware_version = 1.0218f;  // 60004
  float bootstrap_version = 0.95f;   // 60006
  float wifi_version = 3.20f;        // 60008 (0 without the WiFi module)
  uint32_t flash_chip = 66;          // 60040
  bool sd_card = true;               // bit 3 of 60010 (Pro only)
  float recovery_version = 0.6700f;  // written into the recovery info page of a fresh device

  bool pro() const { return model == Model::kK4Pro; }
  // Hardware options word of register 60010: bit 0 Pro, bit 3 SD card mounted.
  uint32_t options() const;

  static Profile K4();
  static Profile K4Pro();
};

// "k4" or "k4pro".
bool ParseModel(const char* text, Model* model);
const char* ModelName(Model model);

}  // namespace provar::k4
