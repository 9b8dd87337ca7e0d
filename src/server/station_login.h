// The login data the station presents to the test server.
#pragma once

#include <cstdint>

namespace provar {

struct StationLogin {
  const char* module_name;
  double version;
  uint32_t station_code;
  uint32_t password;
};

// The values this station logs in with.
inline constexpr StationLogin kProvarK4Login = {"ProvarK4", 0.65, 0x1702, 0x5E71C3A9};

}  // namespace provar
