// The static test plans and their selection by StationMode.
#pragma once

#include <cstdint>

#include "src/sequencer/test_context.h"
#include "src/sequencer/test_row.h"

namespace provar {

struct TestPlanEntry {
  const char* name;
  int32_t kind;  // always 2: a test function
  TestFunction function;
  uint32_t select;
  uint32_t exclude;
};

inline constexpr uint32_t kSelectAll = 0x40000000;  // every selected mode bit must be present

// One entry of the test module's entry table.
struct ModuleEntry {
  const char* name;
  int32_t kind;
  int32_t (*function)(TestContext*, TestRow*, const char**);
};

// Fills up to 50 rows from the plan chosen by the context's StationMode, sets the row count and
// the resume index, hands out the module name. Always returns 0.
int32_t GetTestList(TestContext* ctx, TestRow* rows, const char** module_name);

// The test module's entry table, ended by an entry whose function is null.
extern const ModuleEntry kModuleEntries[];

// The plans, each ended by an all-zero entry.
extern const TestPlanEntry kFullPlan[];
extern const TestPlanEntry kQuickPlan[];

}  // namespace provar
