// Tests and fuzz targets only (suite_browser_testing): the real engine's readers of what the browser and
// the page process send, run without either. Pages are attached as
// CreateBrowser attaches them, nothing is started, and the hosts' reports go
// nowhere while the layer is not initialised.
#pragma once

#include <memory>
#include <string>

namespace browser_internal {

class ChromiumReadersForTesting {
public:
    virtual ~ChromiumReadersForTesting() = default;
    // A new host browser with this id and its page (session, target).
    virtual void AttachPage(int browser_id, const std::string& session, const std::string& target) = 0;
    // The link to the page process; the engine owns fd from here on.
    virtual void SetPageChannel(int fd) = 0;
    // Reads DevTools frames from fd (the upgrade done) on the calling thread
    // until the stream ends; the engine owns fd from here on.
    virtual void ReadDevTools(int fd) = 0;
    // Reads the page channel on the calling thread until it ends.
    virtual void ReadPageLines() = 0;
    // One line as the page process sends it.
    virtual void PageLine(const std::string& line) = 0;
};

std::unique_ptr<ChromiumReadersForTesting> MakeChromiumReadersForTesting();

}  // namespace browser_internal
