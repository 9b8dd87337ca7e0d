#include "src/firmware/file_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/directory.h"
#include "platform/os/operator_notes.h"
#include "unittests/support/pipe_guard.h"
#include "unittests/support/scratch_dir.h"

namespace provar {
namespace {

class FileSearchTest : public ::testing::Test {
 protected:
  std::string Find(const char* prefix) {
    char name[kImageFileNameSize];
    std::memset(name, 'x', sizeof name);
    FindImageFile(prefix, name);
    return name;
  }
  testing::ScratchDir dir_;
};

TEST_F(FileSearchTest, ListsDepthFirstFilesBeforeFoldersLastFolderFirst) {
  // Created out of name order: the listing does not depend on the file system's.
  dir_.Write("b/inner_b", "");
  dir_.Write("top2", "");
  dir_.Write("a/deep/inner_deep", "");
  dir_.Write("top1", "");
  dir_.Write("a/inner_a", "");
  std::filesystem::create_directory("empty");

  std::vector<std::string> list;
  ASSERT_TRUE(FindFiles(&list, ".", "*"));
  // The top folder's files in name order, then each folder whole, the last by name first.
  EXPECT_EQ(list, (std::vector<std::string>{"./top1", "./top2", "./b/inner_b", "./a/inner_a",
                                            "./a/deep/inner_deep"}));
}

TEST_F(FileSearchTest, PatternAppliesToFoldersToo) {
  dir_.Write("K4x/K4y", "");
  dir_.Write("K4x/other", "");
  dir_.Write("other/K4z", "");
  std::vector<std::string> list;
  ASSERT_TRUE(FindFiles(&list, ".", "K4*"));
  EXPECT_EQ(list, std::vector<std::string>{"./K4x/K4y"});
}

TEST_F(FileSearchTest, UnlistableStartFolderFails) {
  std::vector<std::string> list{"stale"};
  EXPECT_FALSE(FindFiles(&list, "./does-not-exist", "*"));
  EXPECT_TRUE(list.empty());
}

TEST_F(FileSearchTest, FileInWorkingDirectoryIsFoundByBareName) {
  dir_.Write("notes.txt", "");
  dir_.Write("K4recovery_10188.bin", "");
  dir_.Write("PackedWebPages_2.bin", "");
  EXPECT_EQ(Find("K4recovery_"), "K4recovery_10188.bin");
  EXPECT_EQ(Find("PackedWebPages"), "PackedWebPages_2.bin");
  // Comparison is exact and case-sensitive.
  EXPECT_EQ(Find("k4recovery_"), "");
}

TEST_F(FileSearchTest, FileInsideAFolderNeedsTheFolderToCarryThePrefix) {
  dir_.Write("images/K4recovery_1.bin", "");
  EXPECT_EQ(Find("K4recovery_"), "");
  dir_.Write("K4recovery_set/image.bin", "");
  EXPECT_EQ(Find("K4recovery_"), "K4recovery_set/image.bin");
}

TEST_F(FileSearchTest, NameStartsAtFirstLetterOrDigitWithin31Characters) {
  // Leading punctuation below "0" is passed over; "@" (64) already starts the name.
  dir_.Write("--K4recovery_2.bin", "");
  EXPECT_EQ(Find("K4recovery_"), "K4recovery_2.bin");
  std::filesystem::remove("--K4recovery_2.bin");
  dir_.Write("@K4recovery_3.bin", "");
  EXPECT_EQ(Find("K4recovery_"), "");
  EXPECT_EQ(Find("@K4"), "@K4recovery_3.bin");
  std::filesystem::remove("@K4recovery_3.bin");
  // The path keeps its "/" after the dropped ".", so 29 more leading characters still fit
  // (first letter at index 30) and 30 do not.
  dir_.Write(std::string(29, '-') + "K4recovery_4", "");
  EXPECT_EQ(Find("K4recovery_"), "K4recovery_4");
  std::filesystem::remove(std::string(29, '-') + "K4recovery_4");
  dir_.Write(std::string(30, '-') + "K4recovery_5", "");
  EXPECT_EQ(Find("K4recovery_"), "");
}

// The names of a folder are taken in the order Windows (NTFS) lists them:
// letters compared as upper case, byte order only between names that differ just in case.
TEST(NameOrder, LettersAsUpperCaseThenBytes) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"K4recovery_09000.bin", "K4recovery_10188.bin"},
      {"K4recovery_a.bin", "K4recovery_B.bin"},  // bytewise "B" would come first
      {"K4recovery_xA", "K4recovery_x_1"},       // "_" sorts after the upper-case letters
      {"K4recovery_1", "K4recovery_1.bin"},      // a name before its longer continuations
      {"K4RECOVERY_1", "K4recovery_1"},          // same letters: byte order decides
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(directory::NameBefore(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(directory::NameBefore(c.after, c.before)) << c.after << " > " << c.before;
    EXPECT_FALSE(directory::NameBefore(c.before, c.before)) << c.before;
  }
}

// Two matching images: the one first by name is taken whichever was made first, and the choice
// is noted with the one passed over.
TEST_F(FileSearchTest, TwoMatchesTakeTheFirstByNameInEitherCreationOrder) {
  struct Case {
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"K4recovery_09000.bin", "K4recovery_10188.bin"},
      {"K4recovery_a.bin", "K4recovery_B.bin"},
      {"K4recovery_xA.bin", "K4recovery_x_1.bin"},
  };
  for (const Case& c : cases) {
    for (bool first_made_first : {true, false}) {
      testing::ScratchDir dir;
      dir.Write(first_made_first ? c.first : c.second, "");
      dir.Write(first_made_first ? c.second : c.first, "");
      notes::Clear();
      EXPECT_EQ(Find("K4recovery_"), c.first) << c.first << " made first: " << first_made_first;
      const std::string expected_note = std::string("image search \"K4recovery_*\": took ") +
                                        c.first + ", first of 2; passed over " + c.second;
      EXPECT_EQ(notes::All(), std::vector<std::string>{expected_note});
    }
  }
}

