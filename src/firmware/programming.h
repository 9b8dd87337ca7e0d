// Programming an image into device flash: a step-by-step procedure (one page per step) that
// erases the image's firmware region and info page, writes body and header, and for the first
// image family restarts the device and waits for it.
#pragma once

#include <cstdint>

#include "src/firmware/image_file.h"
#include "src/firmware/image_region.h"

namespace provar {

// States of the procedure, in order.
enum ProgrammingState : int32_t {
  kStateCheckDevice = 0,
  kStateCheckFile = 1,
  kStateErasing = 2,
  kStateEraseInfo = 3,
  kStateWriting = 4,
  kStateWriteInfo = 5,
  kStateRestart = 6,
  kStateWaiting = 7,
  kStateFinalCheck = 8,
};

// Device restart: this value written to the restart register.
inline constexpr int32_t kRestartRegister = 61996;
inline constexpr uint32_t kRestartValue = 0x7A3E5B08;

// Name of a state as shown on the console ("Erasing: ", "Final Check\r\n", ...).
const char* ProgrammingStateName(int32_t state);

// Programs the image file `name`: 0 when done, else the first failing step's code (also
// printed on the console). Shows the states and page counts while it works.
int32_t ProgramImage(int32_t handle, const char* name);

// Puts the procedure back at its first state with both counters at 0.
void ResetProgramming();

// The state in force.
int32_t CurrentProgrammingState();

// Does one step of the state in force and moves the state on. `progress` and `total` report
// pages erased, pages written or seconds waited in the erasing, writing and waiting states.
int32_t ProgrammingStep(int32_t handle, ImageFile* image, uint32_t image_id, int32_t* done,
                        int32_t* progress, int32_t* total);

}  // namespace provar
