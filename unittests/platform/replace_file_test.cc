#include "platform/os/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "unittests/support/scratch_dir.h"

namespace provar::files {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each save replaces the file whole, and the version it replaces is written over by the next
// save instead of being freed (freeing waits for a discarding disk on the program's thread).
TEST(ReplaceContents, ReplacedVersionsAreReusedNotFreedAndNoTailIsLeft) {
  testing::ScratchDir dir;
  const std::string folder = "records/nested";
  const std::string path = folder + "/run.json";
  ASSERT_TRUE(ReplaceContents(folder, path, "first version", Durability::kRenameOnly, nullptr));
  const ino_t first = Inode(path);
  ASSERT_TRUE(
      ReplaceContents(folder, path, "second, a longer version", Durability::kRenameOnly, nullptr));
  EXPECT_EQ(Read(path), "second, a longer version");
  EXPECT_EQ(Inode(path + ".tmp"), first) << "the replaced version is kept for the next save";
  const ino_t second = Inode(path);
  bool synced = false;
  ASSERT_TRUE(ReplaceContents(folder, path, "third", Durability::kSynced, &synced));
  EXPECT_TRUE(synced);
  EXPECT_EQ(Read(path), "third") << "nothing of a longer earlier version is left behind";
  EXPECT_EQ(Inode(path), first) << "written into the kept file";
  EXPECT_EQ(Inode(path + ".tmp"), second);
  ReplacementsDone(path);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / folder)) {
    EXPECT_EQ(entry.path().filename(), "run.json");
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(Read(path), "third");
}

}  // namespace
}  // namespace provar::files
