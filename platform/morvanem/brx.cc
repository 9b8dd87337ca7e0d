// The C API: opening and closing handles, the feedback exchange, the typed register read, the
// library's configuration and the texts of its codes. Streaming lives in stream_client.cc.
#include "platform/morvanem/brx.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/morvanem/answer_check.h"
#include "platform/morvanem/connection.h"
#include "platform/morvanem/transport.h"
#include "platform/morvanem/wire.h"
#include "platform/os/sockets.h"

namespace morvanem {
namespace {

constexpr const char* kUsbEndpoint = "usb";
constexpr uint16_t kDefaultTcpPort = 502;

// Accepts only a whole decimal number from 1 to 65535. An empty text, trailing characters as in
// "12x", 0 or 70000 all return false and leave *port untouched.
bool ParsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ParseAddress(const std::string& text, uint32_t* address) {
  return provar::sockets::ParseIpv4(text == "localhost" ? "127.0.0.1" : text.c_str(), address);
}

// The USB bridge endpoint "host:port" from BRX_USB.
std::unique_ptr<Transport> UsbTransport() {
  // An in-memory transport attached under the name usb takes precedence over the environment
  // variable.
  if (auto in_memory = MakeInMemoryTransportIfAttached(kUsbEndpoint)) return in_memory;
  const char* text = std::getenv("BRX_USB");
  if (text == nullptr) return nullptr;
  const std::string endpoint(text);
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return nullptr;
  uint32_t address = 0;
  uint16_t port = 0;
  if (!ParseAddress(endpoint.substr(0, colon), &address) ||
      !ParsePort(endpoint.c_str() + colon + 1, &port)) {
    return nullptr;
  }
  return MakeSocketTransport(address, port);
}

uint16_t TcpPort() {
  uint16_t port = kDefaultTcpPort;
  const char* text = std::getenv("BRX_TCP_PORT");
  // A set but unparsable BRX_TCP_PORT falls back to 502 rather than failing the open.
  if (text != nullptr && !ParsePort(text, &port)) port = kDefaultTcpPort;
  return port;
}

int32_t Open(const char* device_type, const char* connection_type, const char* identifier,
             int32_t* handle) {
  if (handle == nullptr) return BRX_INVALID_ARGUMENT;
  *handle = 0;
  if (device_type == nullptr || connection_type == nullptr || identifier == nullptr ||
      std::strcmp(device_type, "BRX_dtK4") != 0) {
    return BRX_INVALID_ARGUMENT;
  }
  std::unique_ptr<Transport> transport;
  // USB failures report no device found. The TCP branch switches to unreachable only after its
  // address parsed, so a bad address still reads as an invalid argument.
  int32_t not_found = BRX_NO_DEVICE_FOUND;
  if (std::strcmp(connection_type, "BRX_ctUSB") == 0) {
    transport = UsbTransport();
  } else if (std::strcmp(connection_type, "BRX_ctTCP") == 0) {
    uint32_t address = 0;
    // Callers pass addresses as read from their settings files: trailing blanks and the line
    // end are not part of the address (as the classic inet_addr also reads it).
    const size_t length = strnlen(identifier, 128);
    if (length == 128) return BRX_INVALID_ARGUMENT;
    std::string quad(identifier, length);
    while (!quad.empty() && (quad.back() == ' ' || quad.back() == '\t' || quad.back() == '\r' ||
                             quad.back() == '\n')) {
      quad.pop_back();
    }
    if (!provar::sockets::ParseIpv4(quad.c_str(), &address)) return BRX_INVALID_ARGUMENT;
    not_found = BRX_TCP_DEVICE_UNREACHABLE;
    // The trimmed text, not the parsed number, names an attached in-memory transport.
    transport = MakeInMemoryTransportIfAttached(quad);
    if (!transport) transport = MakeSocketTransport(address, TcpPort());
  } else {
    return BRX_INVALID_ARGUMENT;
  }
  if (!transport) return not_found;
  auto connection = std::make_shared<Connection>(std::move(transport));
  // A failed first connection reports the same not-found code as a missing transport, and no
  // handle is taken.
  if (connection->Open() != BRX_NOERROR) return not_found;
  return AddHandle(std::move(connection), handle);
}

int32_t FeedbackExchange(int32_t handle, uint8_t unit_id, uint8_t* frame) {
  if (frame == nullptr) return BRX_INVALID_ARGUMENT;
  auto connection = FindHandle(handle);
  if (!connection) return BRX_INVALID_HANDLE;
  // The frame length comes from the caller's own MBAP length field: a field of 9 means a 15-byte
  // frame, which must hold a function byte and fit BRX_MBFB_FRAME_SIZE.
  const size_t length = 6 + static_cast<size_t>(Get16(frame + 4));
  if (length < kPduOffset + 1 || length > BRX_MBFB_FRAME_SIZE) return BRX_BAD_REQUEST;
  // The caller's frame only ever receives a checked answer; the request goes out from a copy.
  uint8_t request[BRX_MBFB_FRAME_SIZE];
  std::memcpy(request, frame, length);
  // The protocol id is forced to 0 and the unit id to the argument, whatever the caller's frame
  // held.
  Put16(request + 2, 0);
  request[6] = unit_id;
  AnswerShape shape;
  // This rejects a malformed request before anything is sent. Exchange then overwrites the
  // transaction id, so the answer is checked against a shape derived again afterwards.
  int32_t code = FeedbackAnswerShape(request, length, BRX_MBFB_FRAME_SIZE, &shape);
  if (code != BRX_NOERROR) return code;

  // Held through both the exchange and the check, so another call on this handle cannot replace
  // the answer buffer in between.
  std::lock_guard<std::mutex> lock(connection->mutex());
  code = connection->Exchange(request, length);
  if (code != BRX_NOERROR) return code;
  code = CheckFeedbackAnswer(request, length, connection->answer(), connection->answer_length(),
                             BRX_MBFB_FRAME_SIZE);
  if (code != BRX_NOERROR) return code;
  const size_t answer_length = connection->answer_length();
  // A regular answer fits by the capacity check, and an exception answer is only a few bytes. The
  // rest of the frame is zeroed so no request bytes remain beyond the answer.
  std::memcpy(frame, connection->answer(), answer_length);
  std::memset(frame + answer_length, 0, BRX_MBFB_FRAME_SIZE - answer_length);
  return BRX_NOERROR;
}

int32_t ReadAddress(int32_t handle, int32_t address, int32_t type, double* value) {
  // Only type 1 is accepted, and the address must fit the 16-bit start-address field.
  if (value == nullptr || address < 0 || address > 65535 || type != 1) {
    return BRX_INVALID_ARGUMENT;
  }
  auto connection = FindHandle(handle);
  if (!connection) return BRX_INVALID_HANDLE;
  constexpr uint16_t kQuantity = 2;
  // The PDU is the function byte, a 16-bit start address and a 16-bit register count of 2.
  uint8_t request[kPduOffset + 5];
  PutMbap(request, 0, 0, 5);
  request[kPduOffset] = kFunctionReadRegisters;
  Put16(request + kPduOffset + 1, static_cast<uint16_t>(address));
  Put16(request + kPduOffset + 3, kQuantity);

  std::lock_guard<std::mutex> lock(connection->mutex());
  int32_t code = connection->Exchange(request, sizeof request);
  if (code != BRX_NOERROR) return code;
  // The answer must echo the transaction id that Exchange just wrote into the request.
  code = CheckReadRegistersAnswer(connection->last_transaction_id(), kQuantity,
                                  connection->answer(), connection->answer_length());
  if (code != BRX_NOERROR) return code;
  *value = static_cast<double>(Get32(connection->answer() + kPduOffset + 2));
  return BRX_NOERROR;
}

}  // namespace
}  // namespace morvanem

