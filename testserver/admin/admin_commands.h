// The store's command-line queries and copies: history, dump and backup. Each prints what it
// has to say and returns the process's exit code (0 only on success).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace CLI {
class App;
}

namespace provar::testserver {

// What is recorded for one device; 1 when nothing is.
int RunHistory(const std::string& db, uint64_t serial, std::FILE* out, std::FILE* err);

// Every allocation and upload, one record per line (store_text.h), read and written one upload at a
// time, however large the store.
int RunDump(const std::string& db, std::FILE* out, std::FILE* err);

// A consistent copy of a SQLite store into the new file `to`, while servers keep writing to it.
// For PostgreSQL, says which tool to use instead.
int RunBackup(const std::string& db, const std::string& to, std::FILE* err);

// Migrates an existing provar-server database to this program's schema (what serve does at its
// start), printing each step's progress on `err`: run ahead of an upgrade, with the servers of
// that database stopped. A file or database that is not a provar-server one is refused.
int RunMigrate(const std::string& db, std::FILE* err);

// When the first argument names no subcommand of `app` (and is no option), says so, naming it
// and the subcommands, and returns 2; else 0.
int RefuseUnknownCommand(const CLI::App& app, int argc, char** argv, std::FILE* err);

}  // namespace provar::testserver
