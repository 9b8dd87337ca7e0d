// The components of the virtual device. Each lives in its own file and attaches itself to the
// device: register handlers, power-up hooks, fault declarations, its state.
#pragma once

namespace provar::k4 {

class K4Device;

// Attaches every component below, in order (K4Device::Create calls it).
void AttachComponents(K4Device& device);

void AttachIdentity(K4Device& device);      // identity.cc: versions, serial/MAC, name, RTC, reset
void AttachFlashPort(K4Device& device);     // flash_port.cc: registers 61800-61847
void AttachNetwork(K4Device& device);       // network.cc: Ethernet, WiFi, interface register
void AttachStream(K4Device& device);        // stream.cc: functions 0x41-0x43, register 4008
void AttachFirmware(K4Device& device);      // firmware.cc: restart register 61996
void AttachDigitalLines(K4Device& device);  // dio.cc: 23 lines, registers 2000-2703
void AttachJig(K4Device& device);           // jig.cc: jig wiring and memory record (5100, 5160)
void AttachAnalog(K4Device& device);        // analog.cc: inputs, DACs, source, temperatures
void AttachCalibrationPhysics(K4Device& device);  // calibration_physics.cc: out-of-tolerance unit

}  // namespace provar::k4
