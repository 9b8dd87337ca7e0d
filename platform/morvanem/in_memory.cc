/*
 * Keeps one process-wide map, guarded by a mutex, from endpoint names to shared handlers, and
 * hands out transports that call a handler where a socket would be. Attach and DetachAll edit the
 * map, and MakeInMemoryTransportIfAttached returns a transport only while a handler is registered
 * under the name. Each transport holds its own shared pointer to the handler it found at Connect.
 * A handler that is replaced or detached therefore stays alive for that transport until Disconnect
 * or the next Connect.
 */
#include "platform/morvanem/in_memory.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/morvanem/brx.h"
#include "platform/morvanem/transport.h"
#include "platform/morvanem/wire.h"

namespace morvanem {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const AduHandler>> devices;
};

Registry& Devices() {
  static Registry registry;
  return registry;
}

std::shared_ptr<const AduHandler> Find(const std::string& endpoint) {
  Registry& r = Devices();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.devices.find(endpoint);
  return it == r.devices.end() ? nullptr : it->second;
}

// Attaching a new device under a name acts like a device restart for handles already open
// there: they reach the new one on their next use.
class InMemoryTransport final : public Transport {
 public:
  explicit InMemoryTransport(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  int32_t Connect(int) override {
    device_ = Find(endpoint_);
    return device_ ? BRX_NOERROR : BRX_CONNECTION_LOST;
  }

  // Pointer equality with the registry's current entry tells a re-attached or detached device
  // apart from the one connected, with or without probing.
  bool Alive(bool) override { return device_ != nullptr && Find(endpoint_) == device_; }

  void Disconnect() override { device_.reset(); }

  int32_t Exchange(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity,
                   size_t* answer_length, int, std::chrono::steady_clock::time_point) override {
    if (!device_) return BRX_CONNECTION_LOST;
    const size_t n = (*device_)(request, length, answer, capacity);
    // A handler returning 0 plays a silent device, reported as a time-out at once without any
    // waiting.
    if (n == 0) return BRX_TIMEOUT;
    if (n > capacity) return BRX_ANSWER_TOO_LONG;
    *answer_length = n;
    return BRX_NOERROR;
  }

 private:
  std::string endpoint_;
  std::shared_ptr<const AduHandler> device_;
};

}  // namespace

void AttachInMemoryDevice(const std::string& endpoint, AduHandler handler) {
  Registry& r = Devices();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.devices[endpoint] = std::make_shared<const AduHandler>(std::move(handler));
}

void DetachAllInMemoryDevices() {
  Registry& r = Devices();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.devices.clear();
}

std::unique_ptr<Transport> MakeInMemoryTransportIfAttached(const std::string& endpoint) {
  if (!Find(endpoint)) return nullptr;
  return std::make_unique<InMemoryTransport>(endpoint);
}

}  // namespace morvanem
