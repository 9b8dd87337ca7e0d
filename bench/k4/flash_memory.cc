#include "bench/k4/flash_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os/text.h"

namespace provar::k4 {
namespace {

// The journal holds the last commit: a header (magic, payload length, CRC-32 of the payload),
// then the payload, span after span: address (4), length (4), the span's new bytes. A record
// whose checksum fails was torn while written, before any of its bytes reached the image.
constexpr uint8_t kJournalMagic[4] = {'K', '4', 'F', 'J'};
constexpr size_t kJournalHeaderSize = 12;
constexpr size_t kSpanHeaderSize = 8;
// The unit a disk writes whole: 512 bytes on any disk (4 KB ones write more at once).
constexpr uint32_t kSectorSize = 512;

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t Crc32(const uint8_t* data, size_t length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

bool WriteAllAt(int fd, const uint8_t* data, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t n = ::pwrite(fd, data, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAllAt(int fd, uint8_t* data, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, data, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Page files of the older layout are named page-XXX.bin with the page index in three
// hexadecimal digits.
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

FlashMemory::FlashMemory() : bytes_(kFlashSize, 0xFF) {}

FlashMemory::~FlashMemory() {
  // Everything committed is in the image now: the journal is no longer needed, and an empty one
  // lets a programmer on the bench change the stopped device's image by hand.
  if (journal_fd_ >= 0 && dirty_.empty() && ::ftruncate(journal_fd_, 0) == 0 && sync_) {
    ::fdatasync(journal_fd_);
  }
  if (journal_fd_ >= 0) ::close(journal_fd_);
  if (image_fd_ >= 0) ::close(image_fd_);
}

bool FlashMemory::SyncFolder() const {
  int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

// Makes the image file from the pages of the older layout (none: a blank flash), written whole
// under a temporary name and then renamed, so that it is either all there or not at all.
bool FlashMemory::CreateImage(const std::string& folder, char* error, size_t capacity) {
  std::vector<uint8_t> image(kFlashSize, 0xFF);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    text::Format(error, capacity, "cannot open %.200s: %s", folder.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    uint32_t page;
    if (!PageIndexFromName(entry->d_name, &page)) continue;
    const std::string path = folder + "/" + entry->d_name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size != kFlashPageSize ||
        !ReadAllAt(fd, image.data() + page * kFlashPageSize, kFlashPageSize, 0)) {
      text::Format(error, capacity, "flash page file %.200s is unreadable or not %u bytes",
                   path.c_str(), kFlashPageSize);
      ok = false;
    }
    if (fd >= 0) ::close(fd);
    if (!ok) break;
  }
  ::closedir(dir);
  if (!ok) return false;
  const std::string path = folder + "/" + kImageName;
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Page by page: the page cache may hold a file made by one large write in large blocks of
  // memory, and each later small write into such a block then costs for the whole block (5 us
  // instead of 0.3 us per 32-byte program on ext4).
  ok = fd >= 0;
  for (uint32_t offset = 0; ok && offset < kFlashSize; offset += kFlashPageSize) {
    ok = WriteAllAt(fd, image.data() + offset, kFlashPageSize, offset);
  }
  ok = ok && (!sync_ || ::fsync(fd) == 0);
  if (fd >= 0) ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (ok && sync_) ok = SyncFolder();
  if (!ok) {
    text::Format(error, capacity, "cannot write %.200s: %s", path.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
  }
  return ok;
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
  folder_ = folder;
  ++changes_;  // the contents are loaded from the folder
  const std::string image_path = folder + "/" + kImageName;
  struct stat st {};
  if (::stat(image_path.c_str(), &st) != 0 && !CreateImage(folder, error, capacity)) return false;

  int fd = ::open(image_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size != kFlashSize ||
      !ReadAllAt(fd, bytes_.data(), kFlashSize, 0)) {
    text::Format(error, capacity, "flash image %.200s is unreadable or not %u bytes",
                 image_path.c_str(), kFlashSize);
    if (fd >= 0) ::close(fd);
    return false;
  }
  image_fd_ = fd;
  const std::string journal_path = folder + "/" + kJournalName;
  journal_fd_ = ::open(journal_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (journal_fd_ < 0 || !ReplayJournal()) {
    text::Format(error, capacity, "cannot use %.200s: %s", journal_path.c_str(),
                 std::strerror(errno));
    return false;
  }
  // Left-overs: a temporary image that never reached its rename, and page files of the older
  // layout once the image made from them is in place.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      const size_t len = std::strlen(name);
      uint32_t page;
      if ((len > 4 && std::strcmp(name + len - 4, ".tmp") == 0) || PageIndexFromName(name, &page)) {
        ::unlink((folder + "/" + name).c_str());
      }
    }
    ::closedir(dir);
  }
  dirty_.clear();
  return true;
}

// Completes the change a killed bench may have left half written in the image: a whole journal
// record is applied again (it holds new bytes, so applying it twice changes nothing), a torn one
// is dropped. False only when the image cannot be written.
bool FlashMemory::ReplayJournal() {
  struct stat st {};
  if (::fstat(journal_fd_, &st) != 0) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  std::vector<uint8_t> record(size);
  if (size < kJournalHeaderSize || !ReadAllAt(journal_fd_, record.data(), size, 0) ||
      std::memcmp(record.data(), kJournalMagic, 4) != 0) {
    return true;
  }
  const size_t payload = Get32(record.data() + 4);
  if (payload > size - kJournalHeaderSize ||
      Crc32(record.data() + kJournalHeaderSize, payload) != Get32(record.data() + 8)) {
    return true;
  }
  // Checked whole before anything is applied.
  const uint8_t* p = record.data() + kJournalHeaderSize;
  const uint8_t* end = p + payload;
  for (const uint8_t* q = p; q < end;) {
    if (end - q < static_cast<ptrdiff_t>(kSpanHeaderSize)) return true;
    const uint32_t address = Get32(q);
    const uint32_t length = Get32(q + 4);
    if (address > kFlashSize || length > kFlashSize - address ||
        length > static_cast<size_t>(end - q) - kSpanHeaderSize) {
      return true;
    }
    q += kSpanHeaderSize + length;
  }
  while (p < end) {
    const uint32_t address = Get32(p);
    const uint32_t length = Get32(p + 4);
    std::memcpy(bytes_.data() + address, p + kSpanHeaderSize, length);
    if (!WriteAllAt(image_fd_, p + kSpanHeaderSize, length, address)) return false;
    p += kSpanHeaderSize + length;
  }
  if (sync_ && ::fdatasync(image_fd_) != 0) return false;
  return ::ftruncate(journal_fd_, 0) == 0;
}

void FlashMemory::MarkDirty(uint32_t address, size_t length) {
  ++changes_;
  if (!persistent() || length == 0) return;
  dirty_.push_back(Span{address, static_cast<uint32_t>(length)});
}

bool FlashMemory::Commit() {
  if (!persistent() || dirty_.empty()) return true;
  // Overlapping and touching spans become one.
  std::sort(dirty_.begin(), dirty_.end(),
            [](const Span& a, const Span& b) { return a.address < b.address; });
  std::vector<Span> spans;
  for (const Span& s : dirty_) {
    if (!spans.empty() && s.address <= spans.back().address + spans.back().length) {
      const uint32_t end =
          std::max(spans.back().address + spans.back().length, s.address + s.length);
      spans.back().length = end - spans.back().address;
    } else {
      spans.push_back(s);
    }
  }
  dirty_ = spans;
  if (spans.size() == 1 &&
      spans[0].address / kSectorSize == (spans[0].address + spans[0].length - 1) / kSectorSize) {
    return CommitInPlace(spans[0]);
  }
  size_t payload = 0;
  for (const Span& s : spans) payload += kSpanHeaderSize + s.length;
  std::vector<uint8_t> record(kJournalHeaderSize + payload);
  uint8_t* p = record.data() + kJournalHeaderSize;
  for (const Span& s : spans) {
    Put32(p, s.address);
    Put32(p + 4, s.length);
    std::memcpy(p + kSpanHeaderSize, bytes_.data() + s.address, s.length);
    p += kSpanHeaderSize + s.length;
  }
  std::memcpy(record.data(), kJournalMagic, 4);
  Put32(record.data() + 4, static_cast<uint32_t>(payload));
  Put32(record.data() + 8, Crc32(record.data() + kJournalHeaderSize, payload));
  // The record first, then the image: whichever write a kill interrupts, the next start finds
  // either the old bytes and a torn record, or a whole record to apply again.
  if (!WriteAllAt(journal_fd_, record.data(), record.size(), 0)) return false;
  journal_live_ = true;
  if (sync_ && ::fdatasync(journal_fd_) != 0) return false;
  for (const Span& s : spans) {
    if (!WriteAllAt(image_fd_, bytes_.data() + s.address, s.length, s.address)) return false;
  }
  if (sync_ && ::fdatasync(image_fd_) != 0) return false;
  dirty_.clear();
  return true;
}

// One span inside one disk sector (a 32-byte program, say) needs no journal record: a single
// write of it is whole or absent after a kill (the kernel copies a write that stays inside one
// page at once, and a killed process never returns to a half-done one), and once synced, after
// a power cut too (the disk writes a sector whole). The journal's last record must then not
// come back: replayed at the next start, it would undo this change where the two overlap.
bool FlashMemory::CommitInPlace(const Span& span) {
  if (journal_live_) {
    if (::ftruncate(journal_fd_, 0) != 0) return false;
    if (sync_ && ::fdatasync(journal_fd_) != 0) return false;
    journal_live_ = false;
  }
  if (!WriteAllAt(image_fd_, bytes_.data() + span.address, span.length, span.address)) return false;
  if (sync_ && ::fdatasync(image_fd_) != 0) return false;
  dirty_.clear();
  return true;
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
  if (changed) MarkDirty(address, length);
  return true;
}

bool FlashMemory::ErasePage(uint32_t address) {
  if (address >= kFlashSize) return false;
  const uint32_t page = address / kFlashPageSize;
  if (IsBlank(page * kFlashPageSize, kFlashPageSize)) return true;
  std::memset(bytes_.data() + page * kFlashPageSize, 0xFF, kFlashPageSize);
  MarkDirty(page * kFlashPageSize, kFlashPageSize);
  return true;
}

bool FlashMemory::Replace(uint32_t address, const uint8_t* data, size_t length) {
  if (address > kFlashSize || length > kFlashSize - address) return false;
  if (length == 0) return true;
  if (std::memcmp(bytes_.data() + address, data, length) == 0) return true;
  std::memcpy(bytes_.data() + address, data, length);
  MarkDirty(address, length);
  return true;
}

bool FlashMemory::IsBlank(uint32_t address, size_t length) const {
  if (address > kFlashSize || length > kFlashSize - address) return false;
  if (length == 0) return true;
  // All bytes 0xFF: the first is, and each equals the next (memcmp compares in wide words).
  const uint8_t* p = bytes_.data() + address;
  return p[0] == 0xFF && std::memcmp(p, p + 1, length - 1) == 0;
}

}  // namespace provar::k4
