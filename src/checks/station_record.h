// The text records the station leaves in device flash (the manufacturing record and the
// calibration log) open alike: a heading, the time of the test, the program and library
// versions, the jig and the device's versions.
#pragma once

#include <cstddef>

#include "src/sequencer/test_context.h"

namespace provar {

// Fills record (capacity bytes, terminated) with the heading and the shared lines, taking the
// time and the library version now. Further lines are appended with text::Append.
void BeginStationRecord(const TestContext* ctx, const char* heading, char* record, size_t capacity);

}  // namespace provar
