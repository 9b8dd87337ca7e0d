// What an upload must hold before it is stored: the rows a station builds, nothing else.
#pragma once

#include <string>

#include "testserver/protocol/upload.h"

namespace provar::testserver {

// True when the upload has the station's form: a "cal" upload the 41 constants by name with a
// number each, then "Meter Name" and "Meter Serial"; a result upload rows that each carry one
// of the station's status names. Otherwise false, with *reason saying what is wrong.
bool CheckUpload(const Upload& upload, std::string* reason);

}  // namespace provar::testserver
