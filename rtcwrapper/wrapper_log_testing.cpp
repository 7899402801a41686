#include "wrapper_log_testing.h"

namespace lmorvex {

void SetWrapperLogPathForTesting(const std::string& path) {
    detail::WrapperLogFile& log = detail::wrapperLogFile();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.path = path;
    log.known = !path.empty();  // else found beside the executable on the next entry
}

}  // namespace lmorvex
