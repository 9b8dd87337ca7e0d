// Text the command line prints from the store: a device's history and a full dump.
#pragma once

#include <cstdint>
#include <string>

#include "testserver/store/result_store.h"

namespace provar::testserver {

// "2026-12-12T14:30:41.123Z"
std::string FormatTime(int64_t time_ms);

// Readable history of one device: serial, MAC(s), every upload with its time and rows.
std::string FormatHistory(const DeviceHistory& history);

// Dump lines: one record per line, fields separated by tabs, in a stable order. Inside texts,
// tab, line ends and backslash are escaped (\t \r \n \\), and every other control byte and
// NUL as \xHH, so each record stays one line and no byte is lost:
//   serial <tab> value <tab> station <tab> connection <tab> time_ms
//   mac <tab> 12 hex digits <tab> device serial (0: not known) <tab> station <tab> connection
//       <tab> time_ms
//   upload <tab> id <tab> kind <tab> device (16 hex digits) <tab> station <tab> connection
//       <tab> time_ms <tab> row count
//   row <tab> upload id <tab> position <tab> name <tab> status <tab> details <tab> value
std::string DumpSerial(const AllocationRecord& record);
std::string DumpMac(const AllocationRecord& record);
// The upload line followed by its row lines.
std::string DumpUpload(const UploadRecord& record);

}  // namespace provar::testserver
