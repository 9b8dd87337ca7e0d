// Our device library: the BRX_* C API the station calls, speaking Modbus TCP to the device.
#pragma once

#include <stdint.h>

#define BRX_LIBRARY_VERSION_NUMBER 2.0100
#define BRX_MBFB_FRAME_SIZE 1536

// Error codes the library can return (0 is success).
#define BRX_NOERROR 0
#define BRX_STREAM_NOT_RUNNING 203  // stream start/stop when nothing is running: success
#define BRX_INVALID_HANDLE 1001
#define BRX_INVALID_ARGUMENT 1002
#define BRX_UNKNOWN_CONFIG 1003
#define BRX_NO_DEVICE_FOUND 1004
#define BRX_TOO_MANY_HANDLES 1005        // the handle table is full
#define BRX_TIMEOUT 1010                 // the device did not answer in time
#define BRX_CONNECTION_LOST 1011         // connection dropped (reconnects on the next use)
#define BRX_ANSWER_TOO_SHORT 1012        // answer shorter than the request calls for
#define BRX_ANSWER_TOO_LONG 1013         // answer longer than the request calls for
#define BRX_WRONG_TRANSACTION 1014       // answer carries another transaction id
#define BRX_WRONG_PROTOCOL 1015          // answer's protocol id is not 0
#define BRX_BAD_ANSWER_LENGTH 1016       // MBAP length differs from the bytes received
#define BRX_WRONG_FUNCTION 1017          // answer for another function code
#define BRX_MALFORMED_ANSWER 1018        // answer's contents do not match their own counts
#define BRX_BAD_REQUEST 1019             // request frame malformed or too large
#define BRX_STREAM_TIMEOUT 1020          // a stream block did not complete in time
#define BRX_TCP_DEVICE_UNREACHABLE 1227  // TCP open found no device at that address
#define BRX_FLASH_BUSY 2358              // device's flash busy: restart the read
// A device exception without a device code comes back as this base plus the exception code.
#define BRX_DEVICE_EXCEPTION_BASE 6000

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
