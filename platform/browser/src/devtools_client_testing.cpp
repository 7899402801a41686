/*
 * Runs the client's reader loop on the caller's thread, marking it connected first so that
 * WriteFrame can answer pings.
 */
#include "devtools_client_testing.h"

#include <unistd.h>

namespace browser_internal {

void DevToolsClientTesting::Read(DevToolsClient& client, int fd, DevToolsClient::EventHandler on_event) {
    if (client.fd_ >= 0) close(client.fd_);
    client.fd_ = fd;
    client.on_event_ = std::move(on_event);
    client.connected_ = true;
    client.ReaderLoop();
}

}  // namespace browser_internal
