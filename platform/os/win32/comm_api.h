// The Windows calls the serial port makes, in one table that tests replace with recorders, so
// that every field the station hands to the system can be read back, whatever the system (or
// Wine) makes of it.
#pragma once

#include <windows.h>

namespace provar::serial {

struct CommApi {
  HANDLE(WINAPI* create_file)
  (LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
   DWORD flags, HANDLE template_file);
  BOOL(WINAPI* set_comm_timeouts)(HANDLE port, LPCOMMTIMEOUTS timeouts);
  BOOL(WINAPI* set_comm_state)(HANDLE port, LPDCB dcb);
  BOOL(WINAPI* clear_comm_error)(HANDLE port, LPDWORD errors, LPCOMSTAT status);
  BOOL(WINAPI* read_file)(HANDLE port, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED);
  BOOL(WINAPI* write_file)
  (HANDLE port, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED);
  BOOL(WINAPI* flush_file_buffers)(HANDLE port);
  BOOL(WINAPI* close_handle)(HANDLE port);
  DWORD(WINAPI* get_last_error)();
};

// The table in use: the system's own functions unless a test replaced them.
CommApi& Comm();

// The system's own functions.
CommApi SystemComm();

}  // namespace provar::serial
