// In-process devices for unit tests: a function stands where a socket would, and sees the same
// request ADU bytes and gives the same answer ADU bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace morvanem {

// Answers one request ADU into `answer` (capacity bytes); returns the answer length, 0 for silence.
using AduHandler =
    std::function<size_t(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity)>;

// endpoint "usb" serves USB opens; a dotted quad serves TCP opens of that address.
void AttachInMemoryDevice(const std::string& endpoint, AduHandler handler);
void DetachAllInMemoryDevices();

}  // namespace morvanem
