/*
 * Decides whether a state folder is fresh, holds an existing device or is unusable, and writes the
 * marker file that turns a fresh folder into an existing one. The marker goes to a temporary name
 * and is then renamed into place. Inspection treats what an interrupted first start leaves behind,
 * a flash folder and that temporary file, as still fresh.
 */
#include "bench/k4/state_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os/text.h"

namespace provar::k4 {
namespace {

constexpr const char* kMarkerName = "k4-device";
constexpr const char* kMarkerHeading = "virtual K4 state 1";

std::string MarkerPath(const std::string& folder) { return folder + "/" + kMarkerName; }

}  // namespace

std::string FlashFolder(const std::string& state_folder) { return state_folder + "/flash"; }

FolderState InspectStateFolder(const std::string& folder, Model* model, char* error,
                               size_t capacity) {
  if (folder.empty()) {
    text::Format(error, capacity, "no state folder given");
    return FolderState::kUnusable;
  }
  // EEXIST is tolerated so an existing folder passes; a non-directory with that name fails later
  // at opendir.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    text::Format(error, capacity, "cannot create %.200s: %s", folder.c_str(), std::strerror(errno));
    return FolderState::kUnusable;
  }
  FILE* marker = std::fopen(MarkerPath(folder).c_str(), "r");
  if (marker) {
    char heading[64] = {};
    char name[16] = {};
    // The first line must start with the heading. fscanf then reads the second line, and %15s
    // keeps the name within name[16] with its terminator.
    bool ok = std::fgets(heading, sizeof heading, marker) != nullptr &&
              std::strncmp(heading, kMarkerHeading, std::strlen(kMarkerHeading)) == 0 &&
              std::fscanf(marker, "model %15s", name) == 1 && ParseModel(name, model);
    std::fclose(marker);
    if (!ok) {
      text::Format(error, capacity, "%.200s/%s is not a readable device marker", folder.c_str(),
                   kMarkerName);
      return FolderState::kUnusable;
    }
    return FolderState::kExisting;
  }
  // No marker: fresh when the folder holds nothing but (a possibly half-made) flash/ folder.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    text::Format(error, capacity, "cannot open %.200s: %s", folder.c_str(), std::strerror(errno));
    return FolderState::kUnusable;
  }
  bool foreign = false;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // These are what a setup leaves before its marker lands, so they do not make the folder
    // foreign.
    if (std::strcmp(name, "flash") == 0 || std::strcmp(name, "k4-device.tmp") == 0) continue;
    foreign = true;
  }
  ::closedir(dir);
  if (foreign) {
    text::Format(error, capacity, "%.200s holds other files and no device marker", folder.c_str());
    return FolderState::kUnusable;
  }
  return FolderState::kFresh;
}

bool WriteStateMarker(const std::string& folder, Model model, bool sync, char* error,
                      size_t capacity) {
  const std::string path = MarkerPath(folder);
  const std::string temp = path + ".tmp";
  char body[96];
  size_t length =
      text::Format(body, sizeof body, "%s\nmodel %s\n", kMarkerHeading, ModelName(model));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The data is synced before the rename, so the marker never appears under its final name with
  // content missing.
  bool ok = fd >= 0 && ::write(fd, body, length) == static_cast<ssize_t>(length) &&
            (!sync || ::fsync(fd) == 0);
  if (fd >= 0) ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  // Syncing the folder makes the rename itself last on disk.
  if (ok && sync) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
  }
  if (!ok) {
    // The temporary file is removed on any failure; a leftover one would still pass
    // InspectStateFolder as fresh.
    text::Format(error, capacity, "cannot write %.200s: %s", path.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
  }
  return ok;
}

}  // namespace provar::k4
