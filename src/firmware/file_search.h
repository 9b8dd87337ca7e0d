// Finding image files below the working directory by the start of their names.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace provar {

inline constexpr size_t kImageFileNameSize = 128;

// Lists every regular file below `start` whose name (and every folder on its way whose name)
// matches `pattern`, depth first: the files of a folder in name order (directory::NameBefore),
// then its subfolders, the last one in that order first. Paths are `start`, "/", the names. Returns
// false when a folder cannot be listed; `list` then holds what was found up to that point.
bool FindFiles(std::vector<std::string>* list, const std::string& start,
               const std::string& pattern);

// Empties `name` (kImageFileNameSize bytes), then fills it with the first file below the working
// directory whose path, from its first letter or digit on, begins with `prefix`: a file in the
// working directory is given by its bare name, one in a folder only when the folder's own name
// begins with the prefix. Files that are not regular (pipes, devices) are never candidates. Notes
// for the operator what was searched and taken, and the other matches passed over.
void FindImageFile(const char* prefix, char* name);

}  // namespace provar
