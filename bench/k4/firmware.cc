// Image programming, device side. The image regions and info pages are plain keyed flash (the
// flash port serves them); what the firmware adds is the restart register: the restart value
// makes the device boot the image in its flash again. The answer to that write still goes out,
// then every connection drops and none is taken until the bootstrap has brought the device back.
#include "bench/k4/components.h"
#include "bench/k4/device.h"

namespace provar::k4 {
namespace {

constexpr uint16_t kRestartRegister = 61996;
constexpr uint32_t kRestartValue = 0x7A3E5B08;
// Well inside the shortest wait a station allows for a restart (14 s).
constexpr int64_t kRestartDownMs = 8000;

}  // namespace

void AttachFirmware(K4Device& device) {
  device.faults().Declare("restart-down", FaultValue::kInteger, false,
                          "after a restart (61996) the device is back only after MS milliseconds"
                          " (default 8000)");
  int64_t down_ms = device.faults().Integer("restart-down", kRestartDownMs);
  if (down_ms < 0) down_ms = 0;
  if (down_ms > UINT32_MAX) down_ms = UINT32_MAX;
  K4Device* self = &device;
  device.registers().AddU32(
      kRestartRegister, nullptr,
      [self, down_ms](uint32_t value) {
        // Any other value is a host's mistake, not a reason to drop every connection.
        if (value != kRestartValue) return Status::IllegalValue();
        self->Restart(static_cast<uint32_t>(down_ms));
        return Status::Ok();
      },
      "firmware");
}

}  // namespace provar::k4
