// The store's schema as numbered migration steps, and the code that brings a database up to the
// latest step at open (see result_store.h for how another module adds its own steps).
#pragma once

#include <span>
#include <string>

namespace provar::testserver {

struct MigrationStep {
  int version;      // 1, 2, 3 ... in order; the database records the last one applied
  const char* sql;  // one or more statements
};

// The steps of each back end, oldest first.
std::span<const MigrationStep> SqliteMigrations();
std::span<const MigrationStep> PostgresMigrations();

// The little a back end offers for migrating, inside one transaction it has opened.
class SchemaConnection {
 public:
  virtual ~SchemaConnection() = default;
  virtual bool Exec(const char* sql) = 0;
  // The recorded version; *present false when none is recorded yet (then *version is what the
  // tables show: 0 for an empty database, 1 for one written before versions were recorded).
  virtual bool ReadVersion(bool* present, int* version) = 0;
  virtual std::string LastError() = 0;
};

// Applies the steps after the recorded version and records the new one, inside the caller's
// transaction. Refuses a database recorded with a version newer than the last step. Always
// writes, so a database this connection cannot write fails here.
bool MigrateSchema(SchemaConnection* db, std::span<const MigrationStep> steps, std::string* error);

// For read-only opening: the database must be at exactly the last step.
bool CheckSchema(SchemaConnection* db, std::span<const MigrationStep> steps, std::string* error);

}  // namespace provar::testserver
