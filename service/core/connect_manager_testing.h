#pragma once
// Tests only (lmws_testing): the manager's worker pool, shorter periods and
// time-outs, the current lesson and the data folder computed anew. Not part of
// the library's exports.
#include <chrono>
#include <memory>
#include <vector>

#include "connect_manager.h"

struct ConnectManagerTesting {
    static std::vector<std::shared_ptr<WorkQueue>> pool(ConnectManager& manager);
    static void setPool(ConnectManager& manager, std::vector<std::shared_ptr<WorkQueue>> pool);
    static void setSweepPeriod(ConnectManager& manager, std::chrono::milliseconds period);
    static void setPingUrlTimeout(ConnectManager& manager, std::chrono::milliseconds timeout);
    static void setCurrentLesson(ConnectManager& manager, const LessonListNode::Lesson& lesson);
    static void setConvertPollDelay(ConnectManager& manager, std::chrono::milliseconds delay);
    // For tests that point APPDATA elsewhere: the next getDataFolder computes it anew.
    static void resetDataFolder();
};
