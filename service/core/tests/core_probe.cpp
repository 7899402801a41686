// Uses only what LMWebSocket exports: writes a few log lines and loads
// config.json, then prints the address it read.
#include <cstdio>

#include "login_config.h"
#include "websocket_log.h"

int main() {
    LogError("Probe", "probe error %d", 1);
    LogWarning("Probe", "probe warning");
    LogInfo("Probe", "filtered out at the initial level");
    std::printf("%s\n", LoginConfig::getHostUrl());
    return 0;
}
