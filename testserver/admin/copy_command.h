// `provar-server copy --from DB --to DB`: moves a line's database to another store (SQLite to
// SQLite, SQLite to PostgreSQL and back). Every table is copied row for row, ids included, so the
// allocation state moves with it: the target hands out the values after the source's last, never
// one of them again. The target must be empty (a new SQLite file, or a PostgreSQL database with
// nothing in it); its tables are made by the same migrations a server runs.
#pragma once

#include <cstdio>
#include <string>

namespace provar::testserver {

// Copies inside one read snapshot of the source and one transaction of the target: a failure
// leaves the target as it was. Prints each table's row count on `out`; the process exit code.
int RunCopy(const std::string& from, const std::string& to, std::FILE* out, std::FILE* err);

}  // namespace provar::testserver
