// The virtual K4's network interfaces and streaming: WiFi association by the device clock,
// the interface register, the Ethernet link and its fault, the host's gated listeners over real
// sockets, and streams of the DAC loopback levels.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/k4/analog.h"
#include "bench/k4/device.h"
#include "bench/k4/host/network_listeners.h"
#include "bench/k4/network.h"
#include "bench/k4/stream.h"
#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "unittests/support/virtual_k4.h"

namespace provar::k4 {
namespace {

using testing::Answer;
using testing::FeedbackFrame;
using testing::VirtualK4;
using testing::WrapPdu;

// A text as the station sends it: 50 bytes, zero padded.
std::vector<uint8_t> Text50(const std::string& text) {
  // Texts longer than 50 bytes are cut at 50 with no terminator. Shorter ones are zero padded.
  std::vector<uint8_t> bytes(50, 0);
  std::memcpy(bytes.data(), text.data(), std::min<size_t>(text.size(), 50));
  return bytes;
}

// The station's WiFi settings transactions.
void ApplyWifi(VirtualK4& k4, const std::string& ssid, const std::string& password, uint16_t dhcp,
               uint32_t static_address) {
  // SSID and password go in separate transactions. The static address, subnet, gateway, DHCP flag
  // and the apply write follow together in one frame, and the apply write starts association.
  ASSERT_TRUE(k4.Send(FeedbackFrame().WriteBytes(kRegWifiSsid, Text50(ssid))).ok());
  ASSERT_TRUE(k4.Send(FeedbackFrame().WriteBytes(kRegWifiPassword, Text50(password))).ok());
  ASSERT_TRUE(k4.Send(FeedbackFrame()
                          .WriteU32(kRegWifiStaticAddress, static_address)
                          .WriteU32(kRegWifiSubnet, 0xFFFFFF00)
                          .WriteU32(kRegWifiGateway, 0x7F000001)
                          .Write(kRegWifiDhcp, {dhcp})
                          .WriteU32(kRegWifiApply, 1))
                  .ok());
}

// If the read fails, the test records a failure and the function returns 0.
uint32_t Status(VirtualK4& k4) {
  uint32_t status = 0;
  EXPECT_TRUE(k4.ReadU32(kRegWifiStatus, &status));
  return status;
}

TEST(WifiAssociation, EndsByTheDeviceClockWithTheAccessPointsVerdict) {
  const BenchNetwork bench;
  struct Case {
    const char* name;
    std::string ssid;
    std::string password;
    std::vector<std::string> faults;
    uint32_t status;
  };
  // A trailing "\n" or "\r\n" is trimmed from both texts. A blank before the line feed is kept, so
  // that SSID no longer matches the bench network.
  const Case cases[] = {
      {"line feed trimmed", bench.ssid + "\n", bench.password + "\n", {}, kWifiAssociated},
      {"CR LF trimmed", bench.ssid + "\r\n", bench.password + "\r\n", {}, kWifiAssociated},
      {"bare texts", bench.ssid, bench.password, {}, kWifiAssociated},
      {"other network", "Neighbour\n", bench.password + "\n", {}, kWifiAssociationFailed},
      {"wrong password", bench.ssid + "\n", "guess\n", {}, kWifiAssociationFailed},
      {"inner blank kept", bench.ssid + " \n", bench.password + "\n", {}, kWifiAssociationFailed},
      {"refused by fault",
       bench.ssid + "\n",
       bench.password + "\n",
       {"wifi-wrong-password"},
       kWifiAssociationFailed},
      {"never ends by fault",
       bench.ssid + "\n",
       bench.password + "\n",
       {"wifi-no-association"},
       kWifiAssociating},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualK4 k4({.faults = c.faults});
    // Before any apply, the status is idle.
    EXPECT_EQ(Status(k4), kWifiIdle);
    ApplyWifi(k4, c.ssid, c.password, 1, 0);
    // One millisecond before association_ms the unit is still associating. At exactly
    // association_ms it gives its verdict.
    clock::AdvanceVirtualMs(bench.association_ms - 1);
    EXPECT_EQ(Status(k4), kWifiAssociating);
    clock::AdvanceVirtualMs(1);
    EXPECT_EQ(Status(k4), c.status);
    // A minute later the verdict is unchanged, and "wifi-no-association" stays associating
    // forever.
    clock::AdvanceVirtualMs(60'000);
    EXPECT_EQ(Status(k4), c.status);
  }
}

TEST(WifiAssociation, AddressInUseFollowsDhcpAndOnlyTheBenchAddressIsReachable) {
  const BenchNetwork bench;
  struct Case {
    uint16_t dhcp;
    uint32_t static_address;
    uint32_t in_use;
    bool reachable;
  };
  // With DHCP the bench WiFi address is used whatever static address was given; without DHCP the
  // static one is used. The unit is reachable only when the address in use is the bench's.
  const Case cases[] = {
      {1, 0xC0A80132, bench.wifi_address, true},
      {0, bench.wifi_address, bench.wifi_address, true},
      {0, 0xC0A80132, 0xC0A80132, false},  // associated, but somewhere the bench cannot reach
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.static_address);
    VirtualK4 k4;
    ApplyWifi(k4, bench.ssid + "\n", bench.password + "\n", c.dhcp, c.static_address);
    // in_use starts at 1, so a 0 read before association must have come from the register.
    uint32_t in_use = 1;
    ASSERT_TRUE(k4.ReadU32(kRegWifiAddress, &in_use));
    EXPECT_EQ(in_use, 0u);
    EXPECT_FALSE(WifiInterface(k4.device()).up);
    clock::AdvanceVirtualMs(bench.association_ms);
    ASSERT_TRUE(k4.ReadU32(kRegWifiAddress, &in_use));
    EXPECT_EQ(in_use, c.in_use);
    EXPECT_EQ(WifiInterface(k4.device()).up, c.reachable);
  }
}

TEST(WifiAssociation, ReapplyingLeavesTheNetworkAndStartsANewGeneration) {
  const BenchNetwork bench;
  VirtualK4 k4;
  std::vector<std::pair<Interface, InterfaceState>> seen;
  // The observer records every interface change the device reports, in order.
  SetInterfaceObserver(k4.device(),
                       [&seen](Interface i, const InterfaceState& s) { seen.emplace_back(i, s); });
  ApplyWifi(k4, bench.ssid + "\n", bench.password + "\n", 1, 0);
  clock::AdvanceVirtualMs(bench.association_ms);
  ASSERT_EQ(Status(k4), kWifiAssociated);
  const InterfaceState first = WifiInterface(k4.device());
  ASSERT_TRUE(first.up);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, Interface::kWifi);
  EXPECT_TRUE(seen.back().second.up);

