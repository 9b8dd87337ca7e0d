/*
 * Programs an image as a state machine that ProgramImage drives one step at a time. The steps are:
 * check the device, check the file, erase the region page by page, erase the info page, write the
 * body page by page, write the header, then optionally restart and wait. Each ProgrammingStep call
 * does one unit of work and advances g_programming, the single shared state, which
 * ResetProgramming must clear before a run. The loop ends at the first non-zero code or when done
 * is set.
 */
#include "src/firmware/programming.h"

#include <cinttypes>

#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "src/device/feedback.h"
#include "src/device/flash.h"
#include "src/device/register_ops.h"

namespace provar {
namespace {

// ProgrammingStateName indexes this array by the state value itself, so the entries follow the
// states' numeric order.
constexpr const char* kStateNames[] = {
    "Checking Morvane Device\r\n",
    "Checking Upgrade File\r\n",
    "Erasing: ",
    "Erasing Info Page\r\n",
    "Writing: ",
    "Writing Info Page\r\n",
    "Restarting\r\n",
    "Waiting: ",
    "Final Check\r\n",
};

constexpr int32_t kFirmwareVersionRegister = 60004;
constexpr int32_t kBootstrapVersionRegister = 60006;
// Bootstraps from 0.89 on come back from a restart sooner.
constexpr double kQuickRestartBootstrap = 0.89;
// Seconds to wait after a restart; CheckDevice picks the value, so a bootstrap of 0.95 gives 14
// and 0.85 gives 40.
constexpr int32_t kQuickRestartWaitS = 14;
constexpr int32_t kSlowRestartWaitS = 40;
// Each Waiting step sleeps this long, so the wait is polled about ten times a second.
constexpr uint32_t kWaitPollMs = 100;

// The procedure's state: one set for the whole program, reset by ProgramImage.
struct Programming {
  int32_t state = kStateCheckDevice;
  int32_t erase_counter = 0;
  int32_t write_counter = 0;
  // Set by the file check; every later state programs into this region.
  const ImageRegion* region = nullptr;
  int32_t wait_s = 0;
  // These point into the image's buffer and stay valid only until ProgramImage releases the image
  // after its loop.
  const uint8_t* body = nullptr;
  const uint8_t* header = nullptr;
  // Counts whole pages only: a body length of 10000 gives 2 pages, and its last 1808 bytes are
  // never written.
  int32_t page_count = 0;
  int64_t restart_monotonic_ms = 0;
};

Programming g_programming;

int32_t CheckDevice(int32_t handle) {
  FeedbackOp ops[2];
  MakeReadOp(&ops[0], kFirmwareVersionRegister, 2, kTypeF32);
  MakeReadOp(&ops[1], kBootstrapVersionRegister, 2, kTypeF32);
  int32_t code = FeedbackTransaction(handle, 2, ops);
  if (code != 0) return code;
  double bootstrap = static_cast<double>(ops[1].f32[0]);
  g_programming.wait_s =
      bootstrap >= kQuickRestartBootstrap ? kQuickRestartWaitS : kSlowRestartWaitS;
  g_programming.state = kStateCheckFile;
  return 0;
}

int32_t CheckFile(ImageFile* image, uint32_t image_id) {
  Programming& p = g_programming;
  // Tested before parsing, because ParseImageHeader would pass this status on and it would become
  // the generic kImageRefused.
  if (image->load_status == kImageTooLarge) return kImageFileOverRegion;
  ImageHeader header;
  int32_t status = ParseImageHeader(image, &header);
  const ImageRegion* region = FindImageRegion(image_id);
  if (status != kImageLoaded || region == nullptr) return kImageRefused;
  p.body = image->data.data() + kImageHeaderSize;
  p.header = image->data.data();
  p.page_count = static_cast<int32_t>(header.body_length / kFlashPageSize);
  if (int32_t refused = CheckImageBody(header, image->size, *region)) return refused;
  // The region is set, and the state advances, only after CheckImageBody passes, so no erase runs
  // for a refused body.
  p.region = region;
  p.state = kStateErasing;
  return 0;
}

// Shows the state names and, in the counting states, a compact count every few pages or seconds
// ("Erasing: 16 32 48"), so that the progress stays on one line under the test's row.
class ProgressLine {
 public:
  void Enter(int32_t state) {
    if (state == shown_state_) return;
    if (Counting(shown_state_)) ConsolePrintf("\r\n");
    ConsolePrintf("%s", ProgrammingStateName(state));
    shown_state_ = state;
    last_mark_ = 0;
  }
  void Count(int32_t progress, int32_t total) {
    // Waiting reports the same second over many polls, and the first report is 0, so only progress
    // beyond the last mark is printed.
    if (!Counting(shown_state_) || progress <= last_mark_) return;
    int32_t every = shown_state_ == kStateWaiting ? 5 : 16;
    // Prints a mark every 16 pages or 5 seconds, plus the last one: erasing 120 pages prints 16 32
    // 48 64 80 96 112 120.
    if (progress % every == 0 || progress >= total) {
      // The state's name ends with a blank already.
      ConsolePrintf(last_mark_ == 0 ? "%" PRId32 : " %" PRId32, progress);
      last_mark_ = progress;
    }
  }

