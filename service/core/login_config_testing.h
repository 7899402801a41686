#pragma once
// Tests only (lmws_testing): a fresh LoginConfig. Not part of the library's exports.
#include "login_config.h"

struct LoginConfigTesting {
    // Drops the instance: the next call makes one anew from config.json.
    static void reset();
};
