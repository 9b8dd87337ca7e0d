// Our device library: the BRX_* C API the station calls, speaking Modbus TCP to the device.
#pragma once

#include <stdint.h>

#define BRX_LIBRARY_VERSION_NUMBER 2.0100
#define BRX_MBFB_FRAME_SIZE 1536

// Error codes the library can return (0 is success).
#define BRX_NOERROR 0
#define BRX_STREAM_NOT_RUNNING 203      // stream start/stop when nothing is running: success
#define BRX_INVALID_HANDLE 1001
#define BRX_INVALID_ARGUMENT 1002
#define BRX_UNKNOWN_CONFIG 1003
#define BRX_NO_DEVICE_FOUND 1004
#define BRX_TCP_DEVICE_UNREACHABLE 1227  // TCP open found no device at that address
#define BRX_FLASH_BUSY 2358              // device's flash busy: restart the read

#ifdef __cplusplus
extern "C" {
#endif

int32_t BRX_OpenS(const char* device_type, const char* connection_type, const char* identifier,
                  int32_t* handle);
int32_t BRX_Close(int32_t handle);
int32_t BRX_MBFBComm(int32_t handle, uint8_t unit_id, uint8_t* frame, int32_t* error_address);
int32_t BRX_eReadAddress(int32_t handle, int32_t address, int32_t type, double* value);
int32_t BRX_eStreamStart(int32_t handle, int32_t scans_per_read, int32_t num_addresses,
                         const int32_t* scan_list, double* scan_rate);
int32_t BRX_eStreamRead(int32_t handle, double* data, int32_t* device_backlog,
                        int32_t* library_backlog);
int32_t BRX_eStreamStop(int32_t handle);
int32_t BRX_ReadLibraryConfigS(const char* name, double* value);

// Short text for an error code (never null).
const char* BRX_ErrorText(int32_t code);

#ifdef __cplusplus
}
#endif
