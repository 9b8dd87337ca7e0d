/*
 * Builds the K4 model for a test and joins it to the device library's in-memory transport. Every
 * constructor ends in the Options one, which can switch the clock to virtual time, builds the
 * device and registers it under "usb". AttachTcp registers further names the same way. Exchange
 * and Send call the model directly, and the read and write helpers send one function 76 frame and
 * check its answer.
 */
#include "unittests/support/virtual_k4.h"

#include "platform/morvanem/in_memory.h"
#include "platform/os/clock.h"

namespace provar::k4::testing {

namespace {

VirtualK4::Options MakeOptions(Model profile, std::vector<std::string> faults) {
  VirtualK4::Options options;
  options.profile = profile;
  options.faults = std::move(faults);
  return options;
}

}  // namespace

VirtualK4::VirtualK4() : VirtualK4(Options{}) {}

VirtualK4::VirtualK4(Model profile, std::vector<std::string> faults)
    : VirtualK4(MakeOptions(profile, std::move(faults))) {}

VirtualK4::VirtualK4(Options options) {
  if (options.virtual_time) clock::UseVirtual();
  DeviceOptions device_options;
  device_options.profile = options.profile == Model::kK4 ? Profile::K4() : Profile::K4Pro();
  device_options.seed = options.seed;
  device_options.faults = options.faults;
  device_options.state_folder = options.state_folder;
  char error[512] = {};
  // Create writes its reason into error when it returns no device.
  device_ = K4Device::Create(device_options, error, sizeof error);
  if (!device_) {
    ADD_FAILURE() << "virtual K4 not built: " << error;
    // A bare device keeps later calls in the failing test harmless.
    device_ = std::make_unique<K4Device>(device_options);
    return;
  }
  K4Device* device = device_.get();
  // The callback holds a raw pointer to the model. The destructor's body detaches the devices
  // before the member device_ is destroyed, so the pointer is valid while the callback stays
  // registered.
  morvanem::AttachInMemoryDevice(
      "usb", [device](const uint8_t* request, size_t length, uint8_t* answer, size_t capacity) {
        return device->HandleAdu(Interface::kUsb, request, length, answer, capacity);
      });
}

// Clears every registered in-memory device, not only the ones this object attached.
VirtualK4::~VirtualK4() { morvanem::DetachAllInMemoryDevices(); }

void VirtualK4::AttachTcp(const std::string& dotted_quad, Interface interface) {
  K4Device* device = device_.get();
  morvanem::AttachInMemoryDevice(
      dotted_quad,
      [device, interface](const uint8_t* request, size_t length, uint8_t* answer, size_t capacity) {
        return device->HandleAdu(interface, request, length, answer, capacity);
      });
}

std::vector<uint8_t> VirtualK4::Exchange(const std::vector<uint8_t>& request, Interface interface) {
  // The buffer starts at the largest ADU size and is cut down to the length HandleAdu reports.
  std::vector<uint8_t> answer(kMaxAduSize);
  size_t length =
      device_->HandleAdu(interface, request.data(), request.size(), answer.data(), answer.size());
  answer.resize(length);
  return answer;
}

Answer VirtualK4::Send(const FeedbackFrame& frame, Interface interface) {
  return ParseAnswer(Exchange(frame.Build(), interface));
}

bool VirtualK4::ReadU32(uint16_t address, uint32_t* value, Interface interface) {
  // Two registers hold one 32-bit value, so a good answer carries exactly four data bytes, high
  // word first.
  Answer a = Send(FeedbackFrame().Read(address, 2), interface);
  if (!a.ok() || a.data.size() != 4) return false;
  *value = a.U32(0);
  return true;
}

bool VirtualK4::ReadFloat(uint16_t address, float* value, Interface interface) {
  Answer a = Send(FeedbackFrame().Read(address, 2), interface);
  if (!a.ok() || a.data.size() != 4) return false;
  *value = a.Float(0);
  return true;
}

bool VirtualK4::WriteU32(uint16_t address, uint32_t value, Interface interface) {
  return Send(FeedbackFrame().WriteU32(address, value), interface).ok();
}

bool VirtualK4::WriteFloat(uint16_t address, float value, Interface interface) {
  return Send(FeedbackFrame().WriteFloat(address, value), interface).ok();
}

}  // namespace provar::k4::testing
