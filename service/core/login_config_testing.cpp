/*
 * Deletes the shared LoginConfig, which also invalidates the strings its getters returned.
 */
#include "login_config_testing.h"

void LoginConfigTesting::reset() {
    delete LoginConfig::mspLoginConfig;
    LoginConfig::mspLoginConfig = nullptr;
}
