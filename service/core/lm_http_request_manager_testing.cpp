/*
 * Overwrites fields of the shared lmws::detail::transferLimits, with durations stored as plain
 * millisecond counts; a value stays in force until it is set again, so it carries over into later
 * tests of the same process.
 */
#include "lm_http_request_manager_testing.h"

void HttpLimitsTesting::setTransferLimits(std::chrono::milliseconds connectTimeout,
                                          std::chrono::milliseconds stallPeriod) {
    lmws::detail::transferLimits.connectTimeoutMs = connectTimeout.count();
    lmws::detail::transferLimits.stallPeriodMs = stallPeriod.count();
}

void HttpLimitsTesting::setMaxReplyBytes(size_t bytes) { lmws::detail::transferLimits.maxReplyBytes = bytes; }

void HttpLimitsTesting::setRequestDeadline(std::chrono::milliseconds deadline) {
    lmws::detail::transferLimits.requestDeadlineMs = deadline.count();
}
