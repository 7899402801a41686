// One side of a lesson as the service library shows it: the last catch-up
// list with the actions given after it, and the chat as the classroom keeps
// it. For tests that count what each side holds after a link was cut.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connect_manager.h"
#include "websocket_connect.h"

namespace signalling {

inline std::string describe(const WhiteBoardDataAction& a) { return a.toJsonString(); }

// What one side shows: the last catch-up list with the actions given after it;
// the chat as the classroom keeps it: the lines shown stay, own ones included,
// and a catch-up list adds only the lines not shown yet.
class BoardListener : public WebSocketConnect::WebSockectListener {
public:
    std::function<void()> onLoss;
    std::atomic<int> opened{0};
    std::atomic<int> losses{0};

    void onConnected() override { ++opened; }
    void onDisconnected(int) override {
        ++losses;
        if (onLoss) onLoss();
    }
    void onWhiteBoardData(const WhiteBoardDataAction& a) override {
        std::lock_guard<std::mutex> lock(mutex_);
        board_.push_back(describe(a));
    }
    void onWhiteBoardCatchUpData(std::vector<WhiteBoardDataAction>& actions) override {
        std::lock_guard<std::mutex> lock(mutex_);
        board_.clear();
        for (const auto& a : actions) board_.push_back(describe(a));
    }
    void onChatMessage(const MessageNode& m) override {
        std::lock_guard<std::mutex> lock(mutex_);
        chat_.push_back(m.getMsg());
    }
    void onChatMessageList(const ChatMsgList& list) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<std::string, int> unmatched = tally(chat_);
        for (unsigned i = 0; i < list.getMsgCount(); ++i) {
            const std::string line = list[i].getMsg();
            if (unmatched[line] > 0)
                --unmatched[line];
            else
                chat_.push_back(line);
        }
    }
    // The classroom shows an own line when it is typed.
    void sent(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        chat_.push_back(line);
    }
    // How often each item shows.
    std::map<std::string, int> board() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tally(board_);
    }
    std::map<std::string, int> chat() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tally(chat_);
    }

private:
    static std::map<std::string, int> tally(const std::vector<std::string>& items) {
        std::map<std::string, int> out;
        for (const auto& item : items) ++out[item];
        return out;
    }
    std::mutex mutex_;
    std::vector<std::string> board_;
    std::vector<std::string> chat_;
};

}  // namespace signalling
