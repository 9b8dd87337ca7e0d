// The bench's Ethernet and WiFi: one listener per network interface on its own loopback address
// and the common TCP port, open only while the device's interface is up (WiFi once associated),
// dropping its connections when the interface goes down.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/k4/device.h"
#include "bench/k4/host/adu_listener.h"
#include "bench/k4/network.h"

namespace provar::k4 {

struct NetworkEndpoints {
  std::string ethernet_ip = "127.0.0.11";
  std::string wifi_ip = "127.0.0.12";
  uint16_t port = 0;          // 0: no network listeners (the station's BRX_TCP_PORT)
  std::string ssid;           // empty: BenchNetwork's default
  std::string wifi_password;  // empty: BenchNetwork's default
};

// Checks the endpoints and makes the bench network the device is to meet; false with a message
// (bad address, the two addresses equal, port 0, a name or password the station cannot send).
bool MakeBenchNetwork(const NetworkEndpoints& endpoints, BenchNetwork* network, char* error,
                      size_t capacity);

class NetworkListeners {
 public:
  explicit NetworkListeners(K4Device& device);
  ~NetworkListeners();
  NetworkListeners(const NetworkListeners&) = delete;
  NetworkListeners& operator=(const NetworkListeners&) = delete;

  // Gives the device the bench network and starts both listeners; false with a message when an
  // endpoint cannot be bound.
  bool Start(const NetworkEndpoints& endpoints, char* error, size_t capacity);
  void Stop();

  AduListener& ethernet() { return ethernet_; }
  AduListener& wifi() { return wifi_; }

 private:
  void Watch();

  K4Device& device_;
  AduListener ethernet_;
  AduListener wifi_;
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool stopping_ = false;  // under watch_mutex_
  std::thread watcher_;
};

// Writes the station's "ProvarK4.cfg" for this bench network to path; false with a message.
bool WriteStationConfig(const BenchNetwork& network, bool wifi_dhcp, const std::string& path,
                        char* error, size_t capacity);

}  // namespace provar::k4
