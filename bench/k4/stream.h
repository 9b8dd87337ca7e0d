// Streaming of register values (functions 0x41-0x43): scans of the listed registers, produced
// at the requested rate by the device clock from the moment of the start.
#pragma once

#include <cstdint>

namespace provar::k4 {

class K4Device;

inline constexpr uint16_t kRegStreamSettling = 4008;  // float, microseconds before each scan
inline constexpr double kMaxStreamSamplesPerSecond = 100000.0;
// Scans the device keeps ready; older ones are lost when the host does not keep up.
inline constexpr int64_t kStreamBufferScans = 16384;

// Fault options: the value streamed for one scan-list address is replaced.
inline constexpr char kFaultStreamValue[] = "stream-value";
inline constexpr char kFaultStreamValueAddress[] = "stream-value-address";
inline constexpr int64_t kDefaultStreamFaultAddress = 2;

// Installs the stream handler, claims the settling register and declares the faults.
void AttachStream(K4Device& device);

}  // namespace provar::k4
