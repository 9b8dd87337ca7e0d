/*
 * Maps stored upload words back to kinds and regroups a joined upload-and-row result into whole
 * uploads. UploadAssembler collects rows while the upload id stays the same and hands each
 * finished upload to its sink, so Finish must follow the last Add.
 */
#include "testserver/store/store_backend.h"

namespace provar::testserver {

// Tries the three kinds in turn; *kind is left untouched when no word matches.
bool KindFromWord(const std::string& word, UploadKind* kind) {
  for (UploadKind k : {UploadKind::kTest, UploadKind::kQuickTest, UploadKind::kCalibration}) {
    if (word == UploadWord(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

bool UploadAssembler::Add(const UploadRecord& header, const UploadRow* row) {
  // The first call, or a new id, first hands on the upload being built; if the sink refuses it,
  // the new row is dropped and false returned.
  if (!open_ || header.id != current_.id) {
    if (!Finish()) return false;
    current_ = header;
    current_.rows.clear();
    open_ = true;
  }
  if (row != nullptr) current_.rows.push_back(*row);
  return true;
}

bool UploadAssembler::Finish() {
  if (!open_) return true;
  open_ = false;
  return sink_(current_);
}

}  // namespace provar::testserver
