/*
 * One row of a run table: a test's name and function, its status and result text.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/sequencer/test_context.h"

namespace provar {

inline constexpr size_t kDetailsSize = 200;

struct TestRow {
  const char* name = nullptr;
  int32_t status = kStatusNotRun;
  char details[kDetailsSize] = {};
  TestFunction function = nullptr;
};

}  // namespace provar
