// "WiFi Test", "Ethernet test" and the stream check against the virtual K4 in virtual time. The
// device's network interfaces are in-memory TCP endpoints that appear when the device brings
// them up, as k4-bench's listeners open.
#include "bench/k4/network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/k4/analog.h"
#include "bench/k4/stream.h"
#include "platform/morvanem/brx.h"
#include "platform/morvanem/in_memory.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "src/checks/network_tests.h"
#include "src/checks/test_functions.h"
#include "src/config/config_file.h"
#include "src/device/register_ops.h"
#include "unittests/checks/wire_tap.h"
#include "unittests/support/virtual_k4.h"

namespace provar {
namespace {

using k4::Interface;
using k4::Model;
using k4::testing::Answer;
using k4::testing::VirtualK4;
using k4::testing::WrapPdu;
using testing::WireTap;

// Addresses of their own, so that nothing else on this machine answers for them.
constexpr char kEthernetIp[] = "127.0.0.231";
// Nothing is attached at `kNowhereIp`, so every open there is refused.
constexpr char kWifiIp[] = "127.0.0.232";
constexpr char kNowhereIp[] = "127.0.0.99";

// Presets Msg to a sentinel and EL to running, so a station test that forgets to set either shows
// up in the expectations.
int32_t RunStationTest(TestFunction test, TestContext* ctx) {
  SetMsg(ctx, "All functions must fill Msg and EL");
  ctx->EL = kStatusRunning;
  return test(ctx);
}

// Starts from the default BenchNetwork, so the SSID and password keep their defaults, and replaces
// only the two interface addresses.
k4::BenchNetwork TestNetwork() {
  k4::BenchNetwork network;
  k4::ParseDottedQuad(kEthernetIp, &network.ethernet_address);
  k4::ParseDottedQuad(kWifiIp, &network.wifi_address);
  return network;
}

// Fills the station's configuration table from text, as "Read Config File" does from the file.
void LoadConfig(const std::string& text) {
  // The table is cleared first, so keys from an earlier load do not survive into this one.
  ClearConfigTable();
  // fmemopen takes a non-const buffer. With mode "r" the text is only read.
  std::FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  ASSERT_NE(file, nullptr);
  int32_t count = 0;
  LoadConfigStream(file, &count);
  std::fclose(file);
}

// The bench's own configuration file, with a Wireless_IP of choice.
std::string StationConfig(bool wifi_dhcp, const std::string& wireless_ip = kWifiIp,
                          const std::string& ethernet_dhcp = "1") {
  const k4::BenchNetwork network = TestNetwork();
  char text[1024];
  k4::FormatStationConfig(network, wifi_dhcp, text, sizeof text);
  std::string config = text;
  // Replaces everything from "key:" up to the next newline with the new key and value.
  auto replace = [&config](const std::string& key, const std::string& value) {
    const size_t at = config.find(key + ":");
    const size_t end = config.find('\n', at);
    config.replace(at, end - at, key + ":" + value);
  };
  replace("Wireless_IP", wireless_ip);
  replace("Ethernet_DHCP", ethernet_dhcp);
  return config;
}

// The device's network interfaces in memory: each is attached as a TCP endpoint the moment the
// device brings it up (from the request that did it, before its answer), and answers nothing
// while it is down again.
class InMemoryNetwork {
 public:
  explicit InMemoryNetwork(k4::K4Device& device) : device_(device) {
    // Each state change updates the interface's `up` flag. Only the first time an interface comes
    // up is an endpoint attached at its address; later changes just toggle the flag, and the
    // handler answers 0 bytes while the interface is down.
    k4::SetInterfaceObserver(device, [this](Interface interface, const k4::InterfaceState& s) {
      Endpoint& e = interface == Interface::kWifi ? wifi_ : ethernet_;
      e.up = s.up;
      if (!s.up || e.attached) return;
      e.attached = true;
      k4::K4Device* d = &device_;
      // The handler keeps pointers to `device_` and to this object's endpoint flag. The object
      // therefore must stay in place while the endpoints are in use, which holds because Bench
      // builds it in place with `emplace`.
      std::atomic<bool>* up = &e.up;
      morvanem::AttachInMemoryDevice(
          k4::DottedQuad(s.address),
          [d, up, interface](const uint8_t* request, size_t length, uint8_t* answer,
                             size_t capacity) -> size_t {
            if (!*up) return 0;
            return d->HandleAdu(interface, request, length, answer, capacity);
          });
    });
  }
  // Unregisters the observer, so that no later interface change calls back into a destroyed
  // object.
  ~InMemoryNetwork() { k4::SetInterfaceObserver(device_, nullptr); }

