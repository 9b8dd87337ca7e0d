#include "platform/os/regular_file.h"

#include <io.h>
#include <windows.h>

#include <string>

#include "platform/os/win32/wide_text.h"

namespace provar::files {

std::FILE* OpenRegularFile(const char* path, int64_t* size) {
  const std::wstring wide = os::ToWide(path != nullptr ? path : "");
  WIN32_FILE_ATTRIBUTE_DATA look;
  if (wide.empty() || !::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &look) ||
      (look.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
    return nullptr;
  }
  std::FILE* file = ::_wfopen(wide.c_str(), L"rb");
  if (file == nullptr) return nullptr;
  // Checked again on what was opened: a named pipe or a device put in the file's place since.
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  LARGE_INTEGER length;
  if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK ||
      !::GetFileSizeEx(handle, &length)) {
    std::fclose(file);
    return nullptr;
  }
  *size = static_cast<int64_t>(length.QuadPart);
  return file;
}

}  // namespace provar::files
