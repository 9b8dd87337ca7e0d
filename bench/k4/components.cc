/*
 * Attaches every component in a fixed order, which is also the order in which their power-up hooks
 * later run.
 */
#include "bench/k4/components.h"

#include "bench/k4/device.h"

namespace provar::k4 {

void AttachComponents(K4Device& device) {
  AttachIdentity(device);
  AttachFlashPort(device);
  AttachNetwork(device);
  AttachStream(device);
  AttachFirmware(device);
  AttachDigitalLines(device);
  AttachJig(device);
  AttachAnalog(device);
  AttachCalibrationPhysics(device);
}

}  // namespace provar::k4
