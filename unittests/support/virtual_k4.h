// A virtual K4 for unit tests: the device model in memory, the clock switched to virtual time,
// attached to the device library's in-memory transport as the USB device. Station code under test
// opens "BRX_ctUSB" and talks to it as to a real unit.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/k4/device.h"
#include "unittests/support/k4_frames.h"

namespace provar::k4::testing {

class VirtualK4 {
 public:
  struct Options {
    Model profile = Model::kK4Pro;
    uint64_t seed = 1;
    std::vector<std::string> faults;  // "name" or "name=value", as on k4-bench's command line
    std::string state_folder;         // empty: flash in memory only
    bool virtual_time = true;         // false: leave the clock as it is
  };

  VirtualK4();
  // The usual cases: a model and its faults ("name" or "name=value").
  explicit VirtualK4(Model profile, std::vector<std::string> faults = {});
  explicit VirtualK4(Options options);
  // Detaches every in-memory device.
  ~VirtualK4();
  VirtualK4(const VirtualK4&) = delete;
  VirtualK4& operator=(const VirtualK4&) = delete;

  // The model (the test fails at construction when it could not be built).
  K4Device& device() { return *device_; }
  bool built() const { return device_ != nullptr; }

  // Serves TCP opens of `dotted_quad` too, tagged with `interface`.
  void AttachTcp(const std::string& dotted_quad, Interface interface);

  // Sends one request ADU straight to the model and returns the answer bytes.
  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& request,
                                Interface interface = Interface::kUsb);
  Answer Send(const FeedbackFrame& frame, Interface interface = Interface::kUsb);

  // One-register-value helpers over function 76 frames; false on any exception.
  bool ReadU32(uint16_t address, uint32_t* value, Interface interface = Interface::kUsb);
  bool ReadFloat(uint16_t address, float* value, Interface interface = Interface::kUsb);
  bool WriteU32(uint16_t address, uint32_t value, Interface interface = Interface::kUsb);
  bool WriteFloat(uint16_t address, float value, Interface interface = Interface::kUsb);

 private:
  std::unique_ptr<K4Device> device_;
};

// Fixture: every test gets a fresh K4-Pro in virtual time.
class VirtualK4Test : public ::testing::Test {
 protected:
  VirtualK4 k4_;
};

}  // namespace provar::k4::testing
