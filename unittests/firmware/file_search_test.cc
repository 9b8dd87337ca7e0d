#include "src/firmware/file_search.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
  // The order the file system itself delivers the names of a folder in.
  static std::vector<std::string> RawOrder(const char* folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder);
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(dir);
    return names;
  }
  testing::ScratchDir dir_;
};

TEST_F(FileSearchTest, ListsDepthFirstFilesBeforeFoldersLastFolderFirst) {
  dir_.Write("top1", "");
  dir_.Write("top2", "");
  dir_.Write("a/inner_a", "");
  dir_.Write("a/deep/inner_deep", "");
  dir_.Write("b/inner_b", "");
  std::filesystem::create_directory("empty");

  std::vector<std::string> list;
  ASSERT_TRUE(FindFiles(&list, ".", "*"));
  ASSERT_EQ(list.size(), 5u);
  // The top folder's files first, in the file system's order.
  std::vector<std::string> top_files;
  for (const std::string& n : RawOrder(".")) {
    if (n.rfind("top", 0) == 0) top_files.push_back("./" + n);
  }
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 2), top_files);
  // Then each folder whole, the one listed last visited first.
  std::vector<std::string> folders;
  for (const std::string& n : RawOrder(".")) {
    if (n == "a" || n == "b") folders.push_back(n);
  }
  std::vector<std::string> expected_rest;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (*it == "a") {
      expected_rest.push_back("./a/inner_a");
      expected_rest.push_back("./a/deep/inner_deep");
    } else {
      expected_rest.push_back("./b/inner_b");
    }
  }
  EXPECT_EQ(std::vector<std::string>(list.begin() + 2, list.end()), expected_rest);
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

TEST_F(FileSearchTest, TwoMatchesTakeTheFirstListed) {
  dir_.Write("K4recovery_10188.bin", "");
  dir_.Write("K4recovery_09000.bin", "");
  std::string first;
  for (const std::string& n : RawOrder(".")) {
    if (first.empty()) first = n;
  }
  EXPECT_EQ(Find("K4recovery_"), first);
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
