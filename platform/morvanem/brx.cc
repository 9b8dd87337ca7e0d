#include "platform/morvanem/brx.h"

#include <cstring>

// First library: version only; the transport comes with the device access work.
extern "C" {

int32_t BRX_OpenS(const char*, const char*, const char*, int32_t* handle) {
  if (handle) *handle = 0;
  return BRX_NO_DEVICE_FOUND;
}
int32_t BRX_Close(int32_t) { return BRX_INVALID_HANDLE; }
int32_t BRX_MBFBComm(int32_t, uint8_t, uint8_t*, int32_t*) { return BRX_INVALID_HANDLE; }
int32_t BRX_eReadAddress(int32_t, int32_t, int32_t, double*) { return BRX_INVALID_HANDLE; }
int32_t BRX_eStreamStart(int32_t, int32_t, int32_t, const int32_t*, double*) {
  return BRX_INVALID_HANDLE;
}
int32_t BRX_eStreamRead(int32_t, double*, int32_t*, int32_t*) { return BRX_INVALID_HANDLE; }
int32_t BRX_eStreamStop(int32_t) { return BRX_INVALID_HANDLE; }

int32_t BRX_ReadLibraryConfigS(const char* name, double* value) {
  if (name == nullptr || value == nullptr) return BRX_INVALID_ARGUMENT;
  if (std::strcmp(name, "BRX_LIBRARY_VERSION") == 0) {
    *value = BRX_LIBRARY_VERSION_NUMBER;
    return BRX_NOERROR;
  }
  return BRX_UNKNOWN_CONFIG;
}

const char* BRX_ErrorText(int32_t code) {
  switch (code) {
    case BRX_NOERROR: return "no error";
    case BRX_STREAM_NOT_RUNNING: return "stream not running";
    case BRX_INVALID_HANDLE: return "invalid handle";
    case BRX_INVALID_ARGUMENT: return "invalid argument";
    case BRX_UNKNOWN_CONFIG: return "unknown configuration name";
    case BRX_NO_DEVICE_FOUND: return "no device found";
    case BRX_TCP_DEVICE_UNREACHABLE: return "TCP device not reachable";
    case BRX_FLASH_BUSY: return "flash busy";
    default: return "unknown error";
  }
}

}  // extern "C"
