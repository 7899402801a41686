#pragma once
// Tests and fuzz targets only (suite_browser_testing): the DevTools reader run
// on a stream of the test's own.
#include "devtools_client.h"

namespace browser_internal {

struct DevToolsClientTesting {
    // Reads the frames of fd, a socket whose upgrade is done, on the calling
    // thread until the stream ends. The client owns fd from here on.
    static void Read(DevToolsClient& client, int fd, DevToolsClient::EventHandler on_event);
};

}  // namespace browser_internal
