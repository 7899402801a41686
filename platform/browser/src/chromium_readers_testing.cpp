/*
 * Drives a ChromiumEngine that was never started by calling its private readers directly.
 * AttachPage first makes the sessions that messages refer to; ReadDevTools then passes events to
 * OnEvent, and the page methods pass lines to HandlePageMessage.
 */
#include "chromium_readers_testing.h"

#include "chromium_engine_impl.h"
#include "devtools_client_testing.h"
#include "json_fields.h"

namespace browser_internal {

class ChromiumReaders : public ChromiumReadersForTesting {
public:
    void AttachPage(int browser_id, const std::string& session, const std::string& target) override {
        CefRefPtr<HostBrowser> host = new HostBrowser(browser_id, nullptr, CefWindowInfo(), false);
        engine_.AttachPage(host.get(), session, target);
        // The page session holds a raw pointer to its host, so this reference keeps the host alive
        // between calls.
        hosts_.push_back(host);
    }
    void SetPageChannel(int fd) override { engine_.page_channel_ = std::make_unique<LineChannel>(fd); }
    void ReadDevTools(int fd) override {
        DevToolsClientTesting::Read(engine_.devtools_, fd,
                                    [this](const std::string& m, const Json::Value& p, const std::string& s) {
                                        engine_.OnEvent(m, p, s);
                                    });
    }
    void ReadPageLines() override {
        // The loop reads from page_channel_, so nothing runs before SetPageChannel.
        if (engine_.page_channel_) engine_.PageReaderLoop();
    }
    void PageLine(const std::string& line) override {
        Json::Value m;
        // HandlePageMessage expects an object; unparsable lines and other JSON values are dropped.
        if (ParseJson(line, m) && m.isObject()) engine_.HandlePageMessage(m);
    }

private:
    ChromiumEngine engine_;
    // Released before the engine: each host detaches from it as it goes.
    std::vector<CefRefPtr<HostBrowser>> hosts_;
};

std::unique_ptr<ChromiumReadersForTesting> MakeChromiumReadersForTesting() {
    return std::make_unique<ChromiumReaders>();
}

}  // namespace browser_internal
