// The result store in one SQLite file (write-ahead log, every commit synced to disk).
#pragma once

#include <memory>
#include <string>

#include "testserver/result_store.h"

namespace provar::testserver {

// Opens (creating when needed) the store at `path`; null with *error set on failure.
std::unique_ptr<ResultStore> OpenSqliteStore(const std::string& path, std::string* error);

}  // namespace provar::testserver
