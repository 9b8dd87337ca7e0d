// The server's reading of one request line of the station protocol.
#pragma once

#include <string>
#include <string_view>

#include "testserver/protocol/upload.h"

namespace provar::testserver {

enum class RequestKind { kLogin, kSerial, kMac, kUpload, kUnknown, kMalformed };

struct LoginRequest {
  std::string module;
  std::string version;
  std::string station_code;  // the 8 digits after "QRZW:"
  std::string password;      // the 8 digits after "PW:"
};

struct Request {
  RequestKind kind = RequestKind::kUnknown;
  LoginRequest login;
  Upload upload;
};

// Reads one line (without its line end). Known requests that do not have their form come
// back as kMalformed; anything else as kUnknown.
Request ParseRequest(std::string_view line);

// Splits the body of a "test"/"qtest" upload into rows. A piece that is not itself
// "name : status : details" with a known status continues the previous row's details
// (a details text may hold ";").
std::vector<UploadRow> ParseResultRows(std::string_view body);

// Splits the body of a "cal" upload into entries "name:value".
std::vector<UploadRow> ParseCalibrationRows(std::string_view body);

// "status[ field...]\r\n" with the fields in upper-case hexadecimal.
std::string FormatAnswer(int status);
std::string FormatAnswer(int status, uint64_t field, int min_digits = 1);

}  // namespace provar::testserver
