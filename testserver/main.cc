// provar-server: the factory test server (serve, hash-password), and queries and copies of its
// store (history, dump, backup, copy, report, migrate).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "platform/os/clock.h"
#include "provar_version.h"
#include "testserver/admin/admin_commands.h"
#include "testserver/admin/copy_command.h"
#include "testserver/admin/serve_command.h"
#include "testserver/dashboard/http_dashboard.h"
#include "testserver/results/report.h"
#include "testserver/server_config.h"

using namespace provar::testserver;

// Parses one subcommand and hands its values to the matching Run function, whose result becomes
// the exit status; main itself returns 1 when the dashboard cannot start and 2 when the report's
// configuration cannot be loaded.
int main(int argc, char** argv) {
  // Records carry wall-clock time, whatever time scale a bench runs the station with.
  provar::clock::UseScaled(1.0);

  CLI::App app{"provar-server: factory test server for the K4 test stations"};
  // In CLI11 this asks for exactly one subcommand, which is why the last line can take dump as the
  // only one left.
  app.require_subcommand(1);
  app.set_version_flag("--version", "provar-server " PROVAR_VERSION, "this program's version");

  ServeSettings settings;
  ServerOptions& options = settings.server;
  // The timeouts are asked for in whole seconds; the defaults shown in help are the millisecond
  // defaults divided down and truncated.
  int idle_timeout_s = options.idle_timeout_ms / 1000;
  int login_timeout_s = options.login_timeout_ms / 1000;
  CLI::App* serve = app.add_subcommand("serve", "Serve stations (stops on SIGINT or SIGTERM)");
  serve
      ->add_option("--db", settings.db,
                   "SQLite database file (created when missing) or postgresql:// URI")
      ->required();
  serve->add_option("--config", settings.config_path,
                    "Configuration file (TOML): serial and MAC ranges, station logins; "
                    "without it the built-in ones");
  serve->add_option("--log", settings.log_path, "Append the log to this file instead of stderr");
  serve->add_option("--listen", options.listen_address, "IPv4 address to listen on")
      ->capture_default_str();
  serve->add_option("--port", options.port, "TCP port (0: any free port)")->capture_default_str();
  // Ranges are checked in seconds, so the conversion after parsing stays within int: 86400 s is
  // 86,400,000 ms.
  serve->add_option("--idle-timeout", idle_timeout_s, "Seconds a logged-in station may stay silent")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  serve->add_option("--login-timeout", login_timeout_s, "Seconds a new connection has to log in")
      ->check(CLI::Range(1, 300))
      ->capture_default_str();
  serve->add_option("--max-connections", options.max_sessions, "Logged-in stations served at once")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
  serve->add_option("--max-pending", options.max_pending, "Connections not logged in, in total")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
  serve
      ->add_option("--max-pending-per-host", options.max_pending_per_peer,
                   "Connections not logged in, from one address")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
  serve->add_option("--workers", options.workers, "Threads that answer requests")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  std::string http;
  serve->add_option("--http", http,
                    "Also serve the read-only dashboard at [ADDRESS:]PORT (address defaults to "
                    "127.0.0.1; off loopback it asks for the login the configuration sets)");
  bool http_open = false;
  serve->add_flag("--http-open", http_open,
                  "Serve the dashboard open, without its login, also off loopback");

  app.add_subcommand("hash-password",
                     "Read a station password from standard input and print its hash for the "
                     "configuration file");

  std::string history_db;
  uint64_t serial = 0;
  CLI::App* history = app.add_subcommand("history", "Print what is recorded for one device");
  history->add_option("--db", history_db, "SQLite database file or postgresql:// URI")->required();
  history->add_option("--serial", serial, "The device's serial number")->required();

  std::string dump_db;
  CLI::App* dump = app.add_subcommand("dump", "Print every allocation and upload, tab-separated");
  dump->add_option("--db", dump_db, "SQLite database file or postgresql:// URI")->required();

  std::string backup_db, backup_to;
  CLI::App* backup =
      app.add_subcommand("backup", "Copy a SQLite database consistently, also while it is served");
  backup->add_option("--db", backup_db, "SQLite database file")->required();
  backup->add_option("--to", backup_to, "The new file to copy it to")->required();

  std::string copy_from, copy_to;
  CLI::App* copy = app.add_subcommand(
      "copy",
      "Copy every table and the allocation state to a new, empty database (SQLite or "
      "PostgreSQL); stop the source's servers first, or copy from a backup");
  copy->add_option("--from", copy_from, "The database to copy: SQLite file or postgresql:// URI")
      ->required();
  copy->add_option("--to", copy_to, "The new, empty database: SQLite file or postgresql:// URI")
      ->required();

  ReportOptions report_options;
  CLI::App* report = AddReportCommand(&app, &report_options);

  std::string migrate_db;
  CLI::App* migrate = app.add_subcommand(
      "migrate", "Bring a database to this program's schema, saying what each step does");
  migrate->add_option("--db", migrate_db, "SQLite database file or postgresql:// URI")->required();

  // A nonzero result from RefuseUnknownCommand is returned as the exit status before CLI11 parses;
  // CLI11_PARSE itself returns from main on a parse error or after --help or --version.
  if (int refused = RefuseUnknownCommand(app, argc, argv, stderr)) return refused;
  CLI11_PARSE(app, argc, argv);

  if (*serve) {
    // The conversion back to milliseconds waits until after parsing, since the options bound above
    // wrote into the second counts.
    options.idle_timeout_ms = idle_timeout_s * 1000;
    options.login_timeout_ms = login_timeout_s * 1000;
    // Declared ahead of RunServe and destroyed only when this block returns, so the dashboard
    // serves for as long as the stations are served.
    HttpDashboard dashboard;  // stopped when serving ends
    if (!http.empty()) {
      std::string error;
      // The dashboard starts before the station server so its descriptor share is known in
      // advance; if it fails, the program ends with 1 before any station is served.
      if (!StartServeDashboard(&dashboard, settings.db, http, http_open, settings.config_path,
                               &error)) {
        std::fprintf(stderr, "provar-server: %s\n", error.c_str());
        return 1;
      }
      // One descriptor budget: the stations' connections leave the dashboard its share.
      options.reserved_descriptors = dashboard.reserved_descriptors();
      // The bound URL goes to stdout and is flushed at once, so a reader of the output sees it
      // while RunServe is still running.
      std::printf("HTTP %s\n", dashboard.url().c_str());
      std::fflush(stdout);
    }
    return RunServe(settings);
  }
  // hash-password binds no options, and no pointer to it is kept, so it is checked by name.
  if (app.got_subcommand("hash-password")) return RunHashPassword(stdin, stdout, stderr);
  if (*history) return RunHistory(history_db, serial, stdout, stderr);
  if (*backup) return RunBackup(backup_db, backup_to, stderr);
  if (*copy) return RunCopy(copy_from, copy_to, stdout, stderr);
  if (*report) {
    // Without a report --config, the default ServerConfig supplies the station names.
    ServerConfig config;
    std::string error;
    if (!report_options.config.empty() &&
        !LoadServerConfig(report_options.config, &config, &error)) {
      std::fprintf(stderr, "provar-server: %s\n", error.c_str());
      return 2;
    }
    return RunReport(report_options, config.station_names);
  }
  if (*migrate) return RunMigrate(migrate_db, stderr);
  return RunDump(dump_db, stdout, stderr);
}
