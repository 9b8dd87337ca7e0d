/*
 * Loads the configuration file, then checks that each required key yields a number. It stops at
 * the first key that does not and names it in the row's message.
 */
#include "src/checks/test_functions.h"
#include "src/config/config_file.h"

namespace provar {

int32_t ReadConfigFileTest(TestContext* ctx) {
  // The network tests need every one of these; they are checked in this order.
  static const char* const kRequiredKeys[] = {
      "SSID",          "PASS",        "Wireless_IP",   "Wireless_SubNet", "Wireless_Gateway",
      "Wireless_DHCP", "Ethernet_IP", "Ethernet_DHCP",
  };
  ctx->EL = kStatusPassed;
  int32_t count = 0;
  if (LoadConfigFile(&count) != 0) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Could not read ConfigFile");
    // An unreadable file is Fatal yet returns 0, where a missing key returns 1.
    return 0;
  }
  for (const char* key : kRequiredKeys) {
    double number = 0.0;
    if (GetConfigNumber(key, &number) != 0) {
      ctx->EL = kStatusFatal;
      SetMsg(ctx, "Config field ");
      AppendMsg(ctx, "%s", key);
      AppendMsg(ctx, " not found.");
      return 1;
    }
  }
  SetMsg(ctx, "Entries Found: %i, %llX", count, 0ULL);
  return 0;
}

}  // namespace provar
