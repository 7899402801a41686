#pragma once
// Tests only (lmws_testing): shorter transfer limits, so that a hung server
// costs a second, not thirty. Each applies to transfers set up afterwards.
#include <chrono>
#include <cstddef>

#include "lm_http_request_manager.h"

struct HttpLimitsTesting {
    static void setTransferLimits(std::chrono::milliseconds connectTimeout,
                                  std::chrono::milliseconds stallPeriod);
    static void setMaxReplyBytes(size_t bytes);
    static void setRequestDeadline(std::chrono::milliseconds deadline);
};
