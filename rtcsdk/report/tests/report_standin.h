#pragma once
// Runs testing/rtc/report_server.py on 127.0.0.N at a free port (see RtcStandIn).
#include <string>

#include "rtc_standin.h"

class ReportStandIn : public RtcStandIn {
public:
    ReportStandIn(const std::string& script, const std::string& thriftPy, const std::string& address)
        : RtcStandIn(script, {"--address", address, "--port", "0", "--thrift-py", thriftPy}) {}
};
