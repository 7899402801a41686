/*
 * Lets tests read and replace private state of ConnectManager. The worker pool, the current lesson
 * and the data folder are accessed under their own mutexes, while the periods and time-outs are
 * set without one.
 */
#include "connect_manager_testing.h"

std::vector<std::shared_ptr<WorkQueue>> ConnectManagerTesting::pool(ConnectManager& manager) {
    std::lock_guard<std::mutex> lock(manager.poolMutex_);
    return manager.pool_;
}

void ConnectManagerTesting::setPool(ConnectManager& manager, std::vector<std::shared_ptr<WorkQueue>> pool) {
    std::lock_guard<std::mutex> lock(manager.poolMutex_);
    manager.pool_ = std::move(pool);
}

void ConnectManagerTesting::setSweepPeriod(ConnectManager& manager, std::chrono::milliseconds period) {
    manager.sweepPeriodMs_ = period.count();
    // Notified after the new period is stored, so that a sweep already waiting on the old,
    // possibly long period wakes up now and can use the new one.
    manager.sweepWake_.notify_all();
}

void ConnectManagerTesting::setPingUrlTimeout(ConnectManager& manager, std::chrono::milliseconds timeout) {
    manager.pingUrlTimeoutMs_ = timeout.count();
}

void ConnectManagerTesting::setCurrentLesson(ConnectManager& manager, const LessonListNode::Lesson& lesson) {
    std::lock_guard<std::mutex> lock(manager.dataMutex_);
    manager.currentLesson_ = lesson;
}

void ConnectManagerTesting::setConvertPollDelay(ConnectManager& manager, std::chrono::milliseconds delay) {
    manager.convertPollMs_ = delay.count();
}

void ConnectManagerTesting::resetDataFolder() {
    ConnectManager::DataFolder& folder = ConnectManager::dataFolder();
    std::lock_guard<std::mutex> lock(folder.mutex);
    folder.path.clear();
}
