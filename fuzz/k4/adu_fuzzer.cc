// Feeds arbitrary request frames to the virtual K4 and checks that every answer stays inside
// the caller's buffer and is a well-formed ADU echoing the request's transaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/k4/device.h"
#include "platform/os/clock.h"

namespace {

provar::k4::K4Device& Device() {
  static std::unique_ptr<provar::k4::K4Device> device = [] {
    provar::clock::UseVirtual();
    provar::k4::DeviceOptions options;
    char error[256];
    auto made = provar::k4::K4Device::Create(options, error, sizeof error);
    if (!made) std::abort();
    return made;
  }();
  return *device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const size_t kCapacities[] = {8, 11, 64, 300, provar::k4::kMaxAduSize};
  const auto interface = static_cast<provar::k4::Interface>(data[0] % 3);
  const size_t capacity = kCapacities[data[1] % 5];
  const uint8_t* request = data + 2;
  const size_t length = size - 2;
  // The request in a buffer of its own size, so any over-read is caught.
  std::vector<uint8_t> copy(request, request + length);
  std::vector<uint8_t> answer(capacity);
  provar::clock::AdvanceVirtualMs(60'000);  // restarts triggered by earlier inputs are over
  const size_t n =
      Device().HandleAdu(interface, copy.data(), copy.size(), answer.data(), answer.size());
  if (n > capacity) std::abort();
  if (n > 0) {
    if (n < 8 || length < 7) std::abort();
    const size_t declared = (size_t{answer[4]} << 8) | answer[5];
    if (declared != n - 6 || answer[2] != 0 || answer[3] != 0) std::abort();
    if (answer[0] != copy[0] || answer[1] != copy[1] || answer[6] != copy[6]) std::abort();
  }
  return 0;
}
