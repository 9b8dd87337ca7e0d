#include "platform/os/directory.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace provar::directory {
namespace {

enum class Kind { kFile, kDirectory, kSkip };

Kind KindOf(const std::string& dir, const dirent* entry) {
  switch (entry->d_type) {
    case DT_DIR:
      return Kind::kDirectory;
    case DT_REG:
      return Kind::kFile;
    default:
      break;
  }
  // The file system did not say, or the entry is a link: ask it, and never descend a link.
  std::string path = dir + "/" + entry->d_name;
  struct stat own;
  if (lstat(path.c_str(), &own) != 0) return Kind::kFile;
  if (S_ISDIR(own.st_mode)) return Kind::kDirectory;
  if (S_ISLNK(own.st_mode)) {
    struct stat target;
    if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return Kind::kSkip;
  }
  return Kind::kFile;
}

}  // namespace

bool ListDirectory(const std::string& path, const std::string& pattern,
                   std::vector<Entry>* entries) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  for (;;) {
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
  return ok;
}

}  // namespace provar::directory
