#pragma once
// Tests only (lmorvexsdk_testing): the wrapper's log in a file of the test's own.
#include <string>

#include "wrapper_log.h"

namespace lmorvex {

// An empty path goes back to the file beside the executable.
void SetWrapperLogPathForTesting(const std::string& path);

}  // namespace lmorvex
