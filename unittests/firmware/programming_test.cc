/*
 * Tests ProgramImage and its stepwise form ProgrammingStep. The device is first checked by reading
 * two version registers, then the image file; the image id selects a flash region whose pages are
 * all erased, along with an info page. The body's whole pages are then written to the region and
 * the 128-byte header to the info page. For the first family the device is then restarted, and the
 * station waits a time that depends on the bootstrap version. FirmwareBench simulates the device:
 * Mark presets bytes, Flash and All read them back, WritesTo lists the requests sent to one
 * address, and options passed in make chosen addresses fail.
 */
#include "src/firmware/programming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/console.h"
#include "src/device/register_ops.h"
#include "unittests/firmware/firmware_bench.h"

namespace provar {
namespace {

using testing::FirmwareBench;
using testing::RequestBlock;

// Region layout the tests rely on: the second family's 32 pages at 0x3E0000 with its info page at
// 0x382000, and the first family's 120 erased pages at 0x200000 with its info page at 0x380000.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kFamilyBBase = 0x3E0000;
constexpr uint32_t kFamilyBInfo = 0x382000;
constexpr uint32_t kFamilyABase = 0x200000;
constexpr uint32_t kFamilyAInfo = 0x380000;

// Builds an image with fixed versions and text and a seeded body; the default seed 5 makes the
// body bytes repeatable.
k4image::ImageContents Image(uint32_t id, size_t body_size, uint64_t seed = 5) {
  k4image::ImageContents contents;
  contents.image_id = id;
  contents.version = 1.0188f;
  contents.second_version = 1.0188f;
  contents.text_a = "K4 recovery";
  contents.body = k4image::GenerateBody(body_size, seed);
  return contents;
}

// Copies n bytes starting at `at`; the caller must keep at + n within v.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(at),
                              v.begin() + static_cast<long>(at + n));
}

