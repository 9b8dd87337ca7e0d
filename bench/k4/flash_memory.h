// The device's 4 MiB flash: erased bytes read 0xFF, programming only clears bits, erasing works
// on 4096-byte pages. Optionally kept in a folder, one file per page that is not blank, each
// replaced atomically, so a killed bench never loses or tears a change it has acknowledged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/k4/flash_layout.h"

namespace provar::k4 {

class FlashMemory {
 public:
  FlashMemory();

  // Keeps the flash in `folder` (created if missing): loads the pages found there, and from now on
  // Commit() writes changed pages back. False with a message when the folder is unusable.
  bool Open(const std::string& folder, char* error, size_t capacity);
  bool persistent() const { return !folder_.empty(); }
  // Whether each commit is also synced to the disk. Pages are replaced by rename, so a killed
  // bench never loses or tears a page either way; syncing guards only against the host machine
  // itself failing, at the cost of several fsyncs per flash-changing request.
  void set_sync(bool sync) { sync_ = sync; }

  // Writes every page changed since the last commit (temp file, fsync, rename; blank pages are
  // removed). False when a page could not be written; it stays pending for the next commit.
  bool Commit();

  // Contents, no keys involved. Out-of-range spans are refused (false) and change nothing.
  bool Read(uint32_t address, uint8_t* out, size_t length) const;
  const uint8_t* bytes() const { return bytes_.data(); }
  // Programs bytes: every flash byte becomes old AND new.
  bool Program(uint32_t address, const uint8_t* data, size_t length);
  // Erases the page that holds the address.
  bool ErasePage(uint32_t address);
  // The firmware's own update of its settings: the span's page(s) are erased and rewritten with
  // the span replaced; the rest of the page keeps its contents.
  bool Replace(uint32_t address, const uint8_t* data, size_t length);

  // True when every byte of the span is 0xFF.
  bool IsBlank(uint32_t address, size_t length) const;

 private:
  void MarkDirty(uint32_t first_page, uint32_t last_page);
  bool WritePage(uint32_t page);
  std::string PagePath(uint32_t page) const;

  std::vector<uint8_t> bytes_;
  std::vector<bool> dirty_;
  bool any_dirty_ = false;
  bool sync_ = false;
  std::string folder_;
};

}  // namespace provar::k4
