// k4-bench: the virtual K4 device on the bench's endpoints. Prints one "LISTEN <interface>
// <host:port>" line per endpoint once it is serving, runs until SIGINT or SIGTERM, then closes
// the endpoints and writes any pending flash change before it exits.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/k4/device.h"
#include "bench/k4/host/adu_listener.h"
#include "bench/k4/host/meter_host.h"
#include "bench/k4/host/network_listeners.h"
#include "bench/k4/state_folder.h"
#include "platform/os/clock.h"
#include "provar_version.h"

namespace {

// For the journey benchmark, appended (as the device library appends its exchange figures) to
// the file BRX_STATS_FILE names: the meter's reading time, part of a journey's floor, and the
// bench's own processor time.
void NoteBenchFigures(int64_t meter_busy_ms) {
  // Unset or empty BRX_STATS_FILE, or a file that cannot be opened, writes nothing and is not an
  // error, so the figures can never make the bench fail; append mode lets lines from several runs
  // and programs collect in one file.
  const char* path = std::getenv("BRX_STATS_FILE");
  if (path == nullptr || *path == '\0') return;
  FILE* file = std::fopen(path, "a");
  if (file == nullptr) return;
  // The casts make the arguments match %d and %lld whatever the widths of pid_t and int64_t.
  std::fprintf(file, "program=k4-bench pid=%d meter_busy_ms=%lld cpu_us=%lld\n",
               static_cast<int>(getpid()), static_cast<long long>(meter_busy_ms),
               static_cast<long long>(provar::clock::ProcessCpuUs()));
  std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Virtual K4 device for the test bench"};
  app.set_version_flag("--version", "k4-bench " PROVAR_VERSION, "this program's version");
  std::string state_folder;
  std::string usb_endpoint;
  std::string profile_name;
  uint64_t seed = 1;
  std::vector<std::string> faults;
  bool list_faults = false;
  app.add_option("--state", state_folder,
                 "state folder (flash kept there; empty or missing: a fresh unserialized device; "
                 "not given: flash in memory only)");
  app.add_option("--usb", usb_endpoint, "USB bridge endpoint to listen on, a.b.c.d:port (0: any)");
  // The IsMember check admits only these two names, so ParseModel below never sees any other.
  app.add_option("--profile", profile_name, "k4 or k4pro (default: the state folder's, or k4pro)")
      ->check(CLI::IsMember({"k4", "k4pro"}));
  app.add_option("--seed", seed, "seed of the unit's own errors and noise");
  app.add_option("--fault", faults, "fault to inject, NAME or NAME=VALUE (repeatable)");
  app.add_flag("--list-faults", list_faults, "list the faults the device understands and exit");
  bool sync_flash = false;
  app.add_flag("--sync-flash", sync_flash,
               "sync every flash change to the disk, for a host that may crash (a killed bench "
               "keeps every acknowledged change either way)");
  provar::k4::NetworkEndpoints network;
  std::string station_config;
  bool station_wifi_dhcp = false;
  app.add_option("--eth-ip", network.ethernet_ip, "Ethernet interface's loopback address");
  app.add_option("--wifi-ip", network.wifi_ip, "WiFi interface's loopback address");
  app.add_option("--tcp-port", network.port,
                 "port of the network interfaces (default BRX_TCP_PORT; none: not served)");
  app.add_option("--ssid", network.ssid, "the bench access point's network name");
  app.add_option("--wifi-password", network.wifi_password, "the bench access point's password");
  app.add_option("--station-config", station_config,
                 "write the station's ProvarK4.cfg for this bench network to this path");
  app.add_flag("--station-config-wifi-dhcp", station_wifi_dhcp,
               "the written configuration has the station ask for a WiFi address by DHCP");
  bool jig = true;
  bool meter = false;
  std::vector<std::string> meter_faults;
  // The paired flags set one bool: --no-jig makes it false, which is then passed on as the
  // "no-jig" fault.
  app.add_flag("--jig,!--no-jig", jig, "test jig attached to the device (default) or not");
  app.add_flag("--meter", meter,
               "host the HP34401A on a pseudo-terminal, measuring the jig's AIN8 node; prints "
               "\"METER <path>\" (the path for PROVAR_COM1)");
  app.add_option("--meter-fault", meter_faults,
                 "meter fault (repeatable, implies --meter): absent, silent, noisy, slow")
      ->check(CLI::IsMember({"absent", "silent", "noisy", "slow"}));
  CLI11_PARSE(app, argc, argv);
  // A missing jig goes through the same fault list as --fault, so the device sees it like any
  // other injected fault.
  if (!jig) faults.push_back("no-jig");
  provar::k4::MeterHostOptions meter_options;
  meter_options.seed = seed;
  // Each meter fault implies --meter. The IsMember check already limits the names to those
  // ApplyMeterFault knows.
  for (const std::string& name : meter_faults) {
    provar::k4::ApplyMeterFault(name, &meter_options);
    meter = true;
  }

  provar::clock::ConfigureFromEnvironment();

  provar::k4::DeviceOptions options;
  options.seed = seed;
  options.faults = faults;
  options.state_folder = state_folder;
  options.sync_flash = sync_flash;
  char error[512] = {};
  // Model precedence: --profile, else the model stored in an existing state folder, else K4Pro.
  // For example, --state naming a folder that holds a K4, with no --profile, gives K4. A missing,
  // empty or unreadable folder keeps K4Pro.
  provar::k4::Model model = provar::k4::Model::kK4Pro;
  if (!profile_name.empty()) {
    provar::k4::ParseModel(profile_name.c_str(), &model);
  } else if (!state_folder.empty()) {
    provar::k4::Model stored;
    if (provar::k4::InspectStateFolder(state_folder, &stored, error, sizeof error) ==
        provar::k4::FolderState::kExisting) {
      model = stored;
    }
  }
  options.profile =
      model == provar::k4::Model::kK4 ? provar::k4::Profile::K4() : provar::k4::Profile::K4Pro();

  // The catalogue comes from a throwaway device with no faults and no state folder, so a bad
  // --fault or folder cannot stop the listing, and no flash is touched.
  if (list_faults) {
    options.faults.clear();
    options.state_folder.clear();
    auto device = provar::k4::K4Device::Create(options, error, sizeof error);
    if (!device) {
      std::fprintf(stderr, "k4-bench: %s\n", error);
      return 1;
    }
    std::fputs(device->faults().Catalogue().c_str(), stdout);
    return 0;
  }

  // SIGINT and SIGTERM are taken by the main thread alone (the serving threads inherit the mask).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread is created, so every thread started later inherits the mask and only
  // the sigwait below receives the signals. SIGPIPE is ignored so a peer that closes during a send
  // gives an error and does not end the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto device = provar::k4::K4Device::Create(options, error, sizeof error);
  if (!device) {
    std::fprintf(stderr, "k4-bench: %s\n", error);
    return 1;
  }

  // Built even without --usb, because Stop returns at once on a listener that was never started.
  provar::k4::AduListener usb_listener(*device, provar::k4::Interface::kUsb);
  if (!usb_endpoint.empty()) {
    if (!usb_listener.Start(usb_endpoint, error, sizeof error)) {
      std::fprintf(stderr, "k4-bench: usb: %s\n", error);
      return 1;
    }
    // Printed only after Start has bound, so the real port is shown when 0 was asked for. The
    // flush makes the line reach a reader on a pipe while the program keeps running.
    std::printf("LISTEN usb %s\n", usb_listener.endpoint().c_str());
    std::fflush(stdout);
  }
  // The network interfaces, served when a port is known.
  if (network.port == 0) {
    // Without --tcp-port, BRX_TCP_PORT is used. A value that does not parse or lies outside
    // 1..65535 leaves 0, and the network interfaces are then not served.
    const char* port_text = std::getenv("BRX_TCP_PORT");
    int64_t port = 0;
    if (port_text && provar::k4::ParseInteger(port_text, &port) && port > 0 && port <= 65535) {
      network.port = static_cast<uint16_t>(port);
    }
  }
  provar::k4::NetworkListeners network_listeners(*device);
  if (!station_config.empty()) {
    provar::k4::BenchNetwork bench_network;
    provar::k4::NetworkEndpoints named = network;
    // Only the copy written to the file gets 502. For example, with neither --tcp-port nor
    // BRX_TCP_PORT, the file is written, but network.port stays 0 and no Ethernet or WiFi listener
    // starts.
    if (named.port == 0) named.port = 502;  // the file does not name the port
    if (!provar::k4::MakeBenchNetwork(named, &bench_network, error, sizeof error) ||
        !provar::k4::WriteStationConfig(bench_network, station_wifi_dhcp, station_config, error,
                                        sizeof error)) {
      std::fprintf(stderr, "k4-bench: %s\n", error);
      return 1;
    }
  }
  if (network.port != 0) {
    if (!network_listeners.Start(network, error, sizeof error)) {
      std::fprintf(stderr, "k4-bench: network: %s\n", error);
      return 1;
    }
    std::printf("LISTEN ethernet %s\nLISTEN wifi %s\n",
                network_listeners.ethernet().endpoint().c_str(),
                network_listeners.wifi().endpoint().c_str());
    std::fflush(stdout);
  }
  // Other services of the bench (the hosted meter, for example) start here.
  provar::k4::MeterHost meter_host(*device, meter_options);
  if (meter) {
    if (!meter_host.Start(error, sizeof error)) {
      std::fprintf(stderr, "k4-bench: meter: %s\n", error);
      return 1;
    }
    std::printf("METER %s\n", meter_host.path().c_str());
    std::fflush(stdout);
  }

  int signal_number = 0;
  // Blocks until SIGINT or SIGTERM arrives.
  sigwait(&stop_signals, &signal_number);

  // Every service stops before the flash is committed, so no connection thread is handling a
  // request during the commit. BusyMs is read after Stop, which keeps the stopped simulator's
  // total.
  meter_host.Stop();
  network_listeners.Stop();
  usb_listener.Stop();
  NoteBenchFigures(meter_host.BusyMs());
  bool saved;
  {
    // The commit runs under the device's own mutex, the same lock the device uses to serialise
    // requests.
    std::lock_guard<std::mutex> lock(device->mutex());
    saved = device->CommitFlash();
  }
  // A failure still exits only after every service has stopped. The message names the state folder
  // as given, which may be empty.
  if (!saved) {
    std::fprintf(stderr, "k4-bench: flash could not be written to %s\n", state_folder.c_str());
    return 1;
  }
  return 0;
}
