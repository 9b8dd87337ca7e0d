// provar-server: the factory test server (serve), and queries and copies of its store
// (history, dump, backup).
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/os/clock.h"
#include "testserver/admin_commands.h"
#include "testserver/server.h"
#include "testserver/store_open.h"

namespace {

using namespace provar::testserver;

Server* g_server = nullptr;

void OnStopSignal(int) {
  if (g_server != nullptr) g_server->RequestStop();
}

std::unique_ptr<ResultStore> OpenStore(const std::string& path) {
  std::string error;
  auto store = OpenResultStore(path, StoreOptions{}, &error);
  if (!store) std::fprintf(stderr, "provar-server: %s: %s\n", path.c_str(), error.c_str());
  return store;
}

int Serve(const std::string& db, const ServerOptions& options) {
  auto store = OpenStore(db);
  if (!store) return 1;
  Server server(store.get(), options);
  std::string error;
  if (!server.Listen(&error)) {
    std::fprintf(stderr, "provar-server: cannot listen on %s:%u: %s\n",
                 options.listen_address.c_str(), options.port, error.c_str());
    return 1;
  }
  g_server = &server;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("LISTEN %s:%u\n", server.address().c_str(), server.port());
  std::fflush(stdout);
  server.Run();
  g_server = nullptr;
  std::printf("STOPPED\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Records carry wall-clock time, whatever time scale a bench runs the station with.
  provar::clock::UseScaled(1.0);

  CLI::App app{"provar-server: factory test server for the K4 test stations"};
  app.require_subcommand(1);

  std::string db;
  ServerOptions options;
  int idle_timeout_s = options.session.idle_timeout_ms / 1000;
  CLI::App* serve = app.add_subcommand("serve", "Serve stations (stops on SIGINT or SIGTERM)");
  serve->add_option("--db", db, "SQLite file (created when missing) or postgresql:// URI")->required();
  serve->add_option("--listen", options.listen_address, "IPv4 address to listen on")
      ->capture_default_str();
  serve->add_option("--port", options.port, "TCP port (0: any free port)")->capture_default_str();
  serve->add_option("--idle-timeout", idle_timeout_s, "Seconds a connection may stay silent")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  serve->add_option("--max-connections", options.max_connections, "Connections served at once")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
  serve->add_option("--station-code", options.session.station_code, "Station code to accept")
      ->capture_default_str();
  serve->add_option("--password", options.session.password, "Station password to accept")
      ->capture_default_str();

  std::string history_db;
  uint64_t serial = 0;
  CLI::App* history = app.add_subcommand("history", "Print what is recorded for one device");
  history->add_option("--db", history_db, "SQLite file or postgresql:// URI")->required();
  history->add_option("--serial", serial, "The device's serial number")->required();

  std::string dump_db;
  CLI::App* dump = app.add_subcommand("dump", "Print every allocation and upload, tab-separated");
  dump->add_option("--db", dump_db, "SQLite file or postgresql:// URI")->required();

  std::string backup_db, backup_to;
  CLI::App* backup =
      app.add_subcommand("backup", "Copy a SQLite database consistently, also while it is served");
  backup->add_option("--db", backup_db, "SQLite database file")->required();
  backup->add_option("--to", backup_to, "The new file to copy it to")->required();

  CLI11_PARSE(app, argc, argv);

  if (*serve) {
    options.session.idle_timeout_ms = idle_timeout_s * 1000;
    return Serve(db, options);
  }
  if (*history) return RunHistory(history_db, serial, stdout, stderr);
  if (*backup) return RunBackup(backup_db, backup_to, stderr);
  return RunDump(dump_db, stdout, stderr);
}
