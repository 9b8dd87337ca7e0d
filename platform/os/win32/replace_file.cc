#include "platform/os/replace_file.h"

#include <windows.h>

#include <algorithm>

#include "platform/os/clock.h"
#include "platform/os/win32/wide_text.h"

namespace provar::files {
namespace {

// Another program that holds the record open (a viewer, a virus scanner looking at the new
// file) makes the replacement fail for a moment: retried this long, in clock time.
constexpr uint32_t kBusyRetryMs = 1000;
constexpr uint32_t kBusyPauseMs = 20;

bool MakeFolders(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      // "C:" and a leading separator name no folder to make.
      if (!partial.empty() && partial.back() != ':' &&
          !::CreateDirectoryW(os::ToWide(partial).c_str(), nullptr) &&
          ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
      }
    }
    if (i < path.size()) partial += path[i];
  }
  return true;
}

HANDLE CreateTemp(const std::wstring& temp) {
  return ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool IsBusy(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

}  // namespace

bool ReplaceContents(const std::string& folder, const std::string& path, std::string_view contents,
                     Durability durability, bool* synced) {
  if (synced) *synced = false;
  const std::wstring target = os::ToWide(path);
  const std::wstring temp = os::ToWide(path + ".tmp");
  HANDLE file = CreateTemp(temp);
  // The folders are made when missing, not tried before every write.
  if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PATH_NOT_FOUND &&
      MakeFolders(folder)) {
    file = CreateTemp(temp);
  }
  if (file == INVALID_HANDLE_VALUE) return false;
  size_t done = 0;
  while (done < contents.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size() - done, 1u << 20));
    if (!::WriteFile(file, contents.data() + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  const bool flushed = durability == Durability::kSynced && ::FlushFileBuffers(file);
  ::CloseHandle(file);
  if (done != contents.size()) {
    ::DeleteFileW(temp.c_str());
    return false;
  }
  // Write-through: the move is on the disk when it returns, as the folder's flush does on Linux.
  const DWORD how = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  const int64_t give_up_ms = clock::MonotonicMs() + clock::GuardMs(kBusyRetryMs);
  while (!::MoveFileExW(temp.c_str(), target.c_str(), how)) {
    if (!IsBusy(::GetLastError()) || clock::MonotonicMs() >= give_up_ms) {
      ::DeleteFileW(temp.c_str());
      return false;
    }
    clock::SleepMs(kBusyPauseMs);
  }
  if (synced) *synced = flushed;
  return true;
}

void ReplacementsDone(const std::string& path) { ::DeleteFileW(os::ToWide(path + ".tmp").c_str()); }

}  // namespace provar::files
