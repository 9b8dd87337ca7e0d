// The result store in a PostgreSQL database, through libpq: several servers may share one
// database; each allocation is committed (synchronous commit) before it is answered.
#pragma once

#include <memory>
#include <string>

#include "testserver/store/result_store.h"

namespace provar::testserver {

// True for a --db text that names a PostgreSQL database ("postgresql://..." or "postgres://...").
bool IsPostgresUri(const std::string& db);

// `uri` with its database name replaced by `name` (tests and measurements make their own
// databases in one cluster).
std::string PostgresUriWithDatabase(const std::string& uri, const std::string& name);

// Opens the store in the database `uri` names (the database must exist; its tables are created
// or migrated unless read-only). Null with *error set on failure.
std::unique_ptr<ResultStore> OpenPostgresStore(const std::string& uri, const StoreOptions& options,
                                               std::string* error);

}  // namespace provar::testserver
