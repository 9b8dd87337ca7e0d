// "Load Recovery Image" and "Load web pages" against the virtual K4.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/console.h"
#include "src/checks/test_functions.h"
#include "src/device/flash.h"
#include "src/firmware/programming.h"
#include "unittests/firmware/firmware_bench.h"
#include "unittests/support/pipe_guard.h"

namespace provar {
namespace {

using testing::FirmwareBench;

// Each row is one "Load Recovery Image" case: the image file to write, its body size, and the
// status, message and return value the test function must produce.
struct RecoveryCase {
  const char* label;
  const char* file;  // nullptr: no recovery file
  size_t body_size;
  int32_t el;
  const char* msg;
  int32_t result;
};

class LoadRecoveryImage : public ::testing::TestWithParam<RecoveryCase> {};

// Every image carries header version 0.7123 whatever its name, so the message's version can only
// come from the file name, while the info page must still hold 0.7123.
TEST_P(LoadRecoveryImage, ReportsVersionFromTheFileName) {
  const RecoveryCase& c = GetParam();
  FirmwareBench bench;
  k4image::ImageContents contents;
  contents.image_id = k4image::kRecoveryIdFirmwareB;
  contents.version = 0.7123f;
  contents.body = k4image::GenerateBody(c.body_size, 3);
  if (c.file) bench.WriteImage(c.file, contents);
  // The stray file is present in every case; in no_file it is the only file, and the test must
  // still fail with a comm error.
  bench.dir().Write("notes.txt", "not an image");
  TestContext ctx;
  ctx.main_handle = bench.handle();
  console::ConsoleCapture console;
  EXPECT_EQ(LoadRecoveryImageTest(&ctx), c.result);
  EXPECT_EQ(ctx.EL, c.el);
  EXPECT_STREQ(ctx.Msg, c.msg);
  if (c.result == 0) {
    // What "Recovery Version" reads back: the header's version, bytes 8 to 11.
    uint8_t info[128] = {};
    // Reads the first 128 bytes of the info page at 0x382000 (the second firmware family's,
    // matching kKeyInfoB) and rebuilds bytes 8 to 11 most significant first into float bits.
    ASSERT_EQ(FlashRead(bench.handle(), kKeyInfoB, 0x382000, sizeof info, info), 0);
    uint32_t bits =
        uint32_t{info[8]} << 24 | uint32_t{info[9]} << 16 | uint32_t{info[10]} << 8 | info[11];
    EXPECT_FLOAT_EQ(std::bit_cast<float>(bits), 0.7123f);
  } else {
    // On failure the error code is also echoed to the console after a blank line.
    EXPECT_NE(console.Text().find("\r\nError: "), std::string::npos);
  }
}

// The expectations read the digits after the underscore as a number over 10000: "10188" gives
// 1.0188, no digits give 0.0000, and " +250" gives 0.0250. 4095 bytes is one under a 4096-byte
// page.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadRecoveryImage,
    ::testing::Values(RecoveryCase{"version_from_name", "K4recovery_10188.bin", 4096, kStatusPassed,
                                   "Recovery Image 1.0188 Loaded", 0},
                      RecoveryCase{"no_digits", "K4recovery_.bin", 4096, kStatusPassed,
                                   "Recovery Image 0.0000 Loaded", 0},
                      RecoveryCase{"blank_and_sign", "K4recovery_ +250.bin", 4096, kStatusPassed,
                                   "Recovery Image 0.0250 Loaded", 0},
                      RecoveryCase{"no_file", nullptr, 4096, kStatusFatal, "Comm Error: (12345)",
                                   1},
                      RecoveryCase{"short_body", "K4recovery_10188.bin", 4095, kStatusFatal,
                                   "Bad Image: image body shorter than one page (12347)", 1}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.label; });

// The web pages are written from address 0 up to this bound, 0x200000 bytes.
constexpr uint32_t kWebRegion = 0x200000;

struct WebCase {
  const char* label;
  long file_size;  // -1: no file
  int32_t el;
  const char* msg;
  int32_t result;
  // The expected lengths are the whole 4-byte words of the size plus one more word: 1001 and 1000
  // both give 1004, 0 gives 4, and 0x1FFFFF gives 0x200000.
  uint32_t written;  // bytes written from address 0 (0: nothing may change)
};

class LoadWebPages : public ::testing::TestWithParam<WebCase> {};

TEST_P(LoadWebPages, WritesPaddedFileIntoErasedRegion) {
  const WebCase& c = GetParam();
  FirmwareBench bench;
  // Pages filled before the run: the first two pages of the region, its last page, and the first
  // page past it; untouched bytes keep reading 0x5A.
  bench.Mark(0, 2 * 4096);
  bench.Mark(kWebRegion - 4096, 4096);
  bench.Mark(kWebRegion, 4096);  // first page of the region behind
  std::vector<uint8_t> content;
  if (c.file_size >= 0) {
    content = k4image::GenerateBody(static_cast<size_t>(c.file_size), 11);
    bench.dir().Write("PackedWebPages_k4.bin", std::string(content.begin(), content.end()));
  }
  TestContext ctx;
  ctx.main_handle = bench.handle();
  // Preset to fatal so that a passing status has to be set by the test function, not left over
  // from the context.
  ctx.EL = kStatusFatal;
  EXPECT_EQ(LoadWebPagesTest(&ctx), c.result);
  EXPECT_EQ(ctx.EL, c.el);
  EXPECT_STREQ(ctx.Msg, c.msg);

  EXPECT_TRUE(bench.All(kWebRegion, 4096, 0x5A));  // never touched
  if (c.written == 0) {
    EXPECT_TRUE(bench.requests().empty());
    EXPECT_TRUE(bench.All(0, 2 * 4096, 0x5A));
    return;
  }
  // 0x200000 / 4096 = 512 requests to 61820 (the register the erases go to in
  // programming_test.cc), the same count for every accepted size, the empty file included.
  EXPECT_EQ(bench.WritesTo(61820).size(), 512u);
  std::vector<uint8_t> expected = content;
  expected.resize(c.written, 0);  // zero padding up to the written length
  EXPECT_EQ(bench.Flash(0, c.written), expected);
  uint32_t rest = kWebRegion - c.written;
  // Behind the written bytes, up to three pages (fewer if the region ends first) must read 0xFF:
  // erased but not written.
  EXPECT_TRUE(bench.All(c.written, rest < 3 * 4096 ? rest : 3 * 4096, 0xFF));
  // The region's last page must be erased as well whenever the file stops short of it.
  if (c.written < kWebRegion) {
    EXPECT_TRUE(bench.All(kWebRegion - 4096, 4096, 0xFF));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadWebPages,
    ::testing::Values(WebCase{"odd_size", 1001, kStatusPassed, "Loaded 1001 bytes", 0, 1004},
                      WebCase{"whole_words", 1000, kStatusPassed, "Loaded 1000 bytes", 0, 1004},
                      WebCase{"empty", 0, kStatusPassed, "Loaded 0 bytes", 0, 4},
                      WebCase{"fills_region", 0x1FFFFF, kStatusPassed, "Loaded 2097151 bytes", 0,
                              kWebRegion},
                      WebCase{"missing", -1, kStatusError, "No webpage file found.", 1, 0},
                      WebCase{"larger_than_region", 0x200000, kStatusFatal,
                              "Webpage file too large: 2097152 bytes", 1, 0}),
    [](const ::testing::TestParamInfo<WebCase>& info) { return info.param.label; });

// "exception=61820:2352" makes the bench fail requests to 61820 with code 2352; the code becomes
// the Comm Error number, no write request follows, and the marked page keeps its 0x5A.
TEST(LoadWebPagesFailure, EraseFailureStopsBeforeWriting) {
  FirmwareBench bench({"exception=61820:2352"});
  bench.Mark(0, 4096);
  bench.dir().Write("PackedWebPages.bin", "<html></html>");
  TestContext ctx;
  ctx.main_handle = bench.handle();
  EXPECT_EQ(LoadWebPagesTest(&ctx), 1);
  EXPECT_EQ(ctx.EL, kStatusFatal);
  EXPECT_STREQ(ctx.Msg, "Comm Error: (2352)");
  EXPECT_TRUE(bench.WritesTo(61830).empty());
  EXPECT_TRUE(bench.All(0, 4096, 0x5A));
}

// Here it is a write request to 61830 that fails, and its code 2353 is reported the same way.
TEST(LoadWebPagesFailure, WriteFailureIsFatal) {
  FirmwareBench bench({"exception=61830:2353"});
  bench.dir().Write("PackedWebPages.bin", "<html></html>");
  TestContext ctx;
  ctx.main_handle = bench.handle();
  EXPECT_EQ(LoadWebPagesTest(&ctx), 1);
  EXPECT_EQ(ctx.EL, kStatusFatal);
  EXPECT_STREQ(ctx.Msg, "Comm Error: (2353)");
}

// Odd files where an image is expected: a named pipe is passed over (never opened, the
// station would wait for a writer for good), and a file larger than any region is refused from
// its size before a byte of it is read. Neither reaches the device's flash.
struct OddFileCase {
  const char* label;
  bool web_pages;  // false: "Load Recovery Image"
  bool pipe;       // false: a 1.5 GB sparse file
  int32_t el;
  const char* msg;
};

class OddImageFile : public ::testing::TestWithParam<OddFileCase> {};

TEST_P(OddImageFile, IsRefusedWithoutWaitingOrReadingIt) {
  const OddFileCase& c = GetParam();
  FirmwareBench bench;
  // Both functions are given the name they look for, as a pipe or as a 4-byte file grown to
  // 1,500,000,000 bytes without writing the rest.
  const std::string name = c.web_pages ? "PackedWebPages_k4.bin" : "K4recovery_10188.bin";
  if (c.pipe) {
    ASSERT_TRUE(testing::MakePipe(name));
  } else {
    bench.dir().Write(name, "TZNB");
    std::filesystem::resize_file(name, 1'500'000'000);
  }
  TestContext ctx;
  ctx.main_handle = bench.handle();
  console::ConsoleCapture console;
  int32_t result = 0;
  // The call must return within the helper's limit; a station that opened the pipe would wait
  // there.
  EXPECT_TRUE(testing::FinishesWithin(
      [&] { result = c.web_pages ? LoadWebPagesTest(&ctx) : LoadRecoveryImageTest(&ctx); }, name));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ctx.EL, c.el);
  EXPECT_STREQ(ctx.Msg, c.msg);
  EXPECT_TRUE(bench.WritesTo(61820).empty()) << "nothing erased";
  EXPECT_TRUE(bench.WritesTo(61830).empty()) << "nothing written";
}

// A pipe counts as no file at all: the same Comm Error 12345 as no_file for the recovery image,
// and "No webpage file found." for the web pages.
INSTANTIATE_TEST_SUITE_P(
    Files, OddImageFile,
    ::testing::Values(
        OddFileCase{"recovery_pipe", false, true, kStatusFatal, "Comm Error: (12345)"},
        OddFileCase{"recovery_sparse", false, false, kStatusFatal,
                    "Bad Image: image file larger than its flash region (12349)"},
        OddFileCase{"web_pages_pipe", true, true, kStatusError, "No webpage file found."},
        OddFileCase{"web_pages_sparse", true, false, kStatusFatal,
                    "Webpage file too large: 1500000000 bytes"}),
    [](const ::testing::TestParamInfo<OddFileCase>& info) { return info.param.label; });

}  // namespace
}  // namespace provar
