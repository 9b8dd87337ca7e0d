/*
 * Models the device's Ethernet and WiFi as the station sees them through registers, and reports
 * each interface's reachability to the host. NetworkState holds the bench network, the settings
 * the station wrote and the WiFi association in progress. Register handlers change that state and
 * call Notify. Notify derives each interface's up flag, address and generation, and calls the
 * observer only when these differ from what it last reported. WiFi association finishes by the
 * device clock, but only when the status or address register is read or WifiInterface is called.
 * The public functions take the device mutex, so the observer runs with that mutex held.
 */
#include "bench/k4/network.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "bench/k4/device.h"

namespace provar::k4 {
namespace {

constexpr const char* kOwner = "network";
// The Ethernet DHCP register followed by four more setting words.
constexpr uint16_t kEthernetSettingCount = 5;

struct NetworkState {
  BenchNetwork bench;
  InterfaceObserver observer;
  // Models the test jig's share of the digital lines and its memory as the station reads it
  // through registers. At each power-up the hook folds the jig faults into the device's Jig state
  // and wires its lines. The setup registers keep whatever the station writes. Reads of the record
  // registers then either give the encoded JigRecord, cut to the byte count the setup asks for, or
  // give 0xFF bytes when the setup does not match the memory's bus and address. SetJigAttached
  // rebuilds the wiring from nothing: it clears it, applies the line faults again, then adds the
  // jig's own wiring.
  InterfaceState ethernet_seen;
  InterfaceState wifi_seen;

  // Ethernet.
  uint16_t ethernet_settings[kEthernetSettingCount] = {1, 2, 1, 2, 0};
  // 1 keeps Ethernet taking connections and 0 takes it down. Power-up sets it back to 1.
  uint16_t take_up = 1;
  // This counter is never reset, so once the unreachable fault's count has been passed, Ethernet
  // stays reachable across power cycles.
  int64_t address_reads = 0;      // reads of 49100 ...
  int64_t unreachable_reads = 0;  // ... before the link comes up (fault)
  uint64_t ethernet_generation = 0;

  // WiFi settings as written.
  uint16_t ssid[kWifiTextRegisters] = {};
  uint16_t password[kWifiTextRegisters] = {};
  uint32_t static_address = 0;
  uint32_t subnet = 0;
  uint32_t gateway = 0;
  uint16_t dhcp = 0;
  uint32_t apply = 0;

