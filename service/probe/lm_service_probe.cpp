// LmServiceProbe: signs in to the lesson platform named by config.json beside
// the program, lists the user's lessons and prints one line per step, then
// leaves. Only what LMWebSocket exports is used.
//
//   LmServiceProbe [--user NAME --password PSW] [--lesson UID] [--seconds N]
//
// Without --user/--password the name and password remembered in config.json
// are used.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connect_manager.h"
#include "login_config.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex gOutMutex;

// One line on stdout, whole even when several threads print.
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(gOutMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string text(const char* value) { return value != nullptr ? value : ""; }

struct Options {
    std::string user;
    std::string password;
    std::string lesson;
    int seconds = 30;
};

bool parseArgs(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (arg == "--user") options.user = value;
        else if (arg == "--password") options.password = value;
        else if (arg == "--lesson") options.lesson = value;
        else if (arg == "--seconds") options.seconds = std::atoi(value);
        else return false;
    }
    return options.seconds > 0;
}

// Waits for an asynchronous request's result until the deadline.
template <typename T>
bool waitFor(std::future<T>& result, Clock::time_point deadline) {
    return result.wait_until(deadline) == std::future_status::ready;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArgs(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: LmServiceProbe [--user NAME --password PSW] [--lesson UID] "
                     "[--seconds N]\n");
        return 2;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.seconds);

    // Reading the address loads config.json, which also holds the remembered user.
    const std::string host = text(LoginConfig::getHostUrl());
    if (options.user.empty()) options.user = text(LoginConfig::getUserName());
    if (options.password.empty()) options.password = text(LoginConfig::getUserPsw());
    say("platform " + host);

    ConnectManager manager(host.c_str());
    manager.setLoadInfo(options.user.c_str(), options.password.c_str());

    struct User {
        int code;
        std::string name;
        std::string role;
    };
    std::promise<User> userPromise;
    std::future<User> userResult = userPromise.get_future();
    manager.loadBaseInfo([&userPromise](const LoadBaseInfo& info) {
        userPromise.set_value({info.getCode(), text(info.getData().name.toString()),
                               text(info.getData().role.toString())});
    });
    if (!waitFor(userResult, deadline)) {
        say("login timed out");
        return 1;
    }
    const User user = userResult.get();
    if (user.code != 0) {
        say("login failed code=" + std::to_string(user.code) + " user=" + options.user);
        return 1;
    }
    say("login ok user=" + options.user + " name=" + user.name + " role=" + user.role);

    std::promise<std::vector<LessonListNode::Lesson>> listPromise;
    std::future<std::vector<LessonListNode::Lesson>> listResult = listPromise.get_future();
    int listCode = -1;
    manager.loadLessonList([&listPromise, &listCode](const LessonListNode& list) {
        listCode = list.getCode();
        listPromise.set_value(list.getLessons());
    });
    if (!waitFor(listResult, deadline)) {
        say("lessons timed out");
        return 1;
    }
    const std::vector<LessonListNode::Lesson> lessons = listResult.get();
    if (listCode != 0) {
        say("lessons failed code=" + std::to_string(listCode));
        return 1;
    }
    say("lessons " + std::to_string(lessons.size()));
    for (const LessonListNode::Lesson& lesson : lessons) {
        say("lesson uid=" + text(lesson.uid.toString()) + " id=" + std::to_string(lesson.id) +
            " subject=" + text(lesson.subject.toString()) +
            " teacher=" + text(lesson.teacher.name.toString()) +
            " student=" + text(lesson.student.name.toString()));
    }
    say("done");
    return 0;
}
