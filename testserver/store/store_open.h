// Opens the result store that a --db text names: a PostgreSQL connection URI
// ("postgresql://..." or "postgres://...") or the path of a SQLite file.
#pragma once

#include <memory>
#include <string>

#include "testserver/store/result_store.h"

namespace provar::testserver {

// Null with *error set (a sentence for the operator) when the store cannot be opened as asked,
// or when the ranges are empty, reversed or overlap.
std::unique_ptr<ResultStore> OpenResultStore(const std::string& db, const StoreOptions& options,
                                             std::string* error);

// Empty when `ranges` are usable: each first <= last, below 2^63, none overlapping another.
std::string CheckRanges(const char* what, const std::vector<ValueRange>& ranges);

}  // namespace provar::testserver
