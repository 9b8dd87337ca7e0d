#include "bench/k4/flash_memory.h"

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

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::read(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Page files are named page-XXX.bin with the page index in three hexadecimal digits.
bool PageIndexFromName(const char* name, uint32_t* page) {
  unsigned index = 0;
  char tail[8] = {};
  if (std::strlen(name) != 12 || std::strncmp(name, "page-", 5) != 0) return false;
  if (std::sscanf(name + 5, "%3x%7s", &index, tail) != 2 || std::strcmp(tail, ".bin") != 0) {
    return false;
  }
  if (index >= kFlashPageCount) return false;
  *page = index;
  return true;
}

}  // namespace

FlashMemory::FlashMemory() : bytes_(kFlashSize, 0xFF), dirty_(kFlashPageCount, false) {}

std::string FlashMemory::PagePath(uint32_t page) const {
  char name[32];
  text::Format(name, sizeof name, "/page-%03x.bin", page);
  return folder_ + name;
}

bool FlashMemory::Open(const std::string& folder, char* error, size_t capacity) {
  if (folder.empty()) {
    text::Format(error, capacity, "no flash folder given");
    return false;
  }
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    text::Format(error, capacity, "cannot create %.200s: %s", folder.c_str(), std::strerror(errno));
    return false;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    text::Format(error, capacity, "cannot open %.200s: %s", folder.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<uint8_t> loaded(kFlashSize, 0xFF);
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    std::string path = folder + "/" + name;
    size_t len = std::strlen(name);
    if (len > 4 && std::strcmp(name + len - 4, ".tmp") == 0) {
      ::unlink(path.c_str());  // a write that never reached its rename
      continue;
    }
    uint32_t page;
    if (!PageIndexFromName(name, &page)) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size != kFlashPageSize ||
        !ReadAll(fd, loaded.data() + page * kFlashPageSize, kFlashPageSize)) {
      text::Format(error, capacity, "flash page file %.200s is unreadable or not %u bytes",
                   path.c_str(), kFlashPageSize);
      ok = false;
    }
    if (fd >= 0) ::close(fd);
    if (!ok) break;
  }
  ::closedir(dir);
  if (!ok) return false;
  folder_ = folder;
  bytes_.swap(loaded);
  dirty_.assign(kFlashPageCount, false);
  any_dirty_ = false;
  return true;
}

void FlashMemory::MarkDirty(uint32_t first_page, uint32_t last_page) {
  if (!persistent()) return;
  for (uint32_t p = first_page; p <= last_page && p < kFlashPageCount; ++p) dirty_[p] = true;
  any_dirty_ = true;
}

bool FlashMemory::WritePage(uint32_t page) {
  const std::string path = PagePath(page);
  const uint8_t* data = bytes_.data() + page * kFlashPageSize;
  if (IsBlank(page * kFlashPageSize, kFlashPageSize)) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data, kFlashPageSize) && (!sync_ || ::fsync(fd) == 0);
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool FlashMemory::Commit() {
  if (!persistent() || !any_dirty_) return true;
  bool ok = true;
  for (uint32_t p = 0; p < kFlashPageCount; ++p) {
    if (!dirty_[p]) continue;
    if (WritePage(p)) {
      dirty_[p] = false;
    } else {
      ok = false;
    }
  }
  // The renames and removals are durable once the folder itself is synced.
  if (!sync_) {
    any_dirty_ = !ok;
    return ok;
  }
  int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    if (::fsync(dir) != 0) ok = false;
    ::close(dir);
  } else {
    ok = false;
  }
  any_dirty_ = !ok;
  return ok;
}

bool FlashMemory::Read(uint32_t address, uint8_t* out, size_t length) const {
  if (address > kFlashSize || length > kFlashSize - address) return false;
  if (length) std::memcpy(out, bytes_.data() + address, length);
  return true;
}

bool FlashMemory::Program(uint32_t address, const uint8_t* data, size_t length) {
  if (address > kFlashSize || length > kFlashSize - address) return false;
  if (length == 0) return true;
  uint8_t* flash = bytes_.data() + address;
  bool changed = false;
  for (size_t i = 0; i < length; ++i) {
    uint8_t next = flash[i] & data[i];
    changed = changed || next != flash[i];
    flash[i] = next;
  }
  if (changed) {
    MarkDirty(address / kFlashPageSize,
              static_cast<uint32_t>((address + length - 1) / kFlashPageSize));
  }
  return true;
}

bool FlashMemory::ErasePage(uint32_t address) {
  if (address >= kFlashSize) return false;
  const uint32_t page = address / kFlashPageSize;
  if (IsBlank(page * kFlashPageSize, kFlashPageSize)) return true;
  std::memset(bytes_.data() + page * kFlashPageSize, 0xFF, kFlashPageSize);
  MarkDirty(page, page);
  return true;
}

bool FlashMemory::Replace(uint32_t address, const uint8_t* data, size_t length) {
  if (address > kFlashSize || length > kFlashSize - address) return false;
  if (length == 0) return true;
  if (std::memcmp(bytes_.data() + address, data, length) == 0) return true;
  std::memcpy(bytes_.data() + address, data, length);
  MarkDirty(address / kFlashPageSize,
            static_cast<uint32_t>((address + length - 1) / kFlashPageSize));
  return true;
}

bool FlashMemory::IsBlank(uint32_t address, size_t length) const {
  if (address > kFlashSize || length > kFlashSize - address) return false;
  const uint8_t* p = bytes_.data() + address;
  for (size_t i = 0; i < length; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

}  // namespace provar::k4