TEST(Programming, SecondFamilyErasesWritesAndFinishesWithoutRestart) {
  FirmwareBench bench;
  bench.Mark(kFamilyBBase, 32 * kPage);
  bench.Mark(kFamilyBInfo, kPage);
  std::vector<uint8_t> image =
      bench.WriteImage("K4recovery_10188.bin", Image(k4image::kRecoveryIdFirmwareB, 3 * kPage));
  const uint64_t epoch = bench.device().epoch();

  console::ConsoleCapture console;
  ASSERT_EQ(ProgramImage(bench.handle(), "K4recovery_10188.bin"), 0);

  // The file's bytes after the 128-byte header go to the region start, and the header itself goes
  // to the info page.
  EXPECT_EQ(bench.Flash(kFamilyBBase, 3 * kPage), Slice(image, 128, 3 * kPage));
  EXPECT_TRUE(bench.All(kFamilyBBase + 3 * kPage, 29 * kPage, 0xFF));
  EXPECT_EQ(bench.Flash(kFamilyBInfo, 128), Slice(image, 0, 128));
  EXPECT_TRUE(bench.All(kFamilyBInfo + 128, kPage - 128, 0xFF));

  std::vector<RequestBlock> erases = bench.WritesTo(61820);
  // All 32 region pages are erased although only 3 are written, and then the info page: 33 erase
  // requests, in address order.
  ASSERT_EQ(erases.size(), 33u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(erases[i].U32(), kFamilyBBase + i * kPage);
  EXPECT_EQ(erases[32].U32(), kFamilyBInfo);
  // The second family finishes without a restart, so the device epoch stays the same and no time
  // is slept.
  EXPECT_TRUE(bench.WritesTo(kRestartRegister).empty());
  EXPECT_EQ(bench.device().epoch(), epoch);
  EXPECT_EQ(bench.SleptMs(), 0);
  // Progress is printed every 16 pages and at the last one: 32 pages give "16 32", while 3 pages
  // give only "3".
  EXPECT_EQ(console.Text(),
            "Checking Morvane Device\r\n"
            "Checking Upgrade File\r\n"
            "Erasing: 16 32\r\n"
            "Erasing Info Page\r\n"
            "Writing: 3\r\n"
            "Writing Info Page\r\n"
            "Final Check\r\n");
}

struct RestartCase {
  const char* bootstrap;
  int32_t wait_s;
  const char* waiting_line;
};

class FirstFamily : public ::testing::TestWithParam<RestartCase> {};

TEST_P(FirstFamily, RestartsAndWaitsByBootstrapVersion) {
  const RestartCase& c = GetParam();
  // "wrong-bs=" sets the bootstrap version the simulated device reports, which decides the wait
  // after the restart.
  FirmwareBench bench({std::string("wrong-bs=") + c.bootstrap});
  bench.Mark(kFamilyABase, 121 * kPage);
  bench.Mark(kFamilyAInfo, kPage);
  // Two pages and 100 bytes: the remainder under a page is not programmed.
  std::vector<uint8_t> image = bench.WriteImage(
      "K4recovery_9000.bin", Image(k4image::kRecoveryIdFirmwareA, 2 * kPage + 100));
  const uint64_t epoch = bench.device().epoch();

  console::ConsoleCapture console;
  ASSERT_EQ(ProgramImage(bench.handle(), "K4recovery_9000.bin"), 0);

  EXPECT_EQ(bench.Flash(kFamilyABase, 2 * kPage), Slice(image, 128, 2 * kPage));
  EXPECT_TRUE(bench.All(kFamilyABase + 2 * kPage, 118 * kPage, 0xFF));
  // The first family erases 120 pages, so the 121st marked page keeps its 0x5A.
  EXPECT_TRUE(bench.All(kFamilyABase + 120 * kPage, kPage, 0x5A));  // past the 120 erased pages
  EXPECT_EQ(bench.Flash(kFamilyAInfo, 128), Slice(image, 0, 128));

  std::vector<RequestBlock> restarts = bench.WritesTo(kRestartRegister);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].U32(), kRestartValue);
  // One restart request with kRestartValue moves the device's epoch on by exactly one.
  EXPECT_EQ(bench.device().epoch(), epoch + 1);
  // Calendar seconds: the wait ends within the second the wait time is reached.
  EXPECT_GT(bench.SleptMs(), (c.wait_s - 1) * 1000);
  EXPECT_LE(bench.SleptMs(), c.wait_s * 1000 + 100);
  EXPECT_NE(console.Text().find(std::string("Writing: 2\r\nWriting Info Page\r\nRestarting\r\n") +
                                c.waiting_line + "Final Check\r\n"),
            std::string::npos)
      << console.Text();

  // The device is back and the handle reaches it again.
  float firmware = 0.0f;
  // A successful read of register 60004 after the wait shows the handle works with the restarted
  // device.
  EXPECT_EQ(ReadFloat(bench.handle(), 60004, &firmware), 0);
}

// 0.90 waits 14 s while 0.89 and 0.88 wait 40 s; the waiting line prints every 5 s and then the
// last second reached.
INSTANTIATE_TEST_SUITE_P(
    Bootstraps, FirstFamily,
    ::testing::Values(RestartCase{"0.90", 14, "Waiting: 5 10 14\r\n"},
                      // A single-precision 0.89 widens to just under 0.89.
                      RestartCase{"0.89", 40, "Waiting: 5 10 15 20 25 30 35 40\r\n"},
                      RestartCase{"0.88", 40, "Waiting: 5 10 15 20 25 30 35 40\r\n"}));

