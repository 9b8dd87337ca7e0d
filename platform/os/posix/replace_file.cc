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

bool ReplaceContents(const std::string& folder, const std::string& path, std::string_view contents,
                     Durability durability, bool* synced) {
  if (synced) *synced = false;
  const std::string temp = path + ".tmp";
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, 0644);
  // The folders are made when missing, not tried before every write.
  if (fd < 0 && errno == ENOENT && MakeFolders(folder)) fd = ::open(temp.c_str(), flags, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const bool flushed = durability == Durability::kSynced && ::fsync(fd) == 0;
  ::close(fd);
  // The rename frees the replaced version's blocks, on the program's one thread: on a disk with
  // online discard that waits for the disk, about 0.1 ms per save.
  if (done != contents.size() || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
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

}  // namespace provar::files
