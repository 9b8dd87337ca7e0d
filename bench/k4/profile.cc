/*
 * Builds the two model profiles and converts model names; the options word comes from the
 * profile's model and SD flag.
 */
#include "bench/k4/profile.h"

#include <cstring>

namespace provar::k4 {

uint32_t Profile::options() const {
  uint32_t word = 0;
  // Bits are set only for the Pro, so a plain K4 reports 0 even with sd_card set.
  if (pro()) {
    word |= 1u;
    if (sd_card) word |= 1u << 3;
  }
  return word;
}

Profile Profile::K4() {
  Profile p;
  p.model = Model::kK4;
  p.wifi_version = 0.0f;  // no WiFi module on the plain K4
  p.sd_card = false;
  return p;
}

Profile Profile::K4Pro() { return Profile{}; }

bool ParseModel(const char* text, Model* model) {
  if (!text) return false;
  if (std::strcmp(text, "k4") == 0) {
    *model = Model::kK4;
    return true;
  }
  if (std::strcmp(text, "k4pro") == 0) {
    *model = Model::kK4Pro;
    return true;
  }
  return false;
}

const char* ModelName(Model model) { return model == Model::kK4 ? "k4" : "k4pro"; }

}  // namespace provar::k4
