/*
 * Brings a database's schema up to the last of a back end's migration steps, or checks that it is
 * exactly there. MigrateSchema creates schema_version if needed, reads the recorded version
 * through the back end's SchemaConnection and refuses one newer than the last step. It then runs
 * every later step in list order and records the last step's version, while CheckSchema only reads
 * and compares. Both take the latest version from the list's last entry, so the list must be
 * ordered oldest first.
 */
#include "testserver/store/schema.h"

namespace provar::testserver {
namespace {

std::string NewerText(int version, int latest) {
  return "the database has schema version " + std::to_string(version) +
         ", newer than this program's " + std::to_string(latest) +
         ": use the provar-server that wrote it, or a newer one";
}

int LatestVersion(std::span<const MigrationStep> steps) { return LatestSchemaVersion(steps); }

}  // namespace

int LatestSchemaVersion(std::span<const MigrationStep> steps) {
  // An empty list gives 0, so any recorded version above 0 counts as newer.
  return steps.empty() ? 0 : steps.back().version;
}

bool MigrateSchema(SchemaConnection* db, std::span<const MigrationStep> steps, std::string* error,
                   const MigrationProgress& progress) {
  if (!db->Exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)")) {
    *error = db->LastError();
    return false;
  }
  bool present = false;
  int version = 0;
  if (!db->ReadVersion(&present, &version)) {
    *error = db->LastError();
    return false;
  }
  // Checked before any step runs, so a newer database is left untouched.
  if (version > LatestVersion(steps)) {
    *error = NewerText(version, LatestVersion(steps));
    return false;
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    const MigrationStep& step = steps[i];
    if (step.version <= version) continue;
    // Parts of one step are counted by their shared version: with three entries at version 3, the
    // second reports (2/3), since one entry with that version lies before it in the span.
    if (progress && *step.what != '\0') {
      size_t part = 1, parts = 0;
      for (const MigrationStep& other : steps) {
        if (other.version != step.version) continue;
        ++parts;
        if (&other < &step) ++part;
      }
      progress("schema step " + std::to_string(step.version) + " (" + std::to_string(part) + "/" +
               std::to_string(parts) + "): " + step.what);
    }
    if (!db->Exec(step.sql)) {
      *error = "schema step " + std::to_string(step.version) + ": " + db->LastError();
      return false;
    }
  }
  // Written even when nothing changed: a database this server cannot write fails here, at start.
  std::string record =
      present ? "UPDATE schema_version SET version = " + std::to_string(LatestVersion(steps))
              : "INSERT INTO schema_version(version) VALUES(" +
                    std::to_string(LatestVersion(steps)) + ")";
  if (!db->Exec(record.c_str())) {
    *error = "cannot write the database: " + db->LastError();
    return false;
  }
  return true;
}

bool CheckSchema(SchemaConnection* db, std::span<const MigrationStep> steps, std::string* error) {
  bool present = false;
  int version = 0;
  if (!db->ReadVersion(&present, &version)) {
    *error = db->LastError();
    return false;
  }
  int latest = LatestVersion(steps);
  // A database with no record but with tables that show version 1 passes this test, and is then
  // refused as older.
  if (!present && version == 0) {
    *error = "not a provar-server database (no schema version recorded)";
    return false;
  }
  if (version > latest) {
    *error = NewerText(version, latest);
    return false;
  }
  if (version < latest) {
    *error = "the database has schema version " + std::to_string(version) + ", older than " +
             std::to_string(latest) +
             ": back it up, then start provar-server serve on it once to upgrade it";
    return false;
  }
  return true;
}

}  // namespace provar::testserver