TEST_F(FileSearchTest, SearchNotesWhatItFoundOrWhereItLooked) {
  notes::Clear();
  EXPECT_EQ(Find("PackedWebPages"), "");
  dir_.Write("PackedWebPages_2.bin", "");
  EXPECT_EQ(Find("PackedWebPages"), "PackedWebPages_2.bin");
  const std::vector<std::string> notes = notes::All();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "image search \"PackedWebPages*\": no file found below " +
                          std::filesystem::current_path().string());
  EXPECT_EQ(notes[1], "image search \"PackedWebPages*\": took PackedWebPages_2.bin");
}

// A named pipe is never a candidate: opening it would hold the station until a writer came.
TEST_F(FileSearchTest, NamedPipeIsPassedOver) {
  ASSERT_TRUE(testing::MakePipe("K4recovery_0.bin"));
  ASSERT_TRUE(std::filesystem::create_directory("K4recovery_set"));
  ASSERT_TRUE(testing::MakePipe("K4recovery_set/K4recovery_0.bin"));
  std::vector<std::string> list;
  ASSERT_TRUE(FindFiles(&list, ".", "*"));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Find("K4recovery_"), "");
  // Beside a regular image the pipe is not counted as a match either.
  dir_.Write("K4recovery_1.bin", "");
  notes::Clear();
  EXPECT_EQ(Find("K4recovery_"), "K4recovery_1.bin");
  EXPECT_EQ(notes::All(),
            std::vector<std::string>{"image search \"K4recovery_*\": took K4recovery_1.bin"});
}

TEST_F(FileSearchTest, NameTooLongForTheBufferIsPassedOver) {
  std::string too_long = "K4recovery_" + std::string(116, '7');  // "/" + 127 characters
  dir_.Write(too_long, "");
  EXPECT_EQ(Find("K4recovery_"), "");
  std::filesystem::remove(too_long);
  std::string fits = "K4recovery_" + std::string(115, '7');  // 126 characters
  dir_.Write(fits, "");
  EXPECT_EQ(Find("K4recovery_"), fits);
}

TEST_F(FileSearchTest, LinkedFolderIsNotFollowed) {
  dir_.Write("real/K4recovery_1", "");
  std::filesystem::create_directory_symlink(".", "real/K4recovery_loop");
  std::vector<std::string> list;
  ASSERT_TRUE(FindFiles(&list, ".", "*"));
  EXPECT_EQ(list, std::vector<std::string>{"./real/K4recovery_1"});
}

}  // namespace
}  // namespace provar
