// The serve and hash-password commands of provar-server. Each returns the process's exit code
// (0 only on success) and says on stderr why it failed.
#pragma once

#include <cstdio>
#include <string>

#include "testserver/protocol/server.h"

namespace provar::testserver {

struct ServeSettings {
  std::string db;           // SQLite path or postgresql:// URI
  std::string config_path;  // empty: the built-in configuration
  std::string log_path;     // empty: the log goes to stderr
  ServerOptions server;
};

// Serves stations until SIGINT or SIGTERM: then answers in flight are sent and the database is
// closed. SIGHUP reopens the log file. Prints "LISTEN address:port" once serving and "STOPPED"
// at the end on stdout.
int RunServe(const ServeSettings& settings);

// Reads a password (one line) from `in` and prints its hash for the configuration file. The
// password never appears on the command line, so neither ps nor the shell history shows it.
int RunHashPassword(std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace provar::testserver
