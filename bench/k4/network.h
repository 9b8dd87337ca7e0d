// The device's network interfaces: Ethernet and WiFi settings registers, WiFi association with
// the bench's access point (after a delay by the device clock), the interface register, and what
// hosts need to know to open, close and drop each interface's listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "bench/k4/register_map.h"

namespace provar::k4 {

class K4Device;

// Registers of the network component.
enum : uint16_t {
  kRegEthernetTakeUp = 48003,   // u16: 0 takes the interface down, 1 brings it up with its settings
  kRegEthernetAddress = 49100,  // u32: address in use
  kRegEthernetDhcp = 49160,     // u16 x 5: DHCP setting and the four words written with it
  kRegWifiAddress = 49200,      // u32: address in use (0 while not associated)
  kRegWifiStaticAddress = 49250,  // u32
  kRegWifiSubnet = 49252,         // u32
  kRegWifiGateway = 49254,        // u32
  kRegWifiDhcp = 49260,           // u16: non-zero takes the address from the access point
  kRegWifiSsid = 49325,           // 25 registers: network name, raw bytes
  kRegWifiPassword = 49350,       // 25 registers: password, raw bytes (write only)
  kRegWifiApply = 49400,          // u32: 1 (re)associates with the settings, 0 leaves the network
  kRegWifiStatus = 49450,         // u32: see WifiStatus
  kRegInterface = 49600,          // u32: 0 USB, 11 Ethernet, 12 WiFi (the asking connection's)
};

inline constexpr uint16_t kWifiTextRegisters = 25;  // 50 bytes

enum WifiStatus : uint32_t {
  kWifiAssociated = 2900,
  kWifiAssociating = 2901,
  kWifiAssociationFailed = 2902,
  kWifiIdle = 2903,  // no settings applied yet, or left the network
};

enum : uint32_t { kInterfaceCodeUsb = 0, kInterfaceCodeEthernet = 11, kInterfaceCodeWifi = 12 };

// The bench's network as the device meets it: the loopback address each interface gets and the
// access point's name and password.
struct BenchNetwork {
  uint32_t ethernet_address = 0x7F00000B;  // 127.0.0.11
  uint32_t wifi_address = 0x7F00000C;      // 127.0.0.12
  std::string ssid = "ProvarBench";
  std::string password = "K4-bench-key";
  uint32_t association_ms = 4000;  // device clock, from 49400 = 1 to status 2900 or 2902
};

// Fault options of the network component.
inline constexpr char kFaultWifiNoAssociation[] = "wifi-no-association";
inline constexpr char kFaultWifiWrongPassword[] = "wifi-wrong-password";
inline constexpr char kFaultEthernetUnreachable[] = "eth-unreachable";

// Claims the registers, declares the faults, resets the interfaces at every power-up.
void AttachNetwork(K4Device& device);

// Sets the bench network (hosts call it once after creating the device, before serving).
void SetBenchNetwork(K4Device& device, const BenchNetwork& network);
BenchNetwork GetBenchNetwork(K4Device& device);

// What a host needs to run one interface's listener. `generation` changes whenever the interface
// goes down: connections accepted under an older generation must be dropped.
struct InterfaceState {
  bool up = false;
  uint32_t address = 0;  // IPv4, most significant byte first (127.0.0.11 is 0x7F00000B)
  uint64_t generation = 0;

  bool operator==(const InterfaceState&) const = default;
};

// Both look at the device clock (an association may just have finished). They take the device
// lock: do not call them from a register handler.
InterfaceState EthernetInterface(K4Device& device);
InterfaceState WifiInterface(K4Device& device);

// Called with the device lock held whenever an interface's state changes (from the register
// handler that changed it, so a host can open a listener before the answer goes out), and once
// for each interface when installed. It must not call back into the device.
using InterfaceObserver = std::function<void(Interface interface, const InterfaceState& state)>;
void SetInterfaceObserver(K4Device& device, InterfaceObserver observer);

// "a.b.c.d" for an address held most significant byte first.
std::string DottedQuad(uint32_t address);
// Parses "a.b.c.d" strictly (four pieces 0..255); false when malformed.
bool ParseDottedQuad(const char* text, uint32_t* address);

// The station's configuration file "ProvarK4.cfg" that points its network tests at this bench
// (SSID, PASS, Wireless_IP = the WiFi address, Wireless_DHCP = wifi_dhcp, Ethernet_DHCP 1).
// Writes at most capacity bytes with a terminator; returns the length it needs.
size_t FormatStationConfig(const BenchNetwork& network, bool wifi_dhcp, char* out, size_t capacity);

}  // namespace provar::k4
