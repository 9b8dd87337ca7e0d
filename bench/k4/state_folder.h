// The bench's state folder: a marker file naming the unit's model, and the flash image in
// flash/. An empty or missing folder becomes a fresh, unserialized device.
#pragma once

#include <cstddef>
#include <string>

#include "bench/k4/profile.h"

namespace provar::k4 {

enum class FolderState { kFresh, kExisting, kUnusable };

// Looks at the folder (creating it when missing). kExisting sets *model from the marker;
// kUnusable fills the message (a non-empty folder that is no device's state, unreadable marker).
FolderState InspectStateFolder(const std::string& folder, Model* model, char* error,
                               size_t capacity);

// Writes the marker (atomically) once the fresh device's flash is in place; with sync, also
// synced to the disk (for a host that may crash, like the flash's --sync-flash).
bool WriteStateMarker(const std::string& folder, Model model, bool sync, char* error,
                      size_t capacity);

std::string FlashFolder(const std::string& state_folder);

}  // namespace provar::k4
