// Directory search, regular files and the run record's replacement on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/directory.h"
#include "platform/os/regular_file.h"
#include "platform/os/replace_file.h"
#include "unittests/support/scratch_dir.h"

namespace provar {
namespace {

// Reads the whole file in binary mode, so line endings come back unchanged; a file that cannot be
// opened yields an empty string.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Renders each entry as its name with "/" appended for folders, so a single vector comparison
// checks both names and kinds.
std::vector<std::string> Names(const std::vector<directory::Entry>& entries) {
  std::vector<std::string> names;
  for (const directory::Entry& e : entries) names.push_back(e.name + (e.is_directory ? "/" : ""));
  return names;
}

TEST(DirectoryWin32, ListsInNameOrderWhateverTheCreationOrderAndMatchesThePattern) {
  // The listings of "." below show exactly the files written into the scratch folder, so these
  // relative calls work against it as the current directory.
  testing::ScratchDir dir;
  // Made out of order: Wine's drives list in the order of the Linux folder.
  for (const char* name : {"b_2.bin", "aZ.bin", "K4recovery_1.bin", "a_b.bin", "Image.bin"}) {
    dir.Write(name, "x");
  }
  std::filesystem::create_directory(dir.path() / "sub");
  std::vector<directory::Entry> entries;
  ASSERT_TRUE(directory::ListDirectory(".", "*", &entries));
  // Order is case-insensitive with letters folded to upper case: "aZ" precedes "a_b" because 'Z'
  // (0x5A) comes before '_' (0x5F), and "b_2" precedes "Image" because B comes before I.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"aZ.bin", "a_b.bin", "b_2.bin", "Image.bin",
                                                      "K4recovery_1.bin", "sub/"}));
  entries.clear();
  ASSERT_TRUE(directory::ListDirectory(".", "K4*", &entries));
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"K4recovery_1.bin"}));
  entries.clear();
  ASSERT_TRUE(directory::ListDirectory("sub", "*", &entries)) << "an empty folder lists nothing";
  EXPECT_TRUE(entries.empty());
  // A folder that does not exist is a failure, unlike the empty one above.
  EXPECT_FALSE(directory::ListDirectory("missing", "*", &entries));

  char folder[MAX_PATH] = {};
  ASSERT_TRUE(directory::CurrentFolder(folder, sizeof folder));
  EXPECT_EQ(std::filesystem::path(folder), std::filesystem::current_path());
  // small is left uninitialized, so the empty string checked next must be written by the failing
  // call itself; a buffer too short for the path fails rather than truncating.
  char small[4];
  EXPECT_FALSE(directory::CurrentFolder(small, sizeof small));
  EXPECT_STREQ(small, "");
}

TEST(DirectoryWin32, ALinkIsNeverFollowed) {
  testing::ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  dir.Write("real/K4recovery_1.bin", "x");
  // Creating a symbolic link can be refused for lack of rights, in which case the test is skipped
  // rather than failed.
  if (!::CreateSymbolicLinkW((dir.path() / "loop").wstring().c_str(),
                             (dir.path() / "real").wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "this system makes no symbolic links here (error " << ::GetLastError() << ")";
  }
  std::vector<directory::Entry> entries;
  ASSERT_TRUE(directory::ListDirectory(".", "*", &entries));
  // The link to "real" is left out of the listing altogether, not shown as a second folder.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"real/"}));
}

TEST(RegularFileWin32, AFileIsOpenedWithItsSizeAFolderOrMissingFileIsNot) {
  testing::ScratchDir dir;
  dir.Write("ProvarK4.cfg", std::string(1234, 'c'));
  std::filesystem::create_directory(dir.path() / "folder");
  int64_t size = -1;
  std::FILE* file = files::OpenRegularFile("ProvarK4.cfg", &size);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(size, 1234);
  // The caller owns the returned stream and must close it.
  std::fclose(file);
  // Folders, missing files and the device names NUL and CON all give no stream, and the size
  // output is left untouched at -1.
  for (const char* path : {"folder", "missing.cfg", "NUL", "CON"}) {
    size = -1;
    EXPECT_EQ(files::OpenRegularFile(path, &size), nullptr) << path;
    EXPECT_EQ(size, -1) << path;
  }
}

TEST(ReplaceWin32, TheNewVersionReplacesTheOldOneWholeInFoldersMadeOnTheWay) {
  // Sets the shared clock back to scale 1.0, since other tests switch it to scaled or virtual
  // time.
  clock::UseScaled(1.0);
  testing::ScratchDir dir;
  const std::string folder = "records/nested";
  const std::string path = folder + "/run.json";
  bool synced = false;
  // This first call has to create both "records" and "records/nested"; kRenameOnly reports no
  // sync.
  ASSERT_TRUE(
      files::ReplaceContents(folder, path, "first", files::Durability::kRenameOnly, &synced));
  EXPECT_FALSE(synced);
  ASSERT_TRUE(
      files::ReplaceContents(folder, path, "second, longer", files::Durability::kSynced, &synced));
  EXPECT_TRUE(synced);
  // The longer second text replaces the first whole, and the ".tmp" file written beside the target
  // does not outlive the call.
  EXPECT_EQ(ReadAll(dir.path() / path), "second, longer");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / (path + ".tmp")));
}

TEST(ReplaceWin32, AReaderHoldingTheRecordOnlyDelaysTheReplacement) {
  clock::UseScaled(1.0);
  testing::ScratchDir dir;
  ASSERT_TRUE(
      files::ReplaceContents(".", "run.json", "old", files::Durability::kRenameOnly, nullptr));
  // A viewer that opened the record without letting others delete it.
  HANDLE viewer =
      ::CreateFileW(L"run.json", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  // The viewer opened the file without FILE_SHARE_DELETE, which blocks renaming over it, so
  // ReplaceContents must keep trying until this thread closes the handle after 150 ms.
  std::thread closer([viewer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::CloseHandle(viewer);
  });
  const bool replaced =
      files::ReplaceContents(".", "run.json", "new", files::Durability::kRenameOnly, nullptr);
  // Joined before the checks so the handle is closed whatever the replacement returned.
  closer.join();
  EXPECT_TRUE(replaced);
  EXPECT_EQ(ReadAll(dir.path() / "run.json"), "new");
}

}  // namespace
}  // namespace provar