 private:
  static bool Counting(int32_t state) {
    return state == kStateErasing || state == kStateWriting || state == kStateWaiting;
  }
  int32_t shown_state_ = -1;
  int32_t last_mark_ = 0;
};

}  // namespace

const char* ProgrammingStateName(int32_t state) {
  if (state < kStateCheckDevice || state > kStateFinalCheck) return "";
  return kStateNames[state];
}

void ResetProgramming() { g_programming = Programming{}; }

int32_t CurrentProgrammingState() { return g_programming.state; }

int32_t ProgrammingStep(int32_t handle, ImageFile* image, uint32_t image_id, int32_t* done,
                        int32_t* progress, int32_t* total) {
  Programming& p = g_programming;
  switch (p.state) {
    case kStateCheckDevice:
      return CheckDevice(handle);
    case kStateCheckFile:
      return CheckFile(image, image_id);
    case kStateErasing: {
      const ImageRegion& region = *p.region;
      // Page n sits n pages above the base, so with a base of 0x200000 the 120th page is at
      // 0x277000. A failed erase still advances the counter, but its non-zero code ends the run.
      int32_t code = FlashErase(
          handle, region.firmware_key,
          region.firmware_base + static_cast<uint32_t>(p.erase_counter) * kFlashPageSize);
      ++p.erase_counter;
      if (p.erase_counter >= region.erase_page_count) p.state = kStateEraseInfo;
      *progress = p.erase_counter;
      *total = region.erase_page_count;
      return code;
    }
    case kStateEraseInfo:
      p.state = kStateWriting;
      // The info page is erased once, after the firmware pages and before any write.
      return FlashErase(handle, p.region->info_key, p.region->info_address);
    case kStateWriting: {
      // The same offset indexes both the body and the region, so page n of the body lands in page
      // n of the flash.
      uint32_t offset = static_cast<uint32_t>(p.write_counter) * kFlashPageSize;
      int32_t code = FlashWrite(handle, p.region->firmware_key, p.region->firmware_base + offset,
                                kFlashPageSize, p.body + offset);
      ++p.write_counter;
      if (p.write_counter >= p.page_count) p.state = kStateWriteInfo;
      *progress = p.write_counter;
      *total = p.page_count;
      return code;
    }
    case kStateWriteInfo:
      p.state = p.region->restart == 1 ? kStateRestart : kStateFinalCheck;
      // The info page receives the 128-byte header only after every body page has been written.
      return FlashWrite(handle, p.region->info_key, p.region->info_address, kImageHeaderSize,
                        p.header);
    case kStateRestart: {
      int32_t code = WriteU32(handle, kRestartRegister, kRestartValue);
      p.state = kStateWaiting;
      p.restart_monotonic_ms = clock::MonotonicMs();
      return code;
    }
    case kStateWaiting: {
      // Measured on the monotonic clock: a step of the calendar clock must neither stretch the
      // wait without end nor cut it short.
      int64_t waited = (clock::MonotonicMs() - p.restart_monotonic_ms) / 1000;
      // The wait is counted in whole seconds: with wait_s at 14, 14.5 s gives 14, which is not
      // below 14, so the state moves on.
      if (waited < p.wait_s) {
        clock::SleepMs(kWaitPollMs);
      } else {
        p.state = kStateFinalCheck;
      }
      *progress = static_cast<int32_t>(waited);
      *total = p.wait_s;
      return 0;
    }
    case kStateFinalCheck:
    // An unknown state also sets done, so the loop cannot spin on it.
    default:
      *done = 1;
      return 0;
  }
}

int32_t ProgramImage(int32_t handle, const char* name) {
  ResetProgramming();
  ImageFile image = LoadImageFile(name, LargestImageFileSize());
  ImageHeader header;
  // An image whose header does not parse gets ID 0, and CheckFile then refuses it on its load
  // status.
  uint32_t image_id = ParseImageHeader(&image, &header) == kImageLoaded ? header.image_id : 0;
  int32_t done = 0;
  int32_t result = 0;
  ProgressLine line;
  while (true) {
    // Called on every pass but prints only on a change of state, so each name appears once, before
    // its first step.
    line.Enter(g_programming.state);
    int32_t progress = 0;
    int32_t total = 0;
    int32_t code = ProgrammingStep(handle, &image, image_id, &done, &progress, &total);
    if (code != 0) {
      ConsolePrintf("\r\nError: %i\r\n", code);
      result = code;
      break;
    }
    line.Count(progress, total);
    if (done) break;
  }
  // Released only after the loop, because the Programming body and header pointers point into this
  // buffer.
  ReleaseImageFile(&image);
  return result;
}

}  // namespace provar
