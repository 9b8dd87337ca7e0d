// The station PC's own settings: the test server's address and port, the run records' folder
// and the meter's port. Each comes from the environment variable of its name, else from
// provar-station.conf in the working folder (beside ProvarK4.cfg; "NAME = value" lines, "#"
// comments), else from the build's default. Both homes, Linux and Windows, read them alike.
#pragma once

namespace provar {

inline constexpr const char* kStationSettingsFile = "provar-station.conf";

// The names a settings file may set.
inline constexpr const char* kStationSettingNames[] = {
    "PROVAR_SERVER_ADDRESS", "PROVAR_SERVER_PORT", "PROVAR_RECORDS_DIR", "PROVAR_COM1"};

// The setting's value (the environment first, then the file), or null when neither sets it. The
// file is read once, at the first call; its problems (a line that is no setting, an unknown name,
// a file that cannot be read) become operator notes and the line is passed over.
const char* StationSetting(const char* name);

// Reads the file again at the next call (tests).
void ForgetStationSettingsForTest();

}  // namespace provar
