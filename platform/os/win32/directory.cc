#include "platform/os/directory.h"

#include <windows.h>

#include <algorithm>

#include "platform/os/win32/wide_text.h"

namespace provar::directory {

bool ListDirectory(const std::string& path, const std::string& pattern,
                   std::vector<Entry>* entries) {
  const std::wstring query = os::ToWide(path + "\\" + pattern);
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(query.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // An existing folder without a match is an empty listing, not a failure.
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES;
  }
  const size_t first = entries->size();
  bool ok = true;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD attributes = found.dwFileAttributes;
    // Links and junctions are reparse points: never followed, so a walk cannot run in a circle;
    // devices are never handed out.
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) continue;
    entries->push_back(
        Entry{os::FromWide(found.cFileName), (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileW(search, &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) ok = false;
  ::FindClose(search);
  // NTFS already lists in this order; FAT and other drives list in the order names were made.
  std::sort(entries->begin() + static_cast<std::ptrdiff_t>(first), entries->end(),
            [](const Entry& x, const Entry& y) { return NameBefore(x.name, y.name); });
  return ok;
}

bool CurrentFolder(char* buf, size_t capacity) {
  if (capacity == 0) return false;
  buf[0] = 0;
  wchar_t wide[MAX_PATH + 1] = {};
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, wide);
  if (length == 0 || length > MAX_PATH) return false;
  const std::string folder = os::FromWide(wide);
  if (folder.size() >= capacity) return false;
  folder.copy(buf, folder.size());
  buf[folder.size()] = 0;
  return true;
}

}  // namespace provar::directory
