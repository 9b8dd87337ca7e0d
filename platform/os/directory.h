// Listing one directory: the platform's counterpart of a find-first/find-next directory search.
#pragma once

#include <string>
#include <vector>

namespace provar::directory {

struct Entry {
  std::string name;
  bool is_directory = false;
};

// Lists the entries of `path` whose names match `pattern` (shell wildcards, "*" for all), in the
// order the file system delivers them; "." and ".." are left out. A symbolic link to a directory
// is left out too, so that a walk of the tree cannot run in a circle. Returns false when the
// directory cannot be opened or read; `entries` then holds what was listed before the failure.
bool ListDirectory(const std::string& path, const std::string& pattern,
                   std::vector<Entry>* entries);

}  // namespace provar::directory
