// Opening a file the program reads whole (configuration, image files) only when it is a regular
// file. A named pipe blocks its reader in open until a writer comes, and a device may change
// state when opened: where a file is expected, neither is ever opened.
#pragma once

#include <cstdint>
#include <cstdio>

namespace provar::files {

// Opens `path` for reading in binary mode when it is a regular file (a link counts as what it
// points to) and gives its size. Returns nullptr when it is missing, unreadable or anything
// other than a regular file; *size is then untouched.
std::FILE* OpenRegularFile(const char* path, int64_t* size);

}  // namespace provar::files