extern "C" {

int32_t BRX_OpenS(const char* device_type, const char* connection_type, const char* identifier,
                  int32_t* handle) {
  return morvanem::Open(device_type, connection_type, identifier, handle);
}

int32_t BRX_Close(int32_t handle) {
  // A call already running keeps its own shared_ptr from FindHandle, so removing the entry does
  // not cut it short. The Connection is destroyed when the last holder releases it.
  return morvanem::RemoveHandle(handle) ? BRX_NOERROR : BRX_INVALID_HANDLE;
}

int32_t BRX_MBFBComm(int32_t handle, uint8_t unit_id, uint8_t* frame, int32_t* error_address) {
  // No error address is ever reported; a caller's slot always reads 0.
  if (error_address != nullptr) *error_address = 0;
  return morvanem::FeedbackExchange(handle, unit_id, frame);
}

int32_t BRX_eReadAddress(int32_t handle, int32_t address, int32_t type, double* value) {
  return morvanem::ReadAddress(handle, address, type, value);
}

int32_t BRX_ReadLibraryConfigS(const char* name, double* value) {
  if (name == nullptr || value == nullptr) return BRX_INVALID_ARGUMENT;
  // Only the version name is known. Any other name gives BRX_UNKNOWN_CONFIG and leaves *value
  // untouched.
  if (std::strcmp(name, "BRX_LIBRARY_VERSION") == 0) {
    *value = BRX_LIBRARY_VERSION_NUMBER;
    return BRX_NOERROR;
  }
  return BRX_UNKNOWN_CONFIG;
}

const char* BRX_ErrorText(int32_t code) {
  switch (code) {
    case BRX_NOERROR:
      return "no error";
    case BRX_STREAM_NOT_RUNNING:
      return "stream not running";
    case BRX_INVALID_HANDLE:
      return "invalid handle";
    case BRX_INVALID_ARGUMENT:
      return "invalid argument";
    case BRX_UNKNOWN_CONFIG:
      return "unknown configuration name";
    case BRX_NO_DEVICE_FOUND:
      return "no device found";
    case BRX_TOO_MANY_HANDLES:
      return "too many open handles";
    case BRX_TIMEOUT:
      return "device did not answer in time";
    case BRX_CONNECTION_LOST:
      return "device connection lost";
    case BRX_ANSWER_TOO_SHORT:
      return "answer too short";
    case BRX_ANSWER_TOO_LONG:
      return "answer too long";
    case BRX_WRONG_TRANSACTION:
      return "answer for another transaction";
    case BRX_WRONG_PROTOCOL:
      return "answer with wrong protocol id";
    case BRX_BAD_ANSWER_LENGTH:
      return "answer length does not match its header";
    case BRX_WRONG_FUNCTION:
      return "answer for another function";
    case BRX_MALFORMED_ANSWER:
      return "malformed answer";
    case BRX_BAD_REQUEST:
      return "malformed request";
    case BRX_STREAM_TIMEOUT:
      return "stream block not complete in time";
    case BRX_TCP_DEVICE_UNREACHABLE:
      return "TCP device not reachable";
    case BRX_FLASH_BUSY:
      return "flash busy";
    case BRX_DEVICE_EXCEPTION_BASE + 1:
      return "device: illegal function";
    case BRX_DEVICE_EXCEPTION_BASE + 2:
      return "device: illegal data address";
    case BRX_DEVICE_EXCEPTION_BASE + 3:
      return "device: illegal data value";
    case BRX_DEVICE_EXCEPTION_BASE + 4:
      return "device failure";
    default:
      // Exception codes 5 to 255, for example 6011, land here. A device code that CheckAnswer
      // passes through unchanged gets a text of its own only if it equals one of the listed codes.
      if (code > BRX_DEVICE_EXCEPTION_BASE && code <= BRX_DEVICE_EXCEPTION_BASE + 255) {
        return "device exception";
      }
      return "unknown error";
  }
}

}  // extern "C"