// A body that fills the 120-page region and carries a remainder: the 120 whole pages are
// programmed, the remainder never (it would be written past the erased region).
TEST(Programming, FullRegionWithARemainderProgramsItsWholePages) {
  FirmwareBench bench;
  bench.Mark(kFamilyABase, 121 * kPage);
  std::vector<uint8_t> image = bench.WriteImage(
      "K4recovery_10188.bin", Image(k4image::kRecoveryIdFirmwareA, 120 * kPage + 100));

  console::ConsoleCapture console;
  ASSERT_EQ(ProgramImage(bench.handle(), "K4recovery_10188.bin"), 0);

  EXPECT_EQ(bench.Flash(kFamilyABase, 120 * kPage), Slice(image, 128, 120 * kPage));
  EXPECT_TRUE(bench.All(kFamilyABase + 120 * kPage, kPage, 0x5A));
  EXPECT_EQ(bench.Flash(kFamilyAInfo, 128), Slice(image, 0, 128));
  // 120 region page erases plus one for the info page.
  EXPECT_EQ(bench.WritesTo(61820).size(), 121u);  // 120 region pages and the info page
  EXPECT_NE(console.Text().find("Writing: 16 32 48 64 80 96 112 120\r\nWriting Info Page\r\n"),
            std::string::npos)
      << console.Text();
}

struct RefusedCase {
  const char* label;
  bool create;
  k4image::ImageContents contents;
  int32_t code;
  // Used to cut the built file short, for example to 127 bytes, one under the header.
  size_t cut_to = 0;  // non-zero: the file keeps only this many bytes
};

k4image::ImageContents WithMagic(k4image::ImageContents contents, const char* magic) {
  contents.magic = magic;
  return contents;
}
k4image::ImageContents WithBodyLength(k4image::ImageContents contents, uint32_t length) {
  contents.body_length = length;
  return contents;
}

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// Every refusal must come from the file check: only the version read was sent, the state stays at
// kStateCheckFile, and every marked byte keeps its 0x5A.
TEST_P(Refused, BeforeAnythingIsErased) {
  const RefusedCase& c = GetParam();
  FirmwareBench bench;
  bench.Mark(kFamilyABase, 121 * kPage);
  bench.Mark(kFamilyBBase, 32 * kPage);
  // Only the info page after its first 128 bytes is marked, since those are the bytes a successful
  // run would leave erased.
  bench.Mark(kFamilyBInfo + 128, kPage - 128);
  if (c.create) {
    std::vector<uint8_t> bytes = k4image::BuildImage(c.contents);
    if (c.cut_to) bytes.resize(c.cut_to);
    bench.dir().Write("image.bin", std::string(bytes.begin(), bytes.end()));
  }

  console::ConsoleCapture console;
  EXPECT_EQ(ProgramImage(bench.handle(), "image.bin"), c.code);

  // Only the two version registers were read, in one transaction.
  ASSERT_EQ(bench.requests().size(), 1u);
  const testing::Request& only = bench.requests()[0];
  ASSERT_EQ(only.size(), 2u);
  EXPECT_FALSE(only[0].write);
  EXPECT_EQ(only[0].address, 60004);
  EXPECT_FALSE(only[1].write);
  EXPECT_EQ(only[1].address, 60006);
  EXPECT_EQ(CurrentProgrammingState(), kStateCheckFile);
  EXPECT_TRUE(bench.All(kFamilyABase, 121 * kPage, 0x5A));
  EXPECT_TRUE(bench.All(kFamilyBBase, 32 * kPage, 0x5A));
  EXPECT_TRUE(bench.All(kFamilyBInfo + 128, kPage - 128, 0x5A));
  EXPECT_EQ(console.Text(), "Checking Morvane Device\r\nChecking Upgrade File\r\n\r\nError: " +
                                std::to_string(c.code) + "\r\n");
}

// A valid second-family image with a one-page body; the refusal cases vary it.
const k4image::ImageContents kGoodB = Image(k4image::kRecoveryIdFirmwareB, kPage);

