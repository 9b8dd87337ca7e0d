// The k4-image tool builds files the station's own loader reads back field for field.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "src/firmware/image_file.h"
#include "tools/image_builder/image_builder.h"
#include "unittests/support/scratch_dir.h"

namespace provar {
namespace {

// Runs the built tool through the shell with its error output discarded, so std::system returns
// the shell's wait status, which is zero only when the tool exits with zero; K4_IMAGE_TOOL is the
// tool's path, supplied as a macro at build time.
int RunTool(const std::string& arguments) {
  std::string command = std::string(K4_IMAGE_TOOL) + " " + arguments + " 2>/dev/null";
  return std::system(command.c_str());
}

TEST(ImageTool, GeneratedBodyIsTheSeededOne) {
  testing::ScratchDir dir;
  ASSERT_EQ(
      RunTool("-o K4recovery_10188.bin --id 200058021 --image-version 1.0188 --second-version 2.5"
              " --field16 513 --field32 0x01020304 --text-a recovery --text-b K4"
              " --body-size 5000 --seed 42"),
      0);
  ImageFile image = LoadImageFile("K4recovery_10188.bin");
  ImageHeader header;
  ASSERT_EQ(ParseImageHeader(&image, &header), kImageLoaded);
  EXPECT_EQ(header.image_id, 200058021u);
  EXPECT_FLOAT_EQ(header.version, 1.0188f);
  EXPECT_FLOAT_EQ(header.second_version, 2.5f);
  EXPECT_EQ(header.field16, 513);
  EXPECT_EQ(header.field32, 0x01020304u);
  EXPECT_EQ(std::string(header.text_a), "recovery");
  EXPECT_EQ(std::string(header.text_b), "K4");
  EXPECT_EQ(header.body_length, 5000u);
  // The file is the 128-byte header followed by the body, so 128 + 5000 = 5128 bytes.
  ASSERT_EQ(image.size, 5128);
  std::vector<uint8_t> body = k4image::GenerateBody(5000, 42);
  EXPECT_EQ(0, std::memcmp(image.data.data() + 128, body.data(), body.size()));
  // A neighbouring seed must give a different body; otherwise the memcmp above could pass for a
  // body that ignores --seed.
  EXPECT_NE(body, k4image::GenerateBody(5000, 43));
}

TEST(ImageTool, BodyFromFileRawVersionAndHeaderLength) {
  testing::ScratchDir dir;
  dir.Write("body.bin", "0123456789");
  // This first build with --magic TZNA must be turned away by the loader itself (kImageBadMagic,
  // before any header parsing). The second build, without it, is the one parsed, and
  // --image-version-bits passes the version's stored bits directly, which must read back as 1.23.
  ASSERT_EQ(RunTool("-o image.bin --id 7 --image-version-bits 0xC0000117 --body-file body.bin"
                    " --body-length 8192 --magic TZNA"),
            0);
  ImageFile image = LoadImageFile("image.bin");
  EXPECT_EQ(image.load_status, kImageBadMagic);
  ASSERT_EQ(RunTool("-o image.bin --id 7 --image-version-bits 0xC0000117 --body-file body.bin"
                    " --body-length 8192"),
            0);
  image = LoadImageFile("image.bin");
  ImageHeader header;
  ASSERT_EQ(ParseImageHeader(&image, &header), kImageLoaded);
  EXPECT_FLOAT_EQ(header.version, 1.23f);
  // --body-length sets the header's length field on its own: 8192 here, although the body file
  // holds only 10 bytes.
  EXPECT_EQ(header.body_length, 8192u);
  // The body file's bytes land right after the 128-byte header, unchanged.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data.data()) + 128, 10), "0123456789");
}

TEST(ImageTool, RefusesMissingBodyFileAndConflictingOptions) {
  testing::ScratchDir dir;
  // A missing body file, both version options together, and no -o must each give a non-zero exit,
  // and none of the three may leave image.bin behind.
  EXPECT_NE(RunTool("-o image.bin --id 7 --body-file absent.bin"), 0);
  EXPECT_NE(RunTool("-o image.bin --id 7 --image-version 1 --image-version-bits 1"), 0);
  EXPECT_NE(RunTool("--id 7"), 0);
  EXPECT_FALSE(std::filesystem::exists("image.bin"));
}

}  // namespace
}  // namespace provar
