// A runner's plan for a test: rows with these names and functions, in this order.
#pragma once

#include "src/sequencer/test_runner.h"

namespace provar::testing {

inline void SetPlanRows(TestRunner& runner, const char* const* names, const TestFunction* functions,
                        int count) {
  for (int i = 0; i < count; ++i) {
    runner.mutable_rows()[i].name = names[i];
    runner.mutable_rows()[i].function = functions[i];
  }
  runner.context().row_count = count;
}

}  // namespace provar::testing
