// Any bytes as the configuration file: loading must stay within the table's bounds and every
// lookup must find a terminated value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/config/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  provar::ClearConfigTable();
  if (size > 0) {
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) return 0;
    int32_t count = -1;
    provar::LoadConfigStream(file, &count);
    std::fclose(file);
    if (count < 0 || count > provar::kConfigSlots) std::abort();
  }
  const provar::ConfigEntry* table = provar::ConfigTable();
  for (int i = 0; i < provar::kConfigSlots; ++i) {
    char text[provar::kConfigTextSize];
    if (provar::GetConfigText(table[i].name, text) != 0) std::abort();
    if (std::memchr(text, 0, sizeof text) == nullptr) std::abort();
    double number = 0.0;
    if (provar::GetConfigNumber(table[i].name, &number) != 0) std::abort();
  }

  // The same bytes as one line.
  char line[provar::kConfigTextSize] = {};
  std::memcpy(line, data, size < sizeof line - 1 ? size : sizeof line - 1);
  provar::ConfigEntry entry;
  provar::ParseConfigLine(line, &entry);
  if (entry.name[sizeof entry.name - 1] != 0 || entry.value[sizeof entry.value - 1] != 0) {
    std::abort();
  }
  return 0;
}
