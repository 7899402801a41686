// Makes sure a page's view gets a frame of its size after a resize, and a
// frame of its last state once it stops painting.
//
// The browser's screencast drops the first frame it captures at a new surface
// size and then sends the next one only when the page changes again. After a
// resize of a page that is done painting (or whose resize raced with its
// load) no frame ever comes, and the view keeps a frame of the old size. A
// screencast that is started again captures at once, at the current size, so
// the engine restarts it until a frame of the expected size arrives, backing
// off, and gives up after a while (the size may never be matched exactly).
//
// The screencast also drops a change captured while it has too many frames
// unacknowledged on their way (a loaded machine encodes slowly): a page that
// changes a few times in a row and then rests would show a state before its
// last one for good. So a page whose frames stop for kSettle has its
// screencast restarted once; the frame that restart brings asks for nothing.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace browser_internal {

class FrameWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMaxRestarts = 8;
    static constexpr std::chrono::milliseconds kSettle{1000};

    // A frame of w x h pixels is due for this page from now on.
    void Expect(const std::string& page, int w, int h, Clock::time_point now) {
        Entry& e = pages_[page];
        e = Entry{w, h, 0, now + Delay(0)};
    }
    // A frame arrived; one of the expected size ends the wait.
    void Frame(const std::string& page, int w, int h, Clock::time_point now) {
        auto it = pages_.find(page);
        if (it != pages_.end() && it->second.w == w && it->second.h == h) pages_.erase(it);
        if (settling_.erase(page) != 0) return;
        settle_[page] = now + kSettle;
    }
    void Forget(const std::string& page) {
        pages_.erase(page);
        settle_.erase(page);
        settling_.erase(page);
    }

    // The pages whose screencast should be restarted now; each is rescheduled.
    std::vector<std::string> Due(Clock::time_point now) {
        std::vector<std::string> due;
        for (auto it = settle_.begin(); it != settle_.end();) {
            if (it->second > now) {
                ++it;
                continue;
            }
            due.push_back(it->first);
            settling_.insert(it->first);
            it = settle_.erase(it);
        }
        for (auto it = pages_.begin(); it != pages_.end();) {
            Entry& e = it->second;
            if (e.next > now) {
                ++it;
                continue;
            }
            if (std::find(due.begin(), due.end(), it->first) == due.end()) due.push_back(it->first);
            if (++e.restarts >= kMaxRestarts) {
                it = pages_.erase(it);
                continue;
            }
            e.next = now + Delay(e.restarts);
            ++it;
        }
        return due;
    }
    // When Due next has something to say; max() when nothing is awaited.
    Clock::time_point Next() const {
        Clock::time_point next = Clock::time_point::max();
        for (const auto& p : pages_)
            if (p.second.next < next) next = p.second.next;
        for (const auto& p : settle_)
            if (p.second < next) next = p.second;
        return next;
    }
    bool Waiting(const std::string& page) const { return pages_.count(page) != 0; }

private:
    struct Entry {
        int w = 0, h = 0;
        int restarts = 0;
        Clock::time_point next;
    };
    // 0.4 s, then doubling up to 12.8 s. A restart drops the frame the last
    // one was still painting, so on a machine that takes seconds to paint,
    // restarts every few seconds would never let a frame through; and a
    // restart it did not need costs one extra frame.
    static Clock::duration Delay(int restarts) {
        return std::chrono::milliseconds(400) * (1 << (restarts < 5 ? restarts : 5));
    }
    std::map<std::string, Entry> pages_;
    // When a page that painted is due a settling restart.
    std::map<std::string, Clock::time_point> settle_;
    // Pages whose settling restart's frame is still to come.
    std::set<std::string> settling_;
};

}  // namespace browser_internal
