// The device's 4 MiB flash: erased bytes read 0xFF, programming only clears bits, erasing works
// on 4096-byte pages. Optionally kept in a folder as one image file written in place, so that a
// change costs in proportion to the bytes it changes. A small journal keeps each commit whole:
// a killed bench leaves every change it acknowledged, and each page as it was before or after
// any change, never torn.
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
  ~FlashMemory();
  FlashMemory(const FlashMemory&) = delete;
  FlashMemory& operator=(const FlashMemory&) = delete;

  // Whether each commit is also synced to the disk. A killed bench loses nothing it acknowledged
  // either way (the operating system keeps what was written); syncing guards only against the
  // host machine itself failing, at the cost of one or two syncs per flash-changing request. Set it
  // before Open, which syncs what it creates or repairs then too.
  void set_sync(bool sync) { sync_ = sync; }

  // Keeps the flash in `folder` (created if missing): loads its image, completing a change a
  // killed bench left half written, and from now on Commit() writes changed bytes back. A folder
  // of the older layout (one file per page) is converted once. False with a message when the
  // folder is unusable.
  bool Open(const std::string& folder, char* error, size_t capacity);
  bool persistent() const { return image_fd_ >= 0; }

  // Writes every byte changed since the last commit: first the journal record of the change,
  // then the image in place (a change inside one disk sector goes straight to the image). False
  // when that failed; the change stays pending for the next commit.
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

  // Grows whenever the contents may have changed: what is read from flash may be kept until then.
  uint64_t changes() const { return changes_; }

  // File names in the flash folder.
  static constexpr const char* kImageName = "image.bin";
  static constexpr const char* kJournalName = "journal.bin";

 private:
  struct Span {
    uint32_t address;
    uint32_t length;
  };
  void MarkDirty(uint32_t address, size_t length);
  bool CreateImage(const std::string& folder, char* error, size_t capacity);
  bool ReplayJournal();
  bool CommitInPlace(const Span& span);
  bool SyncFolder() const;

  std::vector<uint8_t> bytes_;
  uint64_t changes_ = 0;
  std::vector<Span> dirty_;
  bool sync_ = false;
  std::string folder_;
  int image_fd_ = -1;
  int journal_fd_ = -1;
  bool journal_live_ = false;  // the journal holds a whole record (already in the image)
};

}  // namespace provar::k4
