// Listing one directory: a find-first/find-next directory search on Windows, readdir on Linux.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace provar::directory {

struct Entry {
  std::string name;
  bool is_directory = false;
};

// Lists the entries of `path` whose names match `pattern` (shell wildcards, "*" for all); "."
// and ".." are left out. Only folders and regular files are listed (a link counts as what it
// points to): a named pipe, socket or device blocks or changes state when opened, so a search
// must never hand one out. A link to a folder is left out too (on Windows every reparse point:
// links, junctions), so that a walk of the tree cannot run in a circle. The entries come sorted by
// NameBefore, whatever order the file system keeps. Returns false when the directory cannot be
// opened or read; `entries` then holds what was listed before the failure.
bool ListDirectory(const std::string& path, const std::string& pattern,
                   std::vector<Entry>* entries);

// The order of names in a listing: as Windows (NTFS) delivers them,
// comparing ASCII letters as upper case ("a_b" after "aZ", "Image" beside "image"); names that
// differ only in case follow byte order, so the order is total.
bool NameBefore(const std::string& a, const std::string& b);

// The working folder, stored bounded in buf; false (and buf empty) when it cannot be told.
bool CurrentFolder(char* buf, size_t capacity);

}  // namespace provar::directory