  // Reapplying while associated drops the link at once and moves to a new generation.
  ApplyWifi(k4, bench.ssid + "\n", bench.password + "\n", 1, 0);
  const InterfaceState during = WifiInterface(k4.device());
  EXPECT_FALSE(during.up);
  EXPECT_NE(during.generation, first.generation);
  EXPECT_EQ(seen.back().first, Interface::kWifi);
  EXPECT_FALSE(seen.back().second.up);
  // The observer is cleared before seen goes out of scope, since the lambda holds a reference to
  // it.
  SetInterfaceObserver(k4.device(), nullptr);
}

TEST(WifiAssociation, TheK4WithoutAModuleNeverAssociates) {
  // With the plain K4 profile, the status stays idle and the link stays down even a minute after
  // apply.
  VirtualK4 k4({.profile = Model::kK4});
  const BenchNetwork bench;
  ApplyWifi(k4, bench.ssid + "\n", bench.password + "\n", 1, 0);
  clock::AdvanceVirtualMs(60'000);
  EXPECT_EQ(Status(k4), kWifiIdle);
  EXPECT_FALSE(WifiInterface(k4.device()).up);
}

TEST(InterfaceRegister, TellsTheInterfaceTheRequestCameIn) {
  VirtualK4 k4;
  // Codes by interface: USB 0, Ethernet 11, WiFi 12.
  const std::pair<Interface, uint32_t> cases[] = {
      {Interface::kUsb, 0}, {Interface::kEthernet, 11}, {Interface::kWifi, 12}};
  for (const auto& [interface, code] : cases) {
    uint32_t value = 99;
    // ReadU32's third argument picks the interface the request arrives on.
    ASSERT_TRUE(k4.ReadU32(kRegInterface, &value, interface));
    EXPECT_EQ(value, code) << InterfaceName(interface);
  }
  // The interface register cannot be written.
  EXPECT_FALSE(k4.WriteU32(kRegInterface, 12));
}

TEST(Ethernet, UnreachableFaultCountsAddressLookUpsAndTakeUpCyclesTheLink) {
  // "eth-unreachable=3" keeps the link down for the first three reads of the Ethernet address. The
  // fourth read brings it up.
  VirtualK4 k4({.faults = {"eth-unreachable=3"}});
  const BenchNetwork bench;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    uint32_t address = 0;
    ASSERT_TRUE(k4.ReadU32(kRegEthernetAddress, &address));
    EXPECT_EQ(address, bench.ethernet_address);
    EXPECT_EQ(EthernetInterface(k4.device()).up, attempt > 3) << attempt;
  }
  const uint64_t generation = EthernetInterface(k4.device()).generation;
  // Writing 0 to the take-up register brings the link down.
  ASSERT_TRUE(k4.Send(FeedbackFrame().Write(kRegEthernetTakeUp, {0})).ok());
  EXPECT_FALSE(EthernetInterface(k4.device()).up);
  ASSERT_TRUE(
      k4.Send(
            FeedbackFrame().Write(kRegEthernetDhcp, {1}).Write(kRegEthernetDhcp + 1, {2, 1, 2, 0}))
          .ok());
  // Writing 1 brings it back up with a new generation.
  ASSERT_TRUE(k4.Send(FeedbackFrame().Write(kRegEthernetTakeUp, {1})).ok());
  const InterfaceState after = EthernetInterface(k4.device());
  EXPECT_TRUE(after.up);
  EXPECT_NE(after.generation, generation);
  // Only 0 and 1 mean something.
  EXPECT_EQ(k4.Send(FeedbackFrame().Write(kRegEthernetTakeUp, {2})).exception, 3);
  // The DHCP register also takes only 0 and 1.
  EXPECT_EQ(k4.Send(FeedbackFrame().Write(kRegEthernetDhcp, {7})).exception, 3);
}

TEST(Ethernet, UpFromPowerUpWithoutTheFault) {
  VirtualK4 k4;
  EXPECT_TRUE(EthernetInterface(k4.device()).up);
}

// ---- Streaming ------------------------------------------------------------------------------

std::vector<uint8_t> StartPdu(uint16_t scans_per_read, const std::vector<uint16_t>& addresses,
                              float rate) {
  std::vector<uint8_t> pdu = {0x41, static_cast<uint8_t>(scans_per_read >> 8),
                              static_cast<uint8_t>(scans_per_read),
                              static_cast<uint8_t>(addresses.size())};
  for (uint16_t a : addresses) {
    pdu.push_back(static_cast<uint8_t>(a >> 8));
    pdu.push_back(static_cast<uint8_t>(a));
  }
  const uint32_t bits = FloatBits(rate);
  for (int shift = 24; shift >= 0; shift -= 8) pdu.push_back(static_cast<uint8_t>(bits >> shift));
  return pdu;
}

struct StreamBlock {
  Answer answer;
  uint16_t backlog = 0;
  uint16_t scans = 0;
  std::vector<float> values;
};

// Parses a stream read answer as backlog, scan count, then big-endian float values. On an
// exception or a short answer it returns an empty block, with the answer kept for checks.
StreamBlock ReadStream(VirtualK4& k4, uint16_t max_scans, Interface interface) {
  StreamBlock block;
  block.answer = testing::ParseAnswer(k4.Exchange(
      WrapPdu({0x42, static_cast<uint8_t>(max_scans >> 8), static_cast<uint8_t>(max_scans)}),
      interface));
  if (!block.answer.ok() || block.answer.data.size() < 4) return block;
  const std::vector<uint8_t>& d = block.answer.data;
  block.backlog = static_cast<uint16_t>((d[0] << 8) | d[1]);
  block.scans = static_cast<uint16_t>((d[2] << 8) | d[3]);
  // Only whole 4-byte values are taken; a trailing partial value is ignored.
  for (size_t i = 4; i + 4 <= d.size(); i += 4) {
    block.values.push_back(BitsToFloat((uint32_t{d[i]} << 24) | (uint32_t{d[i + 1]} << 16) |
                                       (uint32_t{d[i + 2]} << 8) | d[i + 3]));
  }
  return block;
}

// The actual rate is the float in the first four data bytes of a start answer.
float ActualRate(const Answer& a) {
  return BitsToFloat((uint32_t{a.data[0]} << 24) | (uint32_t{a.data[1]} << 16) |
                     (uint32_t{a.data[2]} << 8) | a.data[3]);
}

TEST(Stream, DeliversScansAsTheirTimeComesWithTheRegistersValues) {
  VirtualK4 k4;
  {
    // The device mutex is held while the front end's override is installed.
    std::lock_guard<std::mutex> lock(k4.device().mutex());
    AnalogFrontEnd& fe = k4.device().State<AnalogFrontEnd>();
    // Channels 0, 1, 2 and 15 return fixed volts, and nullopt leaves every other channel to the
    // model. Addresses 0, 2, 4 and 30 read those channels, which is why each scan's four values
    // match them in order.
    fe.volts_override = [](int channel, const InputConfig&) -> std::optional<float> {
      switch (channel) {
        case 0:
          return 3.75f;
        case 1:
          return 0.62f;
        case 2:
          return 1.5f;
        case 15:
          return 0.01f;
        default:
          return std::nullopt;
      }
    };
  }
  Answer started = testing::ParseAnswer(
      k4.Exchange(WrapPdu(StartPdu(100, {0, 2, 4, 30}, 1000.0f)), Interface::kEthernet));
  ASSERT_TRUE(started.ok());
  EXPECT_FLOAT_EQ(ActualRate(started), 1000.0f);

  // Straight after start no scan time has passed, so no scans come back.
  StreamBlock none = ReadStream(k4, 100, Interface::kEthernet);
  ASSERT_TRUE(none.answer.ok());
  EXPECT_EQ(none.scans, 0);

  // 250 ms at 1000 scans per second makes 250 scans due. Taking 100 leaves a backlog of 150, which
  // the next read takes whole.
  clock::AdvanceVirtualMs(250);
  StreamBlock first = ReadStream(k4, 100, Interface::kEthernet);
  ASSERT_TRUE(first.answer.ok());
  EXPECT_EQ(first.scans, 100);
  EXPECT_EQ(first.backlog, 150);
  ASSERT_EQ(first.values.size(), 400u);
  for (size_t scan = 0; scan < 100; ++scan) {
    EXPECT_FLOAT_EQ(first.values[scan * 4 + 0], 3.75f);
    EXPECT_FLOAT_EQ(first.values[scan * 4 + 1], 0.62f);
    EXPECT_FLOAT_EQ(first.values[scan * 4 + 2], 1.5f);
    EXPECT_FLOAT_EQ(first.values[scan * 4 + 3], 0.01f);
  }
  StreamBlock rest = ReadStream(k4, 1000, Interface::kEthernet);
  EXPECT_EQ(rest.scans, 150);
  EXPECT_EQ(rest.backlog, 0);

  // Stop succeeds once. After that, both a second stop and a read get exception 4 with device code
  // 203.
  EXPECT_TRUE(testing::ParseAnswer(k4.Exchange(WrapPdu({0x43}))).ok());
  for (const std::vector<uint8_t>& pdu :
       {std::vector<uint8_t>{0x43}, std::vector<uint8_t>{0x42, 0, 100}}) {
    Answer a = testing::ParseAnswer(k4.Exchange(WrapPdu(pdu)));
    EXPECT_EQ(a.exception, 4);
    EXPECT_EQ(a.device_code, 203);
  }
}

TEST(Stream, LimitsRateAndBacklogAndRefusesUnreadableAddresses) {
  VirtualK4 k4;
  // A rate of 1e6 is cut to 25000 scans per second.
  Answer fast = testing::ParseAnswer(k4.Exchange(WrapPdu(StartPdu(100, {0, 2, 4, 30}, 1e6f))));
  ASSERT_TRUE(fast.ok());
  EXPECT_FLOAT_EQ(ActualRate(fast), 25000.0f);
  // 60 s at 25000 scans per second is 1.5 million scans. The backlog is capped at
  // kStreamBufferScans, minus the 10 read.
  clock::AdvanceVirtualMs(60'000);  // far more than the buffer holds
  StreamBlock block = ReadStream(k4, 10, Interface::kUsb);
  ASSERT_TRUE(block.answer.ok());
  EXPECT_EQ(block.scans, 10);
  EXPECT_EQ(block.backlog, kStreamBufferScans - 10);

  // Address 64999 cannot be streamed, so the start is refused with exception 2.
  Answer bad = testing::ParseAnswer(k4.Exchange(WrapPdu(StartPdu(100, {0, 64999}, 1000.0f))));
  EXPECT_EQ(bad.exception, 2);
}

TEST(Stream, SettlingRegisterTakesTheStationsValue) {
  VirtualK4 k4;
  float value = -1.0f;
  ASSERT_TRUE(k4.WriteFloat(kRegStreamSettling, 10.0f));
  ASSERT_TRUE(k4.ReadFloat(kRegStreamSettling, &value));
  EXPECT_FLOAT_EQ(value, 10.0f);
  // Negative and NaN settling values are refused.
  EXPECT_FALSE(k4.WriteFloat(kRegStreamSettling, -1.0f));
  EXPECT_FALSE(k4.WriteFloat(kRegStreamSettling, NAN));
}

// The station's stream check after "DAC Test": inputs configured as it does, DAC0 at 0xC000 and
// DAC1 at 0x2000 looped back through the jig; every scan inside the check's limits.
std::vector<float> StreamAfterDacTest(VirtualK4& k4) {
  // Each input gets range 9.9, resolution 0, settling 0 and negative 199. Float registers are
  // spaced two apart per channel and word registers one apart.
  for (int channel : {0, 1, 2, 15}) {
    const uint16_t n = static_cast<uint16_t>(channel);
    EXPECT_TRUE(k4.Send(FeedbackFrame()
                            .WriteFloat(static_cast<uint16_t>(kRegAinRange + 2 * n), 9.9f)
                            .Write(static_cast<uint16_t>(kRegAinResolution + n), {0})
                            .WriteFloat(static_cast<uint16_t>(kRegAinSettling + 2 * n), 0.0f)
                            .Write(static_cast<uint16_t>(kRegAinNegative + n), {199}))
                    .ok());
  }
  EXPECT_TRUE(k4.WriteU32(kRegDacCode, 0xC000));
  EXPECT_TRUE(k4.WriteU32(kRegDacCode + 2, 0x2000));
  EXPECT_TRUE(k4.WriteFloat(kRegStreamSettling, 10.0f));
  EXPECT_TRUE(testing::ParseAnswer(
                  k4.Exchange(WrapPdu(StartPdu(100, {0, 2, 4, 30}, 1000.0f)), Interface::kEthernet))
                  .ok());
  std::vector<float> values;
  // 50 reads of 100 scans, 100 ms apart at 1000 scans per second, collect 5000 scans of 4 values.
  for (int read = 0; read < 50; ++read) {
    clock::AdvanceVirtualMs(100);
    StreamBlock block = ReadStream(k4, 100, Interface::kEthernet);
    EXPECT_TRUE(block.answer.ok());
    EXPECT_EQ(block.scans, 100);
    values.insert(values.end(), block.values.begin(), block.values.end());
  }
  return values;
}

TEST(Stream, DacLoopbackLevelsLieWithinTheStationsLimitsForSeveralUnits) {
  // Each seed makes a different unit, and every one must stay within the limits.
  for (uint64_t seed : {1u, 2u, 7u, 1234u}) {
    SCOPED_TRACE(seed);
    VirtualK4 k4({.seed = seed});
    const std::vector<float> v = StreamAfterDacTest(k4);
    ASSERT_EQ(v.size(), 5000u * 4);
    for (size_t scan = 0; scan < 5000; ++scan) {
      // Input 0 must lie in [3.7, 3.8], input 1 in [0.6, 0.65], and address 30 within ±0.03.
      // Address 4 is not checked.
      ASSERT_TRUE(v[scan * 4 + 0] >= 3.7f && v[scan * 4 + 0] <= 3.8f) << v[scan * 4 + 0];
      ASSERT_TRUE(v[scan * 4 + 1] >= 0.6f && v[scan * 4 + 1] <= 0.65f) << v[scan * 4 + 1];
      ASSERT_TRUE(v[scan * 4 + 3] >= -0.03f && v[scan * 4 + 3] <= 0.03f) << v[scan * 4 + 3];
    }
  }
}

TEST(Stream, ValueFaultReplacesOneAddress) {
  struct Case {
    std::vector<std::string> faults;
    size_t index;
    float value;
  };
  const Case cases[] = {
      {{"stream-value=0.66"}, 1, 0.66f},
      {{"stream-value=9.5", "stream-value-address=30"}, 3, 9.5f},
  };
  for (const Case& c : cases) {
    VirtualK4 k4({.faults = c.faults});
    const std::vector<float> v = StreamAfterDacTest(k4);
    ASSERT_EQ(v.size(), 20000u);
    EXPECT_FLOAT_EQ(v[c.index], c.value);
    // 4 * 4999 is the start of the last scan, so the value is replaced in every scan up to the
    // end.
    EXPECT_FLOAT_EQ(v[4 * 4999 + c.index], c.value);
    // The other addresses keep their own values (DAC0 on input 0 near 3.7 V).
    EXPECT_NEAR(v[0], 3.72f, 0.1f);
    EXPECT_NE(v[c.index == 1 ? 3 : 1], c.value);
  }
}

// ---- The station's configuration for this bench --------------------------------------------

TEST(StationConfig, NamesTheBenchNetwork) {
  BenchNetwork bench;
  char text[512];
  // The boolean picks the Wireless_DHCP line: false gives 0 and true gives 1. The return is the
  // full text length.
  const size_t n = FormatStationConfig(bench, false, text, sizeof text);
  ASSERT_LT(n, sizeof text);
  const std::string config(text, n);
  EXPECT_EQ(config, "SSID:" + bench.ssid + "\nPASS:" + bench.password +
                        "\nWireless_IP:127.0.0.12\nWireless_SubNet:255.255.255.0\n"
                        "Wireless_Gateway:127.0.0.1\nWireless_DHCP:0\nEthernet_IP:127.0.0.11\n"
                        "Ethernet_DHCP:1\n");
  EXPECT_NE(std::string(text, FormatStationConfig(bench, true, text, sizeof text))
                .find("Wireless_DHCP:1\n"),
            std::string::npos);
  // A short buffer is never overrun and says what it needs.
  char small[16];
  // A short buffer still returns the full length n. It holds 15 characters and the terminator.
  EXPECT_EQ(FormatStationConfig(bench, false, small, sizeof small), n);
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST(StationConfig, BenchNetworkOptionsAreChecked) {
  struct Case {
    NetworkEndpoints endpoints;
    bool ok;
  };
  // Refused: the same address for both interfaces, an octet of 300, port 0, a line feed in a text,
  // and a 49-character last field. 48 characters are accepted.
  const Case cases[] = {
      {{"127.0.0.11", "127.0.0.12", 5502, "", ""}, true},
      {{"127.0.0.11", "127.0.0.11", 5502, "", ""}, false},
      {{"127.0.0.300", "127.0.0.12", 5502, "", ""}, false},
      {{"127.0.0.11", "127.0.0.12", 0, "", ""}, false},
      {{"127.0.0.11", "127.0.0.12", 5502, "Line\nBreak", ""}, false},
      {{"127.0.0.11", "127.0.0.12", 5502, "", std::string(49, 'x')}, false},
      {{"127.0.0.11", "127.0.0.12", 5502, "Lab", std::string(48, 'x')}, true},
  };
  for (const Case& c : cases) {
    BenchNetwork made;
    char error[128] = {};
    EXPECT_EQ(MakeBenchNetwork(c.endpoints, &made, error, sizeof error), c.ok)
        << c.endpoints.ethernet_ip << " " << c.endpoints.wifi_ip << " " << c.endpoints.port;
    if (c.ok) {
      EXPECT_EQ(made.ethernet_address, 0x7F00000Bu);
      if (!c.endpoints.ssid.empty()) {
        EXPECT_EQ(made.ssid, c.endpoints.ssid);
      }
    } else {
      EXPECT_NE(error[0], '\0');
    }
  }
}

// ---- The host's listeners, over real sockets ------------------------------------------------

// A free TCP port on the given loopback address.
uint16_t FreePort(const char* ip) {
  // sin_port is left zero, so bind picks a free port, which getsockname then reports. The function
  // returns 0 if bind fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// True only if a TCP connect to ip:port succeeds.
bool Connects(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST(NetworkListeners, EthernetServesAtOnceWifiOnlyOnceAssociated) {
  VirtualK4 k4;
  const uint16_t port = FreePort("127.0.0.211");
  ASSERT_NE(port, 0);
  NetworkEndpoints endpoints{"127.0.0.211", "127.0.0.212", port, "", ""};
  NetworkListeners listeners(k4.device());
  char error[256] = {};
  ASSERT_TRUE(listeners.Start(endpoints, error, sizeof error)) << error;
  // Ethernet accepts connections at once. The WiFi address has no listener until association.
  EXPECT_TRUE(Connects("127.0.0.211", port));
  EXPECT_FALSE(Connects("127.0.0.212", port));

  // Through the device library, as the station reaches it.
  ::setenv("BRX_TCP_PORT", std::to_string(port).c_str(), 1);
  int32_t ethernet = 0;
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "127.0.0.211", &ethernet), 0);
  double interface = 0;
  ASSERT_EQ(BRX_eReadAddress(ethernet, kRegInterface, 1, &interface), 0);
  EXPECT_EQ(interface, 11.0);
  int32_t wifi = 0;
  // Opening over the WiFi address fails with 1227 before association.
  EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "127.0.0.212", &wifi), 1227);

  const BenchNetwork bench = GetBenchNetwork(k4.device());
  ApplyWifi(k4, bench.ssid + "\n", bench.password + "\n", 1, 0);
  clock::AdvanceVirtualMs(bench.association_ms);
  // The status read that sees the association opens the listener before it answers.
  ASSERT_EQ(Status(k4), kWifiAssociated);
  // The address text, even with a trailing line feed, opens.
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "127.0.0.212\n", &wifi), 0);
  ASSERT_EQ(BRX_eReadAddress(wifi, kRegInterface, 1, &interface), 0);
  EXPECT_EQ(interface, 12.0);

  // Leaving the network drops the WiFi connection; Ethernet keeps its own.
  ASSERT_TRUE(k4.WriteU32(kRegWifiApply, 0));
  EXPECT_NE(BRX_eReadAddress(wifi, kRegInterface, 1, &interface), 0);
  EXPECT_EQ(BRX_eReadAddress(ethernet, kRegInterface, 1, &interface), 0);
  BRX_Close(wifi);
  BRX_Close(ethernet);
  ::unsetenv("BRX_TCP_PORT");
  // After Stop, the Ethernet address no longer accepts connections.
  listeners.Stop();
  EXPECT_FALSE(Connects("127.0.0.211", port));
}

}  // namespace
}  // namespace provar::k4
