/*
 * Lists one folder with readdir, keeping only the names that match the fnmatch pattern and that
 * KindOf classes as a file or a folder, then sorts just the newly added entries with NameBefore.
 */
#include "platform/os/directory.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace provar::directory {
namespace {

enum class Kind { kFile, kDirectory, kSkip };

// Trusts d_type when it names a folder or a regular file. For links and unknown types it asks
// lstat, and keeps a link only when stat says its target is a regular file, so links to folders
// and broken links are both skipped.
Kind KindOf(const std::string& dir, const dirent* entry) {
  switch (entry->d_type) {
    case DT_DIR:
      return Kind::kDirectory;
    case DT_REG:
      return Kind::kFile;
    case DT_LNK:
    case DT_UNKNOWN:
      break;
    default:
      return Kind::kSkip;  // pipe, socket, device
  }
  // The file system did not say, or the entry is a link: ask it, and never descend a link.
  std::string path = dir + "/" + entry->d_name;
  struct stat own;
  if (lstat(path.c_str(), &own) != 0) return Kind::kSkip;
  if (S_ISDIR(own.st_mode)) return Kind::kDirectory;
  if (S_ISREG(own.st_mode)) return Kind::kFile;
  if (!S_ISLNK(own.st_mode)) return Kind::kSkip;
  struct stat target;
  if (stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return Kind::kSkip;
  return Kind::kFile;
}

}  // namespace

bool ListDirectory(const std::string& path, const std::string& pattern,
                   std::vector<Entry>* entries) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  const size_t first = entries->size();
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end of the folder and on an error, so errno is cleared
    // first and only a set errno marks a failure.
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (fnmatch(pattern.c_str(), entry->d_name, 0) != 0) continue;
    Kind kind = KindOf(path, entry);
    if (kind == Kind::kSkip) continue;
    entries->push_back(Entry{entry->d_name, kind == Kind::kDirectory});
  }
  closedir(dir);
  // Sorting starts at the caller's earlier size, so entries already in the vector keep their
  // place.
  std::sort(entries->begin() + static_cast<std::ptrdiff_t>(first), entries->end(),
            [](const Entry& x, const Entry& y) { return NameBefore(x.name, y.name); });
  return ok;
}

bool CurrentFolder(char* buf, size_t capacity) {
  if (capacity == 0) return false;
  if (::getcwd(buf, capacity) != nullptr) return true;
  buf[0] = 0;
  return false;
}

}  // namespace provar::directory
