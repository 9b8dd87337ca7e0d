#include "src/firmware/file_search.h"

#include <cstring>

#include "platform/os/directory.h"
#include "platform/os/operator_notes.h"
#include "platform/os/text.h"

namespace provar {
namespace {

// Where a listed path's name begins: after the start folder's "." and its separators, within
// the first 31 characters; the characters taken are digits, upper- and lower-case letters and
// the punctuation between digits and letters (":" to "@").
constexpr size_t kNameStartLimit = 31;

bool StartsName(unsigned char c) { return (c >= 48 && c <= 90) || (c >= 97 && c <= 122); }

// The names passed over, as many as a note holds.
constexpr size_t kOthersSize = 400;

void NoteNothingFound(const char* prefix) {
  char folder[256] = {};
  if (!directory::CurrentFolder(folder, sizeof folder)) text::Copy(folder, sizeof folder, ".");
  notes::Note("image search \"%s*\": no file found below %s", prefix, folder);
}

}  // namespace

bool FindFiles(std::vector<std::string>* list, const std::string& start,
               const std::string& pattern) {
  list->clear();
  std::vector<std::string> to_visit{start};
  while (!to_visit.empty()) {
    std::string folder = std::move(to_visit.back());
    to_visit.pop_back();
    std::vector<directory::Entry> entries;
    bool listed = directory::ListDirectory(folder, pattern, &entries);
    for (const directory::Entry& entry : entries) {
      std::string path = folder + "/" + entry.name;
      if (entry.is_directory) {
        to_visit.push_back(std::move(path));
      } else {
        list->push_back(std::move(path));
      }
    }
    if (!listed) return false;
  }
  return true;
}

void FindImageFile(const char* prefix, char* name) {
  name[0] = 0;
  std::vector<std::string> paths;
  if (!FindFiles(&paths, ".", "*") || paths.empty()) {
    NoteNothingFound(prefix);
    return;
  }
  size_t prefix_length = std::strlen(prefix);
  // The first match is taken; the others are only named, so the operator sees the choice.
  char others[kOthersSize] = {};
  int other_count = 0;
  for (const std::string& path : paths) {
    // Drop the start folder's "."; a path too long for the name buffer is passed over.
    if (path.size() < 2 || path.size() - 1 >= kImageFileNameSize) continue;
    const char* rest = path.c_str() + 1;
    size_t first = 0;
    while (rest[first] != 0 && !StartsName(static_cast<unsigned char>(rest[first]))) ++first;
    if (rest[first] == 0 || first >= kNameStartLimit) continue;
    if (std::strncmp(rest + first, prefix, prefix_length) != 0) continue;
    if (name[0] == 0) {
      text::Copy(name, kImageFileNameSize, rest + first);
    } else {
      text::Append(others, sizeof others, "%s%s", other_count == 0 ? "" : ", ", rest + first);
      ++other_count;
    }
  }
  if (name[0] == 0) {
    NoteNothingFound(prefix);
  } else if (other_count == 0) {
    notes::Note("image search \"%s*\": took %s", prefix, name);
  } else {
    notes::Note("image search \"%s*\": took %s, first of %i; passed over %s", prefix, name,
                other_count + 1, others);
  }
}

}  // namespace provar
