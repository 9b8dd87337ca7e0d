/*
 * Checks image file loading and header decoding. Each test builds an image with
 * k4image::BuildImage, writes it into a scratch directory, and passes it to LoadImageFile, which
 * reports a status and a size. ParseImageHeader or DecodeImageHeader then fills an ImageHeader,
 * and ParseImageHeader writes its status back into the image. The tests also cover refusals for
 * missing, short, oversize, piped and folder files.
 */
#include "src/firmware/image_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "src/firmware/image_region.h"
#include "tools/image_builder/image_builder.h"
#include "unittests/support/pipe_guard.h"
#include "unittests/support/scratch_dir.h"

namespace provar {
namespace {

// ScratchDir::Write takes a string, so byte vectors are converted first.
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class ImageFileTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir_;
};

TEST_F(ImageFileTest, DecodesEveryHeaderField) {
  k4image::ImageContents contents;
  contents.image_id = 200058021;
  contents.version = 2.5f;
  // The built image holds these bits, not version, so 1.23 is what decodes.
  contents.version_bits = k4image::LegacyVersionBits(1, 23);
  contents.second_version = 2.5f;
  contents.field16 = 0xBEEF;
  contents.field32 = 0x01020304;
  // The field holds 20 bytes, so only "text field A, cut at" is kept; "B" is padded with 19 NULs.
  contents.text_a = "text field A, cut at twenty";
  contents.text_b = "B";
  contents.body = k4image::GenerateBody(300, 9);
  // Stored as given; it need not match the 300-byte body.
  contents.body_length = 0x00ABCDEF;
  dir_.Write("image.bin", Bytes(k4image::BuildImage(contents)));

  ImageFile image = LoadImageFile("image.bin");
  ASSERT_EQ(image.load_status, kImageLoaded);
  // 128 header bytes plus a 300-byte body make 428.
  EXPECT_EQ(image.size, 428);
  ASSERT_GE(image.data.size(), 429u);  // one spare byte beyond the file
  ImageHeader header;
  ASSERT_EQ(ParseImageHeader(&image, &header), kImageLoaded);
  EXPECT_EQ(header.image_id, 200058021u);
  // C0 00 01 17 is a negative float: read as whole 1 and hundredths 23.
  EXPECT_FLOAT_EQ(header.version, 1.23f);
  EXPECT_FLOAT_EQ(header.second_version, 2.5f);
  EXPECT_EQ(header.field16, 0xBEEF);
  EXPECT_EQ(header.body_length, 0x00ABCDEFu);
  EXPECT_EQ(header.field32, 0x01020304u);
  EXPECT_EQ(std::string(header.text_a, kImageTextFieldSize), "text field A, cut at");
  EXPECT_EQ(std::string(header.text_b, kImageTextFieldSize),
            std::string("B") + std::string(19, '\0'));
  // The body starts right after the header.
  EXPECT_EQ(0, std::memcmp(image.data.data() + kImageHeaderSize, contents.body.data(), 300));
  ReleaseImageFile(&image);
  // Releasing empties the data buffer.
  EXPECT_TRUE(image.data.empty());
}

// A float that is negative or above 1000 is read from its bytes instead: the third byte is the
// whole part and the fourth the hundredths, so 0xC0000117 gives 1 and 0x17 = 23, which is 1.23.
TEST_F(ImageFileTest, VersionOutsideRangeReadsAsWholeAndHundredths) {
  struct Case {
    uint32_t bits;
    float expected;
  } cases[] = {
      {0x40200000, 2.5f},                          // plain float
      {0x447A0000, 1000.0f},                       // 1000.0 is still in range
      {0x447A0100, 1.0f},                          // just above 1000: bytes 01 00
      {0xC0000117, 1.23f},                         // negative
      {0x00000000, 0.0f},                          // zero is in range
      {k4image::LegacyVersionBits(0, 99), 0.99f},  // legacy form of 0.99
  };
  for (const Case& c : cases) {
    k4image::ImageContents contents;
    contents.version_bits = c.bits;
    contents.second_version_bits = c.bits;
    std::vector<uint8_t> bytes = k4image::BuildImage(contents);
    ImageHeader header;
    DecodeImageHeader(bytes.data(), &header);
    EXPECT_FLOAT_EQ(header.version, c.expected) << std::hex << c.bits;
    EXPECT_FLOAT_EQ(header.second_version, c.expected) << std::hex << c.bits;
  }
}

struct StatusCase {
  const char* label;
  std::string content;
  bool create;
  int32_t load_status;
  int32_t parse_status;
};

TEST_F(ImageFileTest, LoadAndParseStatus) {
  k4image::ImageContents header_only;
  header_only.image_id = 7;
  std::string exact_header = Bytes(k4image::BuildImage(header_only));
  ASSERT_EQ(exact_header.size(), 128u);
  k4image::ImageContents wrong_magic;
  wrong_magic.magic = "TZNA";
  // Fewer than four bytes, or four wrong ones, give bad magic; the magic alone loads, but the
  // header parse then reports the file as short until all 128 bytes are present.
  const StatusCase cases[] = {
      {"missing", "", false, kImageCannotOpen, kImageCannotOpen},
      {"two bytes", "TZ", true, kImageBadMagic, kImageBadMagic},
      {"empty", "", true, kImageBadMagic, kImageBadMagic},
      {"wrong magic", Bytes(k4image::BuildImage(wrong_magic)), true, kImageBadMagic,
       kImageBadMagic},
      {"magic only", "TZNB", true, kImageLoaded, kImageShorterThanHeader},
      {"127 bytes", exact_header.substr(0, 127), true, kImageLoaded, kImageShorterThanHeader},
      {"128 bytes", exact_header, true, kImageLoaded, kImageLoaded},
  };
  for (const StatusCase& c : cases) {
    std::filesystem::remove("case.bin");
    if (c.create) dir_.Write("case.bin", c.content);
    ImageFile image = LoadImageFile("case.bin");
    EXPECT_EQ(image.load_status, c.load_status) << c.label;
    // The size is kept even when the load status reports bad magic.
    EXPECT_EQ(image.size, static_cast<int32_t>(c.content.size())) << c.label;
    ImageHeader header;
    // A sentinel that shows whether the header was written.
    header.image_id = 0xDEAD;
    EXPECT_EQ(ParseImageHeader(&image, &header), c.parse_status) << c.label;
    EXPECT_EQ(image.load_status, c.parse_status) << c.label;
    // The header is decoded only for an image that loaded whole.
    EXPECT_EQ(header.image_id, c.parse_status == kImageLoaded ? 7u : 0xDEADu) << c.label;
  }
}

TEST_F(ImageFileTest, NameIsCutAtItsFirstLineFeed) {
  k4image::ImageContents contents;
  dir_.Write("K4recovery_10188", Bytes(k4image::BuildImage(contents)));
  // Everything from the line feed on is dropped, so the file is found under the name before it.
  ImageFile image = LoadImageFile("K4recovery_10188\nrest");
  EXPECT_STREQ(image.name, "K4recovery_10188");
  EXPECT_EQ(image.load_status, kImageLoaded);
}

// A named pipe in an image file's place is not opened (it would block until a writer came).
TEST_F(ImageFileTest, NamedPipeIsNotOpened) {
  ASSERT_TRUE(testing::MakePipe("K4recovery_10188.bin"));
  ImageFile image;
  // FinishesWithin keeps a blocking open from hanging the test run.
  EXPECT_TRUE(testing::FinishesWithin([&] { image = LoadImageFile("K4recovery_10188.bin"); },
                                      "K4recovery_10188.bin"));
  EXPECT_EQ(image.load_status, kImageCannotOpen);
  EXPECT_TRUE(image.data.empty());
}

// A file larger than the caller allows is refused from its size alone: a 1.5 GB sparse file is
// never read into memory.
TEST_F(ImageFileTest, FileOverTheLimitIsRefusedUnread) {
  k4image::ImageContents contents;
  contents.body = k4image::GenerateBody(4096, 1);
  dir_.Write("image.bin", Bytes(k4image::BuildImage(contents)));
  // Grows the file to 1.5 GB, so the size check alone must reject it.
  std::filesystem::resize_file("image.bin", 1'500'000'000);
  ImageFile image = LoadImageFile("image.bin", LargestImageFileSize());
  EXPECT_EQ(image.load_status, kImageTooLarge);
  EXPECT_TRUE(image.data.empty());
  // A refused file reports size 0 and no data.
  EXPECT_EQ(image.size, 0);

  // The limit itself still loads; one byte more does not.
  const int64_t largest = LargestImageFileSize();
  // 128 + 121 * 4096 = 495744 bytes.
  EXPECT_EQ(largest, 128 + 121 * 4096);  // the largest region and a page more
  std::filesystem::resize_file("image.bin", static_cast<uintmax_t>(largest));
  EXPECT_EQ(LoadImageFile("image.bin", largest).load_status, kImageLoaded);
  std::filesystem::resize_file("image.bin", static_cast<uintmax_t>(largest) + 1);
  EXPECT_EQ(LoadImageFile("image.bin", largest).load_status, kImageTooLarge);
}

TEST_F(ImageFileTest, FolderCannotBeReadToItsEnd) {
  std::filesystem::create_directory("folder.bin");
  ImageFile image = LoadImageFile("folder.bin");
  // Only checks that a folder does not load; which refusal code it gets is not fixed.
  EXPECT_NE(image.load_status, kImageLoaded);
}

}  // namespace
}  // namespace provar