 private:
  struct Endpoint {
    // Written by the observer and read by the endpoint handler on each request.
    std::atomic<bool> up{false};
    bool attached = false;
  };
  k4::K4Device& device_;
  Endpoint ethernet_;
  Endpoint wifi_;
};

struct BenchOptions {
  Model model = Model::kK4Pro;
  std::vector<std::string> faults;
  uint32_t mode = kCalStationMode;
  // With `false` no InMemoryNetwork is built, and the test attaches its own endpoints.
  bool network = true;  // false: the test attaches endpoints itself
};

// One virtual device, its wire tap at "usb", its network, the station's context with the USB
// handle open, and the bench's configuration loaded.
struct Bench {
  explicit Bench(BenchOptions o = {})
      : k4(VirtualK4::Options{.profile = o.model, .faults = o.faults}) {
    // The bench network and its observer are set up before any station test can bring an interface
    // up, so the first "up" is always observed.
    k4::SetBenchNetwork(k4.device(), TestNetwork());
    if (o.network) network.emplace(k4.device());
    ctx.station_mode = o.mode;
    ctx.is_pro = o.model == Model::kK4Pro;
    // Opens the USB connection to any K4. `handle_copy` mirrors it, as the station expects after
    // opening. The config is loaded with WiFi on a static address.
    EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &ctx.main_handle), 0);
    usb = ctx.main_handle;
    ctx.handle_copy = usb;
    LoadConfig(StationConfig(false));
    // `Slept()` counts from here, so setup sleeps are excluded.
    slept_before = clock::TotalSleptMs();
  }
  ~Bench() {
    // Also closes any Ethernet or WiFi handle a test left open, and clears the configuration table
    // for the next test.
    BRX_Close(usb);
    if (ctx.ethernet_handle != 0) BRX_Close(ctx.ethernet_handle);
    if (ctx.wifi_handle != 0) BRX_Close(ctx.wifi_handle);
    ClearConfigTable();
  }
  int64_t Slept() const { return clock::TotalSleptMs() - slept_before; }
  size_t ReadsOf(uint16_t address) const {
    size_t n = 0;
    for (const WireTap::Block& b : tap.blocks()) n += (!b.write && b.address == address) ? 1 : 0;
    return n;
  }
  // Whether the device still streams: a stop answers 203 when nothing runs.
  bool Streaming() {
    // Sends the stop request directly. An ok answer means a stream was still running, and that
    // stream is stopped as a side effect.
    Answer a = k4::testing::ParseAnswer(k4.Exchange(WrapPdu({0x43})));
    return a.ok();
  }
  // Exact values on inputs in place of the analog front end's physics.
  void ForceVolts(std::function<std::optional<float>(int channel)> volts) {
    // The override is installed under the device lock. The callback ignores the input
    // configuration and gives each channel the test's value.
    std::lock_guard<std::mutex> lock(k4.device().mutex());
    k4.device().State<k4::AnalogFrontEnd>().volts_override =
        [volts](int channel, const k4::InputConfig&) { return volts(channel); };
  }

  // Declared first, so capture covers everything the station prints. `tap` must follow `k4`,
  // because it is initialized from `k4.device()`.
  console::ConsoleCapture console;  // what the station prints, from the test's start
  VirtualK4 k4;
  WireTap tap{k4.device()};
  std::optional<InMemoryNetwork> network;
  TestContext ctx;
  int32_t usb = 0;
  int64_t slept_before = 0;
};

