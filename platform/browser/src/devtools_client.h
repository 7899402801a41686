// A DevTools protocol client over a plain ws:// connection to 127.0.0.1.
// One reader thread receives replies and events; commands may be sent from
// any thread. Waiting for a reply is allowed on every thread but the reader's.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace browser_internal {

class DevToolsClient {
public:
    using Reply = std::function<void(const Json::Value& result, bool ok)>;
    using EventHandler = std::function<void(const std::string& method, const Json::Value& params,
                                            const std::string& session)>;

    DevToolsClient() = default;
    ~DevToolsClient();

    // ws://127.0.0.1:<port>/<path>; only loopback addresses are accepted.
    bool Connect(const std::string& url, EventHandler on_event);
    void Close();

    // Fire and forget, or with a reply callback run on the reader thread.
    void Send(const std::string& method, const Json::Value& params, const std::string& session = "",
              Reply reply = nullptr);
    // Blocks for the reply; false on an error reply, a closed connection or the time-out.
    bool Call(const std::string& method, const Json::Value& params, const std::string& session = "",
              Json::Value* result = nullptr, int timeout_ms = 10000);
    bool connected() const { return connected_; }
    // Commands sent for a held session wait, in order, until it is released;
    // a release that comes first cancels the hold.
    void Hold(const std::string& session);
    void Release(const std::string& session);

private:
    // Tests read a stream without a browser (devtools_client_testing.h).
    friend struct DevToolsClientTesting;

    bool WriteFrame(int opcode, const std::string& payload);
    bool ReadMessage(std::string& out);
    bool ReadExact(void* buf, size_t n);
    void ReaderLoop();
    void FailPending();
    void SendNow(const std::string& method, const Json::Value& params, const std::string& session, Reply reply);

    struct HeldCommand {
        std::string method;
        Json::Value params;
        Reply reply;
    };

    int fd_ = -1;
    std::atomic<bool> connected_{false};
    std::mutex write_mutex_;
    std::mutex pending_mutex_;
    std::map<int, Reply> pending_;
    std::mutex hold_mutex_;
    std::map<std::string, std::deque<HeldCommand>> held_;
    std::set<std::string> released_early_;
    int next_id_ = 1;
    EventHandler on_event_;
    std::thread reader_;
    std::string rx_;
};

}  // namespace browser_internal
