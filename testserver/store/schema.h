// The store's schema as numbered migration steps, and the code that brings a database up to the
// latest step at open (see result_store.h for how another module adds its own steps).
#pragma once

#include <functional>
#include <span>
#include <string>

namespace provar::testserver {

// A step, or one part of a step: the parts of one step share its version, run in order in
// one transaction, and each reports its progress.
struct MigrationStep {
  int version;            // 1, 2, 3 ... in order; the database records the last one applied
  const char* sql;        // one or more statements
  const char* what = "";  // for progress reports ("" : the step says nothing)
};

// Told of each part of a migration before it runs ("schema step 3 (2/7): runs and ...").
using MigrationProgress = std::function<void(const std::string& text)>;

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
bool MigrateSchema(SchemaConnection* db, std::span<const MigrationStep> steps, std::string* error,
                   const MigrationProgress& progress = nullptr);

// The version of the last step.
int LatestSchemaVersion(std::span<const MigrationStep> steps);

// For read-only opening: the database must be at exactly the last step.
bool CheckSchema(SchemaConnection* db, std::span<const MigrationStep> steps, std::string* error);

}  // namespace provar::testserver
