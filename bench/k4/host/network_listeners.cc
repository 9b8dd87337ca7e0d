#include "bench/k4/host/network_listeners.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/os/text.h"

namespace provar::k4 {
namespace {

// How often the watcher looks at the device for changes that come with time (an association
// finishing). A real-time poll of the host, so it sleeps outside the device clock: the device
// judges elapsed time itself when looked at, while a sleep on that clock would spin in scaled
// time and move the clock on its own in virtual time. Stop() wakes it at once.
constexpr auto kWatchPeriod = std::chrono::milliseconds(50);

// The station sends 50 bytes of each text, its line end included.
constexpr size_t kMaxWifiText = 48;

bool SendableText(const std::string& text) {
  if (text.size() > kMaxWifiText) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string Endpoint(const std::string& ip, uint16_t port) {
  char text[64];
  text::Format(text, sizeof text, "%s:%u", ip.c_str(), port);
  return text;
}

}  // namespace

bool MakeBenchNetwork(const NetworkEndpoints& endpoints, BenchNetwork* network, char* error,
                      size_t capacity) {
  BenchNetwork made;
  if (!ParseDottedQuad(endpoints.ethernet_ip.c_str(), &made.ethernet_address) ||
      !ParseDottedQuad(endpoints.wifi_ip.c_str(), &made.wifi_address)) {
    text::Format(error, capacity, "network addresses must be dotted quads");
    return false;
  }
  if (made.ethernet_address == made.wifi_address) {
    text::Format(error, capacity, "Ethernet and WiFi need addresses of their own");
    return false;
  }
  if (endpoints.port == 0) {
    text::Format(error, capacity, "network interfaces need a TCP port (1..65535)");
    return false;
  }
  if (!endpoints.ssid.empty()) made.ssid = endpoints.ssid;
  if (!endpoints.wifi_password.empty()) made.password = endpoints.wifi_password;
  if (!SendableText(made.ssid) || !SendableText(made.password)) {
    text::Format(error, capacity, "WiFi name and password: at most %zu printable characters",
                 kMaxWifiText);
    return false;
  }
  *network = made;
  return true;
}

NetworkListeners::NetworkListeners(K4Device& device)
    : device_(device), ethernet_(device, Interface::kEthernet), wifi_(device, Interface::kWifi) {
  ethernet_.UseGate();
  wifi_.UseGate();
}

NetworkListeners::~NetworkListeners() { Stop(); }

bool NetworkListeners::Start(const NetworkEndpoints& endpoints, char* error, size_t capacity) {
  BenchNetwork network;
  if (!MakeBenchNetwork(endpoints, &network, error, capacity)) return false;
  SetBenchNetwork(device_, network);
  if (!ethernet_.Start(Endpoint(endpoints.ethernet_ip, endpoints.port), error, capacity)) {
    return false;
  }
  if (!wifi_.Start(Endpoint(endpoints.wifi_ip, endpoints.port), error, capacity)) {
    ethernet_.Stop();
    return false;
  }
  // The observer runs under the device lock, from the request that changed an interface, so a
  // listener is open before that request's answer leaves.
  SetInterfaceObserver(device_, [this](Interface interface, const InterfaceState& state) {
    AduListener& listener = interface == Interface::kWifi ? wifi_ : ethernet_;
    listener.SetGate(state.up, state.generation);
  });
  stopping_ = false;
  watcher_ = std::thread([this] { Watch(); });
  return true;
}

void NetworkListeners::Stop() {
  if (!watcher_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stopping_ = true;
  }
  watch_wake_.notify_all();
  watcher_.join();
  SetInterfaceObserver(device_, nullptr);
  ethernet_.Stop();
  wifi_.Stop();
}

void NetworkListeners::Watch() {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  while (!watch_wake_.wait_for(lock, kWatchPeriod, [this] { return stopping_; })) {
    lock.unlock();
    WifiInterface(device_);
    EthernetInterface(device_);
    lock.lock();
  }
}

bool WriteStationConfig(const BenchNetwork& network, bool wifi_dhcp, const std::string& path,
                        char* error, size_t capacity) {
  char content[1024];
  const size_t length = FormatStationConfig(network, wifi_dhcp, content, sizeof content);
  if (length == 0 || length >= sizeof content) {
    text::Format(error, capacity, "station configuration does not fit");
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    text::Format(error, capacity, "cannot write %.200s", path.c_str());
    return false;
  }
  const bool written = std::fwrite(content, 1, length, file) == length;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    text::Format(error, capacity, "cannot write %.200s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace provar::k4
