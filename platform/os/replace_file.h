// Replacing a small file whole, so that a reader never sees half of it and a power cut leaves
// either the old version or the new one (the station's run records).
#pragma once

#include <string>
#include <string_view>

namespace provar::files {

enum class Durability {
  kRenameOnly,  // the new version replaces the old one; the system writes it out when it likes
  kSynced,      // forced to disk before it replaces the old one, and the replacement after
};

// Writes `contents` to `path` + ".tmp" and moves it over `path`. Makes `folder` (the folder of
// `path`, with its parents) when it is missing. On Windows a replacement refused because another
// program holds the file open (a viewer, a virus scanner) is retried for a short while. Returns
// true when `path` holds the new contents; *synced (may be null) tells whether they were forced
// to disk as asked.
bool ReplaceContents(const std::string& folder, const std::string& path, std::string_view contents,
                     Durability durability, bool* synced);

// After the last replacement of `path`: removes what replacing it keeps beside it (on Linux the
// replaced version, kept to be written over by the next save rather than freed at every save).
void ReplacementsDone(const std::string& path);

}  // namespace provar::files