  // WiFi association, decided when the settings are applied, done by the device clock.
  bool has_module = true;
  // Set only when an association is started with a WiFi module present. Power-up uses it to
  // associate again.
  bool settings_applied = false;
  bool will_associate = false;
  bool never_associates = false;
  bool wrong_password = false;
  uint32_t status = kWifiIdle;
  // Device-clock time in milliseconds at which the current association attempt ends.
  int64_t done_at_ms = 0;
  // The address the WiFi module holds; 0 while not associated.
  uint32_t address_in_use = 0;
  uint64_t wifi_generation = 0;
};

// The text the station sent: up to the first zero byte, without a trailing CR/LF (the station
// sends its configuration values with their line end).
std::string TextOf(const uint16_t* words, size_t count) {
  std::string text;
  for (size_t i = 0; i < count * 2; ++i) {
    const uint16_t word = words[i / 2];
    const char c = static_cast<char>((i % 2 == 0) ? (word >> 8) : (word & 0xFF));
    if (c == '\0') break;
    text.push_back(c);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

InterfaceState EthernetStateOf(const NetworkState& s) {
  // With the unreachable fault set to N, Ethernet is down until the address register has been read
  // N+1 times. For example, with N = 2, reads 1 and 2 leave it down and read 3 brings it up.
  const bool up =
      s.take_up == 1 && (s.unreachable_reads == 0 || s.address_reads > s.unreachable_reads);
  return InterfaceState{up, s.bench.ethernet_address, s.ethernet_generation};
}

InterfaceState WifiStateOf(const NetworkState& s) {
  // Only an address on the bench's network can be reached from the station.
  const bool up = s.status == kWifiAssociated && s.address_in_use == s.bench.wifi_address;
  return InterfaceState{up, s.bench.wifi_address, s.wifi_generation};
}

// Tells the host about changes; an interface that went down starts a new generation, so the
// connections it had are dropped.
void Notify(NetworkState& s) {
  // The generation rises only on an up-to-down change. Because equality includes the generation,
  // every such change is reported even if the address stays the same.
  InterfaceState ethernet = EthernetStateOf(s);
  if (s.ethernet_seen.up && !ethernet.up) ethernet.generation = ++s.ethernet_generation;
  if (!(ethernet == s.ethernet_seen)) {
    s.ethernet_seen = ethernet;
    if (s.observer) s.observer(Interface::kEthernet, ethernet);
  }
  InterfaceState wifi = WifiStateOf(s);
  if (s.wifi_seen.up && !wifi.up) wifi.generation = ++s.wifi_generation;
  if (!(wifi == s.wifi_seen)) {
    s.wifi_seen = wifi;
    if (s.observer) s.observer(Interface::kWifi, wifi);
  }
}

void StartAssociation(NetworkState& s, int64_t now_ms) {
  // Without a module the status stays idle and settings_applied is not set, so power-up does not
  // retry.
  s.address_in_use = 0;
  if (!s.has_module) {
    s.status = kWifiIdle;
    return;
  }
  s.settings_applied = true;
  const std::string ssid = TextOf(s.ssid, kWifiTextRegisters);
  const std::string password = TextOf(s.password, kWifiTextRegisters);
  // The outcome is fixed now against the bench network as it is at this moment. Changing the bench
  // network later does not change an attempt already running.
  s.will_associate = ssid == s.bench.ssid && password == s.bench.password && !s.wrong_password;
  s.status = kWifiAssociating;
  s.done_at_ms = now_ms + s.bench.association_ms;
}

// Association ends by the device clock, whenever somebody looks.
void UpdateWifi(NetworkState& s, int64_t now_ms) {
  // With the never-associates fault the status stays at associating whatever the clock says.
  if (s.status == kWifiAssociating && !s.never_associates && now_ms >= s.done_at_ms) {
    if (s.will_associate) {
      s.status = kWifiAssociated;
      // DHCP gives the bench's WiFi address. Otherwise the module uses whatever static address was
      // written.
      s.address_in_use = s.dhcp != 0 ? s.bench.wifi_address : s.static_address;
    } else {
      s.status = kWifiAssociationFailed;
      s.address_in_use = 0;
    }
  }
  Notify(s);
}

Status StoreU32(uint32_t* field, uint32_t value) {
  *field = value;
  return Status::Ok();
}

void ClaimEthernet(K4Device& device, NetworkState& s) {
  RegisterMap& map = device.registers();
  map.AddU32(
      kRegEthernetAddress,
      [&s] {
        // The station looks the address up before each connection attempt.
        ++s.address_reads;
        // Every read counts toward the unreachable fault and may bring Ethernet up at once.
        Notify(s);
        return s.bench.ethernet_address;
      },
      nullptr, kOwner);
  map.AddU16(
      kRegEthernetDhcp, [&s] { return s.ethernet_settings[0]; },
      [&s](uint16_t v) {
        // Only 0 and 1 are accepted; other values are refused and the stored value is kept.
        if (v > 1) return Status::IllegalValue();
        s.ethernet_settings[0] = v;
        return Status::Ok();
      },
      kOwner);
  // The remaining four setting words are stored as written, without checks.
  map.AddWords(kRegEthernetDhcp + 1, kEthernetSettingCount - 1, &s.ethernet_settings[1], true,
               kOwner);
  map.AddU16(
      kRegEthernetTakeUp, [&s] { return s.take_up; },
      [&s](uint16_t v) {
        if (v > 1) return Status::IllegalValue();
        s.take_up = v;
        // Writing 0 takes Ethernet down at once; Notify starts a new generation, so its
        // connections are dropped.
        Notify(s);
        return Status::Ok();
      },
      kOwner);
}

void ClaimWifi(K4Device& device, NetworkState& s) {
  RegisterMap& map = device.registers();
  // The SSID text is stored as raw words and read back unchanged; TextOf parses it only when
  // settings are applied.
  map.AddWords(kRegWifiSsid, kWifiTextRegisters, s.ssid, true, kOwner);
  // A firmware does not give its password back.
  map.AddWrite(
      kRegWifiPassword, kWifiTextRegisters,
      [&s](const Access&, uint16_t address, const uint16_t* words, size_t count) {
        // The offset from the first password register lets a partial write land on the right
        // words.
        std::memcpy(&s.password[address - kRegWifiPassword], words, count * sizeof *words);
        return Status::Ok();
      },
      kOwner);
  map.AddU32(
      kRegWifiStaticAddress, [&s] { return s.static_address; },
      [&s](uint32_t v) { return StoreU32(&s.static_address, v); }, kOwner);
  map.AddU32(
      kRegWifiSubnet, [&s] { return s.subnet; },
      [&s](uint32_t v) { return StoreU32(&s.subnet, v); }, kOwner);
  map.AddU32(
      kRegWifiGateway, [&s] { return s.gateway; },
      [&s](uint32_t v) { return StoreU32(&s.gateway, v); }, kOwner);
  map.AddU16(
      kRegWifiDhcp, [&s] { return s.dhcp; },
      [&s](uint16_t v) {
        // Any value is kept; StartAssociation treats every non-zero value as DHCP.
        s.dhcp = v;
        return Status::Ok();
      },
      kOwner);
  K4Device* dev = &device;
  map.AddU32(
      kRegWifiApply, [&s] { return s.apply; },
      [&s, dev](uint32_t v) {
        // 1 starts an association. 0 goes back to idle and clears settings_applied, so the next
        // power-up does not associate. Other values are refused.
        if (v > 1) return Status::IllegalValue();
        s.apply = v;
        if (v == 1) {
          StartAssociation(s, dev->MonotonicMs());
        } else {
          s.settings_applied = false;
          s.address_in_use = 0;
          s.status = kWifiIdle;
        }
        Notify(s);
        return Status::Ok();
      },
      kOwner);
  map.AddU32(
      kRegWifiStatus,
      [&s, dev] {
        // Reading the status is what lets an association finish once its time has passed.
        UpdateWifi(s, dev->MonotonicMs());
        return s.status;
      },
      nullptr, kOwner);
  map.AddU32(
      kRegWifiAddress,
      [&s, dev] {
        UpdateWifi(s, dev->MonotonicMs());
        return s.address_in_use;
      },
      nullptr, kOwner);
}

void ClaimInterface(K4Device& device) {
  device.registers().AddRead(
      kRegInterface, 2,
      [](const Access& access, uint16_t address, uint16_t* words, size_t count) {
        // Reports which interface carried this request, as a 32-bit code in two registers. Any
        // interface other than Ethernet or WiFi reports USB.
        uint32_t code = kInterfaceCodeUsb;
        if (access.interface == Interface::kEthernet) code = kInterfaceCodeEthernet;
        if (access.interface == Interface::kWifi) code = kInterfaceCodeWifi;
        uint16_t both[2];
        U32ToWords(code, both);
        // The offset from the first register lets a read of the second register alone return the
        // low word.
        for (size_t i = 0; i < count; ++i) words[i] = both[address - kRegInterface + i];
        return Status::Ok();
      },
      kOwner);
  // Read in the same transaction as the WiFi checks; the analog front end's own handler for it
  // takes over from this placeholder (or keeps it when attached first).
  device.registers().AddPlaceholder(28, 2, kOwner);
}

}  // namespace

void AttachNetwork(K4Device& device) {
  Faults& faults = device.faults();
  faults.Declare(kFaultWifiNoAssociation, FaultValue::kNone, false,
                 "WiFi association never ends (status stays 2901)");
  faults.Declare(kFaultWifiWrongPassword, FaultValue::kNone, false,
                 "the access point refuses the station's WiFi password (status 2902)");
  faults.Declare(kFaultEthernetUnreachable, FaultValue::kInteger, false,
                 "the Ethernet interface takes no connections until its address register "
                 "49100 has been read N+1 times (the station's first N attempts fail)");

  NetworkState& s = device.State<NetworkState>();
  s.has_module = device.profile().pro();
  s.never_associates = faults.Has(kFaultWifiNoAssociation);
  s.wrong_password = faults.Has(kFaultWifiWrongPassword);
  s.unreachable_reads = faults.Integer(kFaultEthernetUnreachable, 0);
  // A negative count is treated as no fault.
  if (s.unreachable_reads < 0) s.unreachable_reads = 0;

  ClaimEthernet(device, s);
  ClaimWifi(device, s);
  ClaimInterface(device);

  K4Device* dev = &device;
  device.OnPowerUp([&s, dev] {
    // Ethernet is back at once (connections of the old power cycle drop by the device's epoch);
    // WiFi associates again with the settings it was given.
    s.take_up = 1;
    // WiFi drops its address and, if settings were applied before, starts a new association timed
    // from now.
    s.address_in_use = 0;
    s.status = kWifiIdle;
    if (s.settings_applied) StartAssociation(s, dev->MonotonicMs());
    Notify(s);
  });
}

void SetBenchNetwork(K4Device& device, const BenchNetwork& network) {
  std::lock_guard<std::mutex> lock(device.mutex());
  NetworkState& s = device.State<NetworkState>();
  // Notify here can report the new Ethernet address. The WiFi outcome of an attempt already
  // running is not decided again.
  s.bench = network;
  Notify(s);
}

BenchNetwork GetBenchNetwork(K4Device& device) {
  std::lock_guard<std::mutex> lock(device.mutex());
  return device.State<NetworkState>().bench;
}

InterfaceState EthernetInterface(K4Device& device) {
  std::lock_guard<std::mutex> lock(device.mutex());
  NetworkState& s = device.State<NetworkState>();
  // Notify runs first so that the returned state reflects any change not yet reported.
  Notify(s);
  return s.ethernet_seen;
}

InterfaceState WifiInterface(K4Device& device) {
  std::lock_guard<std::mutex> lock(device.mutex());
  NetworkState& s = device.State<NetworkState>();
  UpdateWifi(s, device.MonotonicMs());
  return s.wifi_seen;
}

void SetInterfaceObserver(K4Device& device, InterfaceObserver observer) {
  std::lock_guard<std::mutex> lock(device.mutex());
  NetworkState& s = device.State<NetworkState>();
  s.observer = std::move(observer);
  Notify(s);
  // After Notify the new observer is given both current states, changed or not, as its starting
  // point.
  if (s.observer) {
    s.observer(Interface::kEthernet, s.ethernet_seen);
    s.observer(Interface::kWifi, s.wifi_seen);
  }
}

std::string DottedQuad(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

bool ParseDottedQuad(const char* text, uint32_t* address) {
  if (text == nullptr) return false;
  uint32_t result = 0;
  const char* p = text;
  for (int piece = 0; piece < 4; ++piece) {
    if (piece > 0) {
      if (*p != '.') return false;
      ++p;
    }
    if (*p < '0' || *p > '9') return false;
    uint32_t value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      if (++digits > 3 || value > 255) return false;
      ++p;
    }
    result = (result << 8) | value;
  }
  if (*p != '\0') return false;
  *address = result;
  return true;
}

size_t FormatStationConfig(const BenchNetwork& network, bool wifi_dhcp, char* out,
                           size_t capacity) {
  const std::string wifi = DottedQuad(network.wifi_address);
  const std::string gateway = DottedQuad((network.wifi_address & 0xFFFFFF00u) | 1u);
  const std::string ethernet = DottedQuad(network.ethernet_address);
  const int n = std::snprintf(out, capacity,
                              "SSID:%s\n"
                              "PASS:%s\n"
                              "Wireless_IP:%s\n"
                              "Wireless_SubNet:255.255.255.0\n"
                              "Wireless_Gateway:%s\n"
                              "Wireless_DHCP:%d\n"
                              "Ethernet_IP:%s\n"
                              "Ethernet_DHCP:1\n",
                              network.ssid.c_str(), network.password.c_str(), wifi.c_str(),
                              gateway.c_str(), wifi_dhcp ? 1 : 0, ethernet.c_str());
  // The result is snprintf's count. It can exceed capacity when the text was cut short, and it is
  // 0 on an encoding error.
  return n < 0 ? 0 : static_cast<size_t>(n);
}

}  // namespace provar::k4
