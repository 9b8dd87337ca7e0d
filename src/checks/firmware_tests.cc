#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/os/regular_file.h"
#include "src/checks/test_functions.h"
#include "src/device/flash.h"
#include "src/firmware/file_search.h"
#include "src/firmware/programming.h"

namespace provar {
namespace {

constexpr char kRecoveryPrefix[] = "K4recovery_";
constexpr char kWebPagesPrefix[] = "PackedWebPages";
constexpr uint32_t kWebPagesRegionSize = 0x200000;

// The decimal number right after the prefix in a recovery file's name is its version times 10000.
double RecoveryVersionFromName(const char* name) {
  long number = std::strtol(name + sizeof kRecoveryPrefix - 1, nullptr, 10);
  if (number > INT_MAX) number = INT_MAX;
  if (number < INT_MIN) number = INT_MIN;
  return static_cast<int>(number) / 10000.0;
}

// Web pages are written in whole 32-bit words and one word more, zero padded.
uint32_t WebPagesWriteLength(uint32_t file_length) { return (file_length & ~3u) + 4; }

}  // namespace

int32_t LoadRecoveryImageTest(TestContext* ctx) {
  char name[kImageFileNameSize];
  FindImageFile(kRecoveryPrefix, name);
  int32_t result = ProgramImage(ctx->main_handle, name);
  if (result != 0) {
    ctx->EL = kStatusFatal;
    const char* image_error = ImageErrorText(result);
    if (image_error != nullptr && result != kImageRefused) {
      SetMsg(ctx, "Bad Image: %s", image_error);
      AppendMsg(ctx, " (%i)", result);
    } else {
      SetCommError(ctx, result);
    }
    return 1;
  }
  SetMsg(ctx, "Recovery Image %0.04f Loaded", RecoveryVersionFromName(name));
  ctx->EL = kStatusPassed;
  return 0;
}

int32_t LoadWebPagesTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  char name[kImageFileNameSize];
  FindImageFile(kWebPagesPrefix, name);
  int64_t size = -1;
  std::FILE* file = files::OpenRegularFile(name, &size);
  if (file == nullptr) {
    ctx->EL = kStatusError;
    SetMsg(ctx, "No webpage file found.");
    return 1;
  }
  // The region must hold the whole padded write (at most 4 bytes more than the file); a larger
  // write would run into the firmware region behind it, so it is refused before erasing, and
  // before a byte is read.
  if (size >= static_cast<int64_t>(kWebPagesRegionSize)) {
    std::fclose(file);
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Webpage file too large: %lli bytes", static_cast<long long>(size));
    return 1;
  }
  const long length = static_cast<long>(size);
  std::vector<uint8_t> buffer(static_cast<size_t>(length) + 16, 0);
  size_t read = std::fread(buffer.data(), 1, static_cast<size_t>(length), file);
  std::fclose(file);
  if (read != static_cast<size_t>(length)) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Could not read webpage file.");
    return 1;
  }

  // A page left unerased would keep old bits under the new pages, so a failed erase ends here.
  for (uint32_t page = 0; page < kWebPagesRegionSize; page += kFlashPageSize) {
    int32_t code = FlashErase(ctx->main_handle, kKeyWebPages, page);
    if (code != 0) {
      SetCommError(ctx, code);
      return 1;
    }
  }
  uint32_t write_length = WebPagesWriteLength(static_cast<uint32_t>(length));
  int32_t code = FlashWrite(ctx->main_handle, kKeyWebPages, 0, write_length, buffer.data());
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  SetMsg(ctx, "Loaded");
  AppendMsg(ctx, " %i bytes", static_cast<int>(length));
  return 0;
}

}  // namespace provar
