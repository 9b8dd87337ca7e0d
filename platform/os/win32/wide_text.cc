/*
 * Converts text between the program's UTF-8 strings and the UTF-16 wide strings of the Windows
 * API. Each direction makes two calls: one measures the length needed, the next fills a buffer of
 * exactly that size. Empty or unconvertible input yields an empty string.
 */
#include "platform/os/win32/wide_text.h"

#include <windows.h>

namespace provar {

std::wstring os::ToWide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  int wide_size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  UINT code_page = CP_UTF8;
  if (wide_size <= 0) {
    // Not UTF-8: the bytes are taken as the 8-bit texts of the wire are, one character each.
    code_page = 28591;  // ISO 8859-1
    wide_size = ::MultiByteToWideChar(code_page, 0, utf8.data(), size, nullptr, 0);
    if (wide_size <= 0) return std::wstring();
  }
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(code_page, 0, utf8.data(), size, wide.data(), wide_size);
  return wide;
}

std::string os::FromWide(const wchar_t* wide) {
  if (wide == nullptr || *wide == 0) return std::string();
  // Passing -1 as the length makes the count include the terminating null, so a size of 1 means
  // nothing to convert, and the resize below drops that null byte.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string utf8(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), size, nullptr, nullptr);
  utf8.resize(static_cast<size_t>(size - 1));
  return utf8;
}

}  // namespace provar
