// The result store in one SQLite file (write-ahead log, every commit synced to disk).
#pragma once

#include <memory>
#include <string>

#include "testserver/store/result_store.h"

namespace provar::testserver {

// Opens the store at `path` as `options` ask; null with *error set on failure.
std::unique_ptr<ResultStore> OpenSqliteStore(const std::string& path, const StoreOptions& options,
                                             std::string* error);

}  // namespace provar::testserver
