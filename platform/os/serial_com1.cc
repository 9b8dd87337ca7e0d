/*
 * Picks COM1's device: a non-empty PROVAR_COM1 wins over the stored setting, and an empty setting
 * gives null.
 */
#include <cstdlib>

#include "platform/os/serial_port.h"
#include "platform/os/text.h"

namespace provar::serial {
namespace {

char g_com1_setting[256] = {};

}  // namespace

void SetCom1Setting(const char* name) {
  text::Copy(g_com1_setting, sizeof g_com1_setting, name != nullptr ? name : "");
}

const char* Com1Choice() {
  const char* chosen = std::getenv("PROVAR_COM1");
  if (chosen != nullptr && chosen[0] != 0) return chosen;
  return g_com1_setting[0] != 0 ? g_com1_setting : nullptr;
}

}  // namespace provar::serial