std::vector<uint8_t> Text50(const std::string& text) {
  // Copies the text into 50 zero bytes. For example, an SSID of 4 characters plus "\n" is 5 bytes
  // followed by 45 zeros.
  std::vector<uint8_t> bytes(50, 0);
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

template <typename Case>
requires requires(const Case& c) { c.what; }
// Lets gtest name parameter values by their `what` text. The constraint limits this to case
// structs that have a `what` member.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// ---- WiFi Test ---------------------------------------------------------------------------

TEST(WifiTest, PlainK4PassesWithoutTouchingTheDevice) {
  Bench bench({.model = Model::kK4});
  EXPECT_EQ(RunStationTest(WifiTest, &bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  EXPECT_STREQ(bench.ctx.Msg, "WiFi is Pro only.");
  // A plain K4 causes no register traffic at all, no console output and no sleep.
  EXPECT_TRUE(bench.tap.blocks().empty());
  EXPECT_EQ(bench.console.Text(), "");
  EXPECT_EQ(bench.Slept(), 0);
}

TEST(WifiTest, OldModuleIsRefusedBeforeAnySetting) {
  Bench bench({.faults = {"old-wifi=3.10"}});
  EXPECT_EQ(RunStationTest(WifiTest, &bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, "WiFi Ver too low: 3.10");
  // The version check runs before any setting, so the SSID is never written.
  EXPECT_FALSE(bench.tap.Wrote(k4::kRegWifiSsid));
}

// The limit is the single-precision 3.1199 the device reports: exactly that passes, the next
// float below it does not (both print as 3.12).
struct WifiLimitCase {
  const char* what;
  const char* fault;
  int32_t result;
  int32_t el;
  const char* msg;
};

class WifiVersionLimit : public ::testing::TestWithParam<WifiLimitCase> {};

TEST_P(WifiVersionLimit, ComparesInSinglePrecision) {
  const WifiLimitCase& c = GetParam();
  Bench bench({.faults = {c.fault}});
  EXPECT_EQ(RunStationTest(WifiTest, &bench.ctx), c.result);
  EXPECT_EQ(bench.ctx.EL, c.el);
  EXPECT_STREQ(bench.ctx.Msg, c.msg);
}

// 3.1199 passes and 3.1198998 fails, although both print as "3.12". 3.11 fails as well.
INSTANTIATE_TEST_SUITE_P(Network, WifiVersionLimit,
                         ::testing::Values(WifiLimitCase{"exactly_the_limit", "old-wifi=3.1199", 0,
                                                         kStatusPassed, "WiFi Good. Ver: 3.12"},
                                           WifiLimitCase{"one_float_below", "old-wifi=3.1198998", 1,
                                                         kStatusFatal, "WiFi Ver too low: 3.12"},
                                           WifiLimitCase{"well_below", "old-wifi=3.11", 1,
                                                         kStatusFatal, "WiFi Ver too low: 3.11"}));

// A version register that answers a quiet NaN (0x7FC00000) is no version at all: it fails as
// too low, whether read over USB before the settings or over the WiFi connection at the end.
constexpr uint16_t kRegWifiVersion = 60008;

struct NanVersionCase {
  const char* what;
  bool over_wifi;  // false: the USB read before any setting answers NaN
  const char* console;
};

class WifiVersionNotANumber : public ::testing::TestWithParam<NanVersionCase> {};

TEST_P(WifiVersionNotANumber, FailsAsTooLow) {
  const NanVersionCase& c = GetParam();
  // Without the bench network, the test's own endpoint is the only thing answering at the WiFi
  // address.
  Bench bench({.network = !c.over_wifi});
  if (c.over_wifi) {
    // The device's WiFi interface, with the version in the verifying transaction replaced; its
    // second block (the version) answers bytes 12 to 15.
    k4::K4Device* device = &bench.k4.device();
    morvanem::AttachInMemoryDevice(
        kWifiIp,
        [device](const uint8_t* request, size_t length, uint8_t* answer,
                 size_t capacity) -> size_t {
          // Matches the verifying request by its function byte and the address 60008 of its first
          // block. Bit 0x80 of the answer's function byte marks an error answer, which is left
          // untouched, and `n >= 16` ensures bytes 12 to 15 exist before they are overwritten.
          const size_t n = device->HandleAdu(Interface::kWifi, request, length, answer, capacity);
          const bool verify = length >= 16 && request[7] == 76 && request[12] == 0 &&
                              ((request[13] << 8) | request[14]) == kRegWifiVersion;
          if (verify && n >= 16 && (answer[7] & 0x80) == 0) {
            const uint8_t nan_bytes[4] = {0x7F, 0xC0, 0x00, 0x00};
            std::memcpy(answer + 12, nan_bytes, sizeof nan_bytes);
          }
          return n;
        });
  } else {
    bench.tap.OverrideRead(kRegWifiVersion, {0x7FC0, 0x0000});
  }
  EXPECT_EQ(RunStationTest(WifiTest, &bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, "WiFi Ver too low: nan");
  EXPECT_EQ(bench.console.Text(), c.console);
  // The SSID is written only when the NaN comes over WiFi, after the settings. When the NaN comes
  // from the USB read, the test stops before any setting.
  EXPECT_EQ(bench.tap.Wrote(k4::kRegWifiSsid), c.over_wifi);
}

INSTANTIATE_TEST_SUITE_P(Network, WifiVersionNotANumber,
                         ::testing::Values(NanVersionCase{"before_settings", false, ""},
                                           NanVersionCase{"over_wifi", true,
                                                          "WiFi Step 1 2 3 . 4"}));

struct AssociationCase {
  const char* what;
  std::vector<std::string> faults;
  const char* msg;
  const char* console;
};

class WifiAssociationFails : public ::testing::TestWithParam<AssociationCase> {};

TEST_P(WifiAssociationFails, AfterFiveAttemptsOfThirtyPolls) {
  const AssociationCase& c = GetParam();
  Bench bench({.faults = c.faults});
  EXPECT_EQ(RunStationTest(WifiTest, &bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, c.msg);
  EXPECT_EQ(bench.console.Text(), c.console);
  // Five attempts, each with an apply write and 30 status polls: 150 reads in all. The sleep is 5
  // × (8000 + 30 × 1000) = 190000 ms.
  EXPECT_EQ(bench.tap.WritesTo(k4::kRegWifiApply).size(), 5u);
  EXPECT_EQ(bench.ReadsOf(k4::kRegWifiStatus), 150u);
  EXPECT_EQ(bench.Slept(), 5 * (8000 + 30 * 1000));
  EXPECT_EQ(bench.ctx.wifi_handle, 0);
}

// The device's association code, 2902 or 2901, is reported in the message, and the console steps
// differ between the two cases.
INSTANTIATE_TEST_SUITE_P(Network, WifiAssociationFails,
                         ::testing::Values(AssociationCase{"refused",
                                                           {"wifi-wrong-password"},
                                                           "Failed to Associate: 2902",
                                                           "WiFi Step 1 1 1 1 1"},
                                           AssociationCase{"never_ends",
                                                           {"wifi-no-association"},
                                                           "Failed to Associate: 2901",
                                                           "WiFi Step 1 1 1 1 1 2"}));

struct WifiOpenCase {
  const char* what;
  bool dhcp;
  const char* wireless_ip;
  int32_t result;
  const char* msg;
};

class WifiOpen : public ::testing::TestWithParam<WifiOpenCase> {};

TEST_P(WifiOpen, AddressComesFromDhcpOrTheConfiguredText) {
  const WifiOpenCase& c = GetParam();
  Bench bench;
  LoadConfig(StationConfig(c.dhcp, c.wireless_ip));
  EXPECT_EQ(RunStationTest(WifiTest, &bench.ctx), c.result);
  EXPECT_STREQ(bench.ctx.Msg, c.msg);
  // The texts go out as looked up: line feed included, zero padded.
  const k4::BenchNetwork network = TestNetwork();
  ASSERT_FALSE(bench.tap.WritesTo(k4::kRegWifiSsid).empty());
  EXPECT_EQ(bench.tap.WritesTo(k4::kRegWifiSsid)[0].data, Text50(network.ssid + "\n"));
  EXPECT_EQ(bench.tap.WritesTo(k4::kRegWifiPassword)[0].data, Text50(network.password + "\n"));
  // With DHCP the station asks the device for its address before every open attempt.
  const size_t opens = c.result == 0 ? 1 : 20;
  EXPECT_EQ(bench.ReadsOf(k4::kRegWifiAddress), c.dhcp ? opens : 0u);
  std::string dots;
  for (size_t i = 0; i < opens; ++i) dots += " .";
  if (c.result == 0) {
    EXPECT_EQ(bench.ctx.EL, kStatusPassed);
    EXPECT_EQ(bench.console.Text(), "WiFi Step 1 2 3" + dots + " 4 5 6 7 8\r\n");
    // The test closes its own WiFi connection.
    EXPECT_EQ(BRX_Close(bench.ctx.wifi_handle), BRX_INVALID_HANDLE);
    bench.ctx.wifi_handle = 0;
  } else {
    EXPECT_EQ(bench.ctx.EL, kStatusFatal);
    EXPECT_EQ(bench.console.Text(), "WiFi Step 1 2 3" + dots);
  }
  // Through the USB handle the main connection is untouched.
  EXPECT_EQ(bench.ctx.main_handle, bench.usb);
}

// With DHCP the configured address is never used, so even `kNowhereIp` passes. With a static
// address the configured text decides, and `kNowhereIp` is refused 20 times.
INSTANTIATE_TEST_SUITE_P(
    Network, WifiOpen,
    ::testing::Values(WifiOpenCase{"dhcp", true, kWifiIp, 0, "WiFi Good. Ver: 3.20"},
                      WifiOpenCase{"dhcp_ignores_configured_address", true, kNowhereIp, 0,
                                   "WiFi Good. Ver: 3.20"},
                      WifiOpenCase{"static", false, kWifiIp, 0, "WiFi Good. Ver: 3.20"},
                      // The device sits at an address the station cannot reach: 20 refused opens.
                      WifiOpenCase{"static_elsewhere", false, kNowhereIp, 1,
                                   "Comm Error: (1227)"}));

TEST(WifiTest, DhcpAddressIsAskedForBeforeEachOfTwentyOpens) {
  Bench bench;
  LoadConfig(StationConfig(true));
  bench.tap.OverrideRead(k4::kRegWifiAddress, {0x7F00, 0x00FE});  // 127.0.0.254: nobody
  // One 8000 ms association wait plus one 1000 ms status poll, followed by 20 refused opens of
  // 1000 ms each: 29000 ms in all.
  const int64_t association_done = 8000 + 1000;
  EXPECT_EQ(RunStationTest(WifiTest, &bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, "Comm Error: (1227)");
  EXPECT_EQ(bench.ReadsOf(k4::kRegWifiAddress), 20u);
  EXPECT_EQ(bench.Slept(), association_done + 20 * 1000);
}

TEST(WifiTest, ConnectionThatIsNotWifiFails) {
  Bench bench({.network = false});
  // Something answers at the WiFi address, but not the device's WiFi interface.
  bench.k4.AttachTcp(kWifiIp, Interface::kEthernet);
  EXPECT_EQ(RunStationTest(WifiTest, &bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, "Failed to connect to WiFi. 3.20");
}

// ---- Ethernet test -----------------------------------------------------------------------

TEST(EthernetTest, FinalStationVerifiesTheInterfaceAndKeepsTheConnection) {
  Bench bench({.mode = kFinalStationMode});
  EXPECT_EQ(RunStationTest(EthernetTest, &bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  EXPECT_STREQ(bench.ctx.Msg, "Ethernet connection good.");
  EXPECT_EQ(bench.console.Text(),
            std::string("Eth Atempts: 1 IP ") + kEthernetIp + "\r\nNew Set: 1 2 3 10 11 ");
  EXPECT_EQ(bench.Slept(), 10000);
  // On success the main handle switches to the Ethernet connection, while `handle_copy` keeps the
  // USB handle.
  EXPECT_NE(bench.ctx.main_handle, bench.usb);
  EXPECT_EQ(bench.ctx.ethernet_handle, bench.ctx.main_handle);
  EXPECT_EQ(bench.ctx.handle_copy, bench.usb);
  // Later tests talk to the device over Ethernet.
  uint32_t interface = 0;
  EXPECT_EQ(ReadAddressU32(bench.ctx.main_handle, k4::kRegInterface, &interface), 0);
  EXPECT_EQ(interface, 11u);
}

struct LateEthernetCase {
  const char* what;
  const char* ethernet_dhcp;
  uint8_t dhcp_written;
};

class LateEthernet : public ::testing::TestWithParam<LateEthernetCase> {};

TEST_P(LateEthernet, SucceedsOnAttemptSevenAfterOneReapply) {
  const LateEthernetCase& c = GetParam();
  // The first six opens are refused and the seventh succeeds.
  Bench bench({.faults = {"eth-unreachable=6"}, .mode = kFinalStationMode});
  LoadConfig(StationConfig(false, kWifiIp, c.ethernet_dhcp));
  EXPECT_EQ(RunStationTest(EthernetTest, &bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed) << bench.ctx.Msg;
  std::string attempts = "Eth Atempts:";
  for (int i = 1; i <= 7; ++i) attempts += " " + std::to_string(i) + " IP " + kEthernetIp;
  EXPECT_EQ(bench.console.Text(), attempts + "\r\nNew Set: 1 2 3 10 11 ");
  const std::vector<WireTap::Block> take_up = bench.tap.WritesTo(k4::kRegEthernetTakeUp);
  // One reapply after the fifth refused open, taking the interface down with 0 and back up with 1.
  ASSERT_EQ(take_up.size(), 2u);
  EXPECT_EQ(take_up[0].data, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(take_up[1].data, (std::vector<uint8_t>{0, 1}));
  std::vector<uint8_t> settings;
  for (uint16_t reg = k4::kRegEthernetDhcp; reg < k4::kRegEthernetDhcp + 5; ++reg) {
    const std::vector<WireTap::Block> w = bench.tap.WritesTo(reg);
    ASSERT_EQ(w.size(), 1u) << reg;
    settings.insert(settings.end(), w[0].data.begin(), w[0].data.end());
  }
  // Each of the five settings registers is written once. The DHCP word is 1 for "1" and for "
  // 1.005", and 0 for "2" and "0".
  EXPECT_EQ(settings, (std::vector<uint8_t>{0, c.dhcp_written, 0, 2, 0, 1, 0, 2, 0, 0}));
  // 10000 ms of final-station wait, 1000 ms for each of the six refused opens and 3000 ms for the
  // one reapply: 19000 ms.
  EXPECT_EQ(bench.Slept(), 10000 + 6 * 1000 + 3000);
  EXPECT_EQ(bench.ctx.ethernet_handle, bench.ctx.main_handle);
}

INSTANTIATE_TEST_SUITE_P(Network, LateEthernet,
                         ::testing::Values(LateEthernetCase{"dhcp_on", "1", 1},
                                           LateEthernetCase{"dhcp_near_one", " 1.005", 1},
                                           LateEthernetCase{"dhcp_two", "2", 0},
                                           LateEthernetCase{"dhcp_off", "0", 0}));

TEST(EthernetTest, TwentyRefusedOpensEndFatalWithTheLastCode) {
  Bench bench({.faults = {"eth-unreachable=30"}});
  EXPECT_EQ(RunStationTest(EthernetTest, &bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, "Comm Error: (1227)");
  // Two take-up writes per reapply, after opens 5, 10, 15 and 20.
  EXPECT_EQ(bench.tap.WritesTo(k4::kRegEthernetTakeUp).size(), 8u);  // after 5, 10, 15, 20
  // 20 opens at 1000 ms plus 4 reapplies at 3000 ms: 32000 ms. The default mode adds no 10 s wait.
  EXPECT_EQ(bench.Slept(), 20 * 1000 + 4 * 3000);
  EXPECT_EQ(bench.ctx.main_handle, bench.usb);
  EXPECT_EQ(bench.ctx.ethernet_handle, 0);
}

TEST(EthernetTest, ConnectionOnAnotherInterfaceIsNotVerified) {
  Bench bench({.mode = kFinalStationMode, .network = false});
  bench.k4.AttachTcp(kEthernetIp, Interface::kWifi);
  // Returns 0 although EL is fatal, and the USB connection remains the main one.
  EXPECT_EQ(RunStationTest(EthernetTest, &bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, "Could not verify connection.");
  EXPECT_EQ(bench.ctx.main_handle, bench.usb);
  EXPECT_EQ(bench.ctx.ethernet_handle, 0);
}

// Channel values for a loopback that passes: channel 0 at 3.75 V, channel 1 at the given value,
// channel 15 at 0.01 V. Every other channel gets nullopt.
std::optional<float> LoopbackLevels(int channel, float ain1) {
  switch (channel) {
    case 0:
      return 3.75f;
    case 1:
      return ain1;
    case 15:
      return 0.01f;
    default:
      return std::nullopt;
  }
}

TEST(EthernetTest, JigStationStreamsOverEthernetAndKeepsTheConnection) {
  Bench bench;
  bench.ForceVolts([](int channel) { return LoopbackLevels(channel, 0.62f); });
  EXPECT_EQ(RunStationTest(EthernetTest, &bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  EXPECT_STREQ(bench.ctx.Msg, "5000 Stream Scans.");
  EXPECT_EQ(bench.console.Text(), std::string("Eth Atempts: 1 IP ") + kEthernetIp +
                                      "\r\nNew Set: 1 2 3 4 S1 S2 S3 S4 5 6 ");
  EXPECT_NE(bench.ctx.main_handle, bench.usb);
  EXPECT_EQ(bench.ctx.ethernet_handle, bench.ctx.main_handle);
  // No final-station wait; the stream itself takes about five seconds.
  EXPECT_GE(bench.Slept(), 4900);
  EXPECT_LT(bench.Slept(), 10000);
  EXPECT_FALSE(bench.Streaming());
}

TEST(EthernetTest, FailingStreamEndsFatalWithItsMessageAndKeepsUsb) {
  // The fault replaces the streamed value, so the stream fails even though the forced inputs would
  // pass.
  Bench bench({.faults = {"stream-value=0.66"}});
  bench.ForceVolts([](int channel) { return LoopbackLevels(channel, 0.62f); });
  EXPECT_EQ(RunStationTest(EthernetTest, &bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, "Bad Value CH0: 0.660000");
  EXPECT_EQ(bench.console.Text(),
            std::string("Eth Atempts: 1 IP ") + kEthernetIp + "\r\nNew Set: 1 2 3 4 S1 5 ");
  // After the failed stream the Ethernet handle is 0 and the main connection is back on USB.
  EXPECT_EQ(bench.ctx.main_handle, bench.usb);
  EXPECT_EQ(bench.ctx.ethernet_handle, 0);
  EXPECT_FALSE(bench.Streaming());
}

// ---- Stream check ------------------------------------------------------------------------

struct StreamCase {
  const char* what;
  float ain0;
  float ain1;
  float ain15;
  int32_t result;
  const char* message;
};

class StreamLimits : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamLimits, JudgeTheScansAndStopTheStreamEitherWay) {
  const StreamCase& c = GetParam();
  Bench bench;
  bench.ForceVolts([c](int channel) -> std::optional<float> {
    switch (channel) {
      case 0:
        return c.ain0;
      case 1:
        return c.ain1;
      case 2:
        return 99.0f;  // not checked
      case 15:
        return c.ain15;
      default:
        return std::nullopt;
    }
  });
  char message[kStreamMessageSize];
  // The buffer is filled with 'x', so STREQ only passes if StreamCheck wrote a terminated message.
  std::memset(message, 'x', sizeof message);
  EXPECT_EQ(StreamCheck(bench.usb, message), c.result);
  EXPECT_STREQ(message, c.message);
  // A failure is found after the first batch, "S1"; a pass runs all four.
  EXPECT_EQ(bench.console.Text(), c.result == 0 ? "S1 S2 S3 S4 " : "S1 ");
  EXPECT_FALSE(bench.Streaming());
  // The inputs were set up for the stream: single-ended (value B 199), value A 0.
  for (uint16_t channel : {0, 1, 2, 15}) {
    Answer a = bench.k4.Send(k4::testing::FeedbackFrame()
                                 .Read(static_cast<uint16_t>(k4::kRegAinNegative + channel), 1)
                                 .Read(static_cast<uint16_t>(k4::kRegAinResolution + channel), 1));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.Word(0), 199) << channel;
    EXPECT_EQ(a.Word(1), 0) << channel;
  }
  float settling = 0;
  EXPECT_EQ(ReadFloat(bench.usb, k4::kRegStreamSettling, &settling), 0);
  EXPECT_FLOAT_EQ(settling, 10.0f);
}

// CH0 is AIN1, CH1 is AIN0 and CH3 is AIN15. AIN2, at index 2, is never judged. The limits are
// 0.6–0.65 for AIN1, 3.7–3.8 for AIN0 and ±0.03 for AIN15. AIN1 is judged first, and NaN fails.
INSTANTIATE_TEST_SUITE_P(
    Network, StreamLimits,
    ::testing::Values(StreamCase{"loopback", 3.75f, 0.62f, 0.01f, 0, "5000 Stream Scans."},
                      StreamCase{"low_edges", 3.7f, 0.6f, -0.03f, 0, "5000 Stream Scans."},
                      StreamCase{"high_edges", 3.8f, 0.65f, 0.03f, 0, "5000 Stream Scans."},
                      StreamCase{"ain1_high", 3.75f, 0.66f, 0.01f, 1, "Bad Value CH0: 0.660000"},
                      StreamCase{"ain1_first", 0.0f, 0.5f, 1.0f, 1, "Bad Value CH0: 0.500000"},
                      StreamCase{"ain0_high", 3.81f, 0.62f, 0.01f, 2, "Bad Value CH1: 3.810000"},
                      StreamCase{"ain15_off", 3.75f, 0.62f, -0.031f, 3, "Bad Value CH3: -0.031000"},
                      StreamCase{"not_a_number", 3.75f, NAN, 0.01f, 1, "Bad Value CH0: nan"}));

// An endpoint in front of the device that refuses one streaming function from its n-th call.
void AttachRefusingEndpoint(VirtualK4& k4, const char* ip, uint8_t function, int from_call) {
  // The lambda is copied by value, so the call count lives in a shared int that every copy
  // updates.
  auto calls = std::make_shared<int>(0);
  k4::K4Device* device = &k4.device();
  morvanem::AttachInMemoryDevice(
      ip, [=](const uint8_t* request, size_t length, uint8_t* answer, size_t capacity) -> size_t {
        // From the `from_call`-th request with this function on, the endpoint answers with an
        // error. The 7-byte header is copied and bytes 4–5 are set to 5, counting bytes 6 to 10.
        // Every other request goes to the device as Ethernet.
        if (length > 7 && request[7] == function && ++*calls >= from_call && capacity >= 11) {
          std::memcpy(answer, request, 7);
          answer[4] = 0;
          answer[5] = 5;
          answer[7] = static_cast<uint8_t>(function | 0x80);
          answer[8] = 4;     // device failure ...
          answer[9] = 0x12;  // ... with code 0x1234
          answer[10] = 0x34;
          return 11;
        }
        return device->HandleAdu(Interface::kEthernet, request, length, answer, capacity);
      });
}

struct StreamFailureCase {
  const char* what;
  uint8_t function;
  int from_call;
};

class StreamFailures : public ::testing::TestWithParam<StreamFailureCase> {};

TEST_P(StreamFailures, AreLibraryErrorsAndLeaveNoStreamRunning) {
  const StreamFailureCase& c = GetParam();
  Bench bench({.network = false});
  bench.ForceVolts([](int channel) { return LoopbackLevels(channel, 0.62f); });
  AttachRefusingEndpoint(bench.k4, "127.0.0.233", c.function, c.from_call);
  int32_t handle = 0;
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "127.0.0.233", &handle), 0);
  // Zero-initialized here, unlike in StreamLimits.
  char message[kStreamMessageSize] = {};
  EXPECT_EQ(StreamCheck(handle, message), 4);
  // 4660 is the refusal code 0x1234 in decimal, and the return value 4 marks a library error.
  EXPECT_STREQ(message, "Comm Error: 4660 ");
  EXPECT_FALSE(bench.Streaming());
  BRX_Close(handle);
}

// "start" refuses function 0x41 on its first call. "later_read" refuses 0x42 from its 20th call,
// while the stream is running.
INSTANTIATE_TEST_SUITE_P(Network, StreamFailures,
                         ::testing::Values(StreamFailureCase{"start", 0x41, 1},
                                           StreamFailureCase{"later_read", 0x42, 20}));

}  // namespace
}  // namespace provar
