#pragma once
// Payloads of messages posted to a window from service threads. The payload
// waits here, keyed by the window, and the posted message only wakes the
// window: a window destroyed with such messages still queued leaves nothing
// behind, and a post after the window closed its box is refused.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "soui/soui.h"

namespace SOUI {

template <class T>
class WindowMailbox {
public:
    void Open(HWND window) {
        std::lock_guard<std::mutex> lock(mutex_);
        boxes_[window];
    }
    void Close(HWND window) {
        std::lock_guard<std::mutex> lock(mutex_);
        boxes_.erase(window);
    }
    // Leaves the item and posts `message` (wParam 0); false when the window's
    // box is closed or the post failed, and the item is dropped.
    bool Post(HWND window, UINT message, T item) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto box = boxes_.find(window);
        if (box == boxes_.end() || !::SOUI::PostMessage(window, message, 0, 0)) return false;
        box->second.push_back(std::move(item));
        return true;
    }
    std::optional<T> Take(HWND window) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto box = boxes_.find(window);
        if (box == boxes_.end() || box->second.empty()) return std::nullopt;
        T item = std::move(box->second.front());
        box->second.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::map<HWND, std::deque<T>> boxes_;
};

}  // namespace SOUI