INSTANTIATE_TEST_SUITE_P(
    Images, Refused,
    ::testing::Values(
        RefusedCase{"no_file", false, kGoodB, kImageRefused},
        RefusedCase{"unknown_id", true, Image(200058022, kPage), kImageRefused},
        RefusedCase{"wrong_magic", true, WithMagic(kGoodB, "TZNA"), kImageRefused},
        RefusedCase{"shorter_than_header", true, kGoodB, kImageRefused, 127},
        RefusedCase{"body_under_one_page", true, Image(k4image::kRecoveryIdFirmwareB, kPage - 1),
                    kImageBodyUnderOnePage},
        RefusedCase{"body_beyond_file", true, WithBodyLength(kGoodB, 2 * kPage),
                    kImageBodyBeyondFile},
        RefusedCase{"second_family_33_pages", true,
                    Image(k4image::kRecoveryIdFirmwareB, 33 * kPage), kImageBodyOverRegion},
        // One whole page more than the region: read (the size guard allows a page more for a
        // remainder that is never programmed), then refused by its pages.
        RefusedCase{"first_family_121_pages", true,
                    Image(k4image::kRecoveryIdFirmwareA, 121 * kPage), kImageBodyOverRegion},
        // Beyond the largest region and a page: refused from its size, before it is read.
        RefusedCase{"first_family_121_pages_and_1_byte", true,
                    Image(k4image::kRecoveryIdFirmwareA, 121 * kPage + 1), kImageFileOverRegion}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

// Failing the read of 60006 (the second version register) ends the run with that code while still
// in kStateCheckDevice, after that one request.
TEST(Programming, VersionReadFailureEndsBeforeTheFileIsChecked) {
  FirmwareBench bench({"exception=60006:2352"});
  bench.WriteImage("image.bin", kGoodB);
  console::ConsoleCapture console;
  EXPECT_EQ(ProgramImage(bench.handle(), "image.bin"), 2352);
  EXPECT_EQ(CurrentProgrammingState(), kStateCheckDevice);
  EXPECT_EQ(bench.requests().size(), 1u);
  EXPECT_EQ(console.Text(), "Checking Morvane Device\r\n\r\nError: 2352\r\n");
}

// The region is already erased (0xFF) when the first write request fails, and no further chunk is
// sent.
TEST(Programming, WriteFailureEndsAfterTheRegionWasErased) {
  FirmwareBench bench({"exception=61830:2353"});
  bench.Mark(kFamilyBBase, 32 * kPage);
  bench.WriteImage("image.bin", Image(k4image::kRecoveryIdFirmwareB, 2 * kPage));
  console::ConsoleCapture console;
  EXPECT_EQ(ProgramImage(bench.handle(), "image.bin"), 2353);
  EXPECT_TRUE(bench.All(kFamilyBBase, 32 * kPage, 0xFF));
  EXPECT_EQ(bench.WritesTo(61830).size(), 1u);  // the first chunk failed, nothing more was sent
  EXPECT_NE(console.Text().find("Writing: \r\nError: 2353\r\n"), std::string::npos)
      << console.Text();
}

// ResetProgramming must come first so the steps start from the beginning. Each step's progress and
// total are recorded under the state read before that step, and the loop stops at 100 steps in
// case done is never set.
TEST(Programming, StepReportsProgressOfErasingAndWriting) {
  FirmwareBench bench;
  bench.WriteImage("image.bin", Image(k4image::kRecoveryIdFirmwareB, 3 * kPage));
  ResetProgramming();
  ImageFile image = LoadImageFile("image.bin");
  int32_t done = 0;
  std::vector<std::vector<int32_t>> seen;  // state, progress, total
  for (int guard = 0; guard < 100 && !done; ++guard) {
    int32_t state = CurrentProgrammingState();
    int32_t progress = -1;
    int32_t total = -1;
    ASSERT_EQ(ProgrammingStep(bench.handle(), &image, k4image::kRecoveryIdFirmwareB, &done,
                              &progress, &total),
              0);
    if (state == kStateErasing || state == kStateWriting) seen.push_back({state, progress, total});
  }
  ASSERT_TRUE(done);
  ASSERT_EQ(seen.size(), 35u);
  // Erasing (state 2) takes one step per page, 1 to 32 of 32, then writing (state 4) takes 1 to 3
  // of 3.
  for (int32_t i = 0; i < 32; ++i) EXPECT_EQ(seen[i], (std::vector<int32_t>{2, i + 1, 32}));
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(seen[32 + i], (std::vector<int32_t>{4, i + 1, 3}));
  EXPECT_EQ(CurrentProgrammingState(), kStateFinalCheck);
}

}  // namespace
}  // namespace provar
