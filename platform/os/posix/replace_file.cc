#include "platform/os/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace provar::files {
namespace {

bool MakeFolders(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) partial += path[i];
  }
  return true;
}

}  // namespace

// The version a save replaces is kept, under path + ".tmp", as the file the next save writes
// into: freeing a replaced file's blocks waits, on a disk with online discard, until the disk has
// discarded them (about 0.1 ms, and milliseconds while the disk is busy), and that would be paid
// on the program's one thread at every save. Overwriting a kept file frees nothing.
bool ReplaceContents(const std::string& folder, const std::string& path, std::string_view contents,
                     Durability durability, bool* synced) {
  if (synced) *synced = false;
  const std::string temp = path + ".tmp";
  const std::string kept = path + ".old";
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, 0644);
  // The folders are made when missing, not tried before every write.
  if (fd < 0 && errno == ENOENT && MakeFolders(folder)) fd = ::open(temp.c_str(), flags, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n =
        ::pwrite(fd, contents.data() + done, contents.size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A longer earlier version leaves its tail behind the new contents.
  const bool whole = done == contents.size() && ::ftruncate(fd, static_cast<off_t>(done)) == 0;
  const bool flushed = durability == Durability::kSynced && ::fsync(fd) == 0;
  ::close(fd);
  if (!whole) {
    ::unlink(temp.c_str());
    return false;
  }
  // The version in place stays linked under a second name while the new one replaces it, so the
  // rename frees nothing; then it becomes the next save's file. A reader of `path` sees one
  // whole version or the other at every moment.
  const bool keeping = ::link(path.c_str(), kept.c_str()) == 0;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    if (keeping) ::unlink(kept.c_str());
    ::unlink(temp.c_str());
    return false;
  }
  if (keeping && ::rename(kept.c_str(), temp.c_str()) != 0) ::unlink(kept.c_str());
  if (durability != Durability::kSynced) return true;
  // The rename itself is durable only once the folder is.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  if (synced) *synced = flushed;
  return true;
}

void ReplacementsDone(const std::string& path) {
  ::unlink((path + ".tmp").c_str());
  ::unlink((path + ".old").c_str());
}

}  // namespace provar::files
