#pragma once
// Shared by the request tests: a manager signed in as the demo teacher against
// the platform stand-in, with the demo lesson current and a private data folder.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connect_manager.h"
#include "file.h"
#include "lm_http_request_manager.h"
#include "platform_standin.h"
#include "test_support.h"
#include "websocket_log.h"
#include "connect_manager_testing.h"
#include "file_testing.h"
#include "lm_http_request_manager_testing.h"
#include "websocket_log_testing.h"

namespace requesttest {

// One value handed over from a pool thread.
template <typename T>
class Handoff {
public:
    void put(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
        ++calls_;
        wake_.notify_all();
    }
    // The value, or nullopt when nothing arrived within the limit.
    std::optional<T> take(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wake_.wait_for(lock, limit, [this] { return value_.has_value(); })) return std::nullopt;
        std::optional<T> out = std::move(value_);
        value_.reset();
        return out;
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<T> value_;
    int calls_ = 0;
};

// The limit only ends a failing test; it is generous for a loaded machine.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline LessonListNode::Lesson demoLesson() {
    LessonListNode::Lesson lesson;
    lesson.uid = "demo-lesson-1";
    lesson.id = 501;
    lesson.student.mobile = "13800000002";
    lesson.teacher.mobile = "13800000001";
    return lesson;
}

class PlatformRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("APPDATA", folder_.path().c_str(), 1);
        ConnectManagerTesting::resetDataFolder();
        FileTesting::setCurPath(folder_.path());
        WebSocketLogTesting::reopen();
        ASSERT_TRUE(standin_.start()) << standin_.error();
        manager_ = std::make_unique<ConnectManager>(standin_.baseUrl().c_str());
        manager_->setLoadInfo("13800000001", "teacher-psw");
        ConnectManagerTesting::setCurrentLesson(*manager_, demoLesson());
    }
    void TearDown() override {
        manager_.reset();
        // Tests that shorten the transfer limits leave them as they found them.
        HttpLimitsTesting::setTransferLimits(LMHttpRequestManager::kConnectTimeout,
                                                          LMHttpRequestManager::kStallPeriod);
        HttpLimitsTesting::setRequestDeadline(LMHttpRequestManager::kRequestDeadline);
    }

    // The next request to path is answered with json (and status).
    void script(const std::string& path, const Json::Value& json, int status = 200) {
        Json::Value scripted;
        scripted["path"] = path;
        scripted["json"] = json;
        scripted["status"] = status;
        ASSERT_TRUE(standin_.script(scripted));
    }
    void scriptBody(const std::string& path, const std::string& body, int status = 200) {
        Json::Value scripted;
        scripted["path"] = path;
        scripted["body"] = body;
        scripted["status"] = status;
        ASSERT_TRUE(standin_.script(scripted));
    }
    // The one request recorded for path.
    Json::Value onlyRequest(const std::string& path) {
        const Json::Value seen = standin_.requests(path);
        EXPECT_EQ(seen.size(), 1u) << path;
        return seen.size() == 1 ? seen[0] : Json::Value();
    }

    testsupport::TempDir folder_;
    platformstandin::PlatformStandin standin_;
    std::unique_ptr<ConnectManager> manager_;
};

}  // namespace requesttest
