// LmServiceProbe: signs in to the lesson platform named by config.json beside
// the program, lists the user's lessons, opens the signalling channel of one
// of them and prints one line per step and per received event until the time
// is up; SIGINT or SIGTERM ends the channel's run early, the same way. Like
// the classroom it answers every reported loss with a new connect. Only what
// LMWebSocket exports is used.
//
//   LmServiceProbe [--user NAME --password PSW] [--lesson UID] [--seconds N]
//
// Without --user/--password the name and password remembered in config.json
// are used; without --lesson the first listed lesson is opened.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect_manager.h"
#include "login_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared by main and by the library threads that deliver events; say() is the one place that takes
// it.
std::mutex gOutMutex;

// One line on stdout, whole even when several threads print.
void say(const std::string& line) {
    // Text, newline and flush are separate stdio calls, so without the lock another thread's text
    // could land between a line and its newline.
    std::lock_guard<std::mutex> lock(gOutMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is block-buffered, so without the flush a program reading the lines would
    // see them late.
    std::fflush(stdout);
}

// Turns a null C string into an empty one; building a std::string from a null pointer is undefined
// behaviour.
std::string text(const char* value) { return value != nullptr ? value : ""; }

// An empty user or password is filled from the remembered login later, and an empty lesson means
// the first listed one.
struct Options {
    std::string user;
    std::string password;
    std::string lesson;
    int seconds = 30;
};

// Reads the arguments as name and value pairs; a repeated name keeps its last value. False makes
// main print the usage text and exit with 2.
bool parseArgs(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A name without a value fails here: with "--user" as the only argument, argc is 2 and i
        // is 1, so 2 >= 2 holds.
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (arg == "--user") options.user = value;
        else if (arg == "--password") options.password = value;
        else if (arg == "--lesson") options.lesson = value;
        else if (arg == "--seconds") options.seconds = std::atoi(value);
        else return false;
    }
    // atoi yields 0 for text that does not start with a number, so "--seconds abc" is refused
    // here, while "10x" counts as 10.
    return options.seconds > 0;
}

// Makes a JSON string literal. Bytes from 0x80 up pass unchanged, which keeps UTF-8 intact; the
// loop variable is unsigned because as negative chars those bytes would pass the < 0x20 test and
// be escaped.
std::string quote(const std::string& value) {
    std::string out = "\"";
    for (const unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// %g keeps six significant digits and drops trailing zeros: 0.5 prints as 0.5 and 0.123456789 as
// 0.123457. The value is for reading, not for exact comparison.
std::string number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%g", value);
    return buffer;
}

// The front-end's user object, as the client hands it over on lesson entry.
std::string userText(const std::string& name, const std::string& role, const std::string& mobile,
                     const std::string& password) {
    // Strings go through quote(), so a quotation mark or backslash in a name or password cannot
    // break the JSON.
    return "{\"_userData\":{\"name\":" + quote(name) + ",\"role\":" + quote(role) +
           ",\"mobile\":" + quote(mobile) + ",\"password\":" + quote(password) + "}}";
}

// The nested teacher or student object of lessonText(); userId is written as a bare number, the
// other fields as strings.
std::string personText(const LessonListNode::Lesson::User& user) {
    return "{\"name\":" + quote(text(user.name.toString())) +
           ",\"mobile\":" + quote(text(user.mobile.toString())) +
           ",\"role\":" + quote(text(user.role.toString())) +
           ",\"userId\":" + std::to_string(user.userId) + "}";
}

// The front-end's lesson object.
std::string lessonText(const LessonListNode::Lesson& lesson) {
    // Rebuilds JSON from the parsed lesson, since setConnectInfo() takes text. Ids and times must
    // stay unquoted numbers and the rest quoted strings.
    return "{\"uid\":" + quote(text(lesson.uid.toString())) + ",\"id\":" +
           std::to_string(lesson.id) + ",\"subject\":" + quote(text(lesson.subject.toString())) +
           ",\"type\":" + quote(text(lesson.type.toString())) +
           ",\"courseId\":" + std::to_string(lesson.courseId) +
           ",\"startTime\":" + std::to_string(lesson.startTime) +
           ",\"endTime\":" + std::to_string(lesson.endTime) +
           ",\"duration\":" + std::to_string(lesson.duration) +
           ",\"teacher\":" + personText(lesson.teacher) +
           ",\"student\":" + personText(lesson.student) + "}";
}

// Formats one action on a single line, for example: NAME at 0.5,0.25 id=7 params=1,2 end. The
// params part is left out when there are none.
std::string actionText(const WhiteBoardDataAction& action) {
    std::string out = text(action.getActionName()) + " at " + number(action.getX()) + "," +
                      number(action.getY()) + " id=" + std::to_string(action.getActionId());
    for (unsigned i = 0; i < action.getParamsCount(); ++i) {
        const WhiteBoardDataAction::Param& param = action.getParamsAt(i);
        out += i == 0 ? " params=" : ",";
        // The integer test comes first, so a value that also answers as a double prints as an
        // integer. A parameter of none of the three kinds leaves just its separator: 3, such a
        // value and 4 give 3,,4.
        if (param.isInt()) out += std::to_string(param.asInt());
        else if (param.isDouble()) out += number(param.asDouble());
        else if (param.isString()) out += quote(text(param.asString()));
    }
    return out + (action.isEndAction() ? " end" : "");
}

// Prints every event of the channel as one line. Like the classroom, a loss
// (-1) is answered with a fresh connect and anything else with reConnect.
class EventPrinter : public WebSocketConnect::WebSockectListener {
public:
    // Keeps a reference without owning the manager; it is needed to answer a disconnect.
    explicit EventPrinter(ConnectManager& manager) : manager_(manager) {}
    // Ends the reconnecting only; events that still arrive are printed as before.
    void stop() { stopped_ = true; }

    void onConnected() override { event("connected", std::string()); }
    void onDisconnected(int code) override {
        // Printed before the stop check, so a loss during shutdown still shows in the output.
        event("disconnected", std::to_string(code));
        // Once main has begun to shut down, a reported loss must not open a new connection.
        if (stopped_) return;
        if (code == -1) {
            say("reconnect startConnect(false)");
            manager_.startConnect(false);
        } else {
            say("reconnect reConnect()");
            manager_.reConnect();
        }
    }
    void onChatMessage(const MessageNode& m) override {
        event("chat message", text(m.getNickName()) + " (" + text(m.getRole()) + ", " +
                                  text(m.getMobile()) + "): " + text(m.getMsg()));
    }
    void onChatMessageList(const ChatMsgList& list) override {
        event("chat message catch up", std::to_string(list.getMsgCount()) + " messages");
    }
    void onUserDisconnect(const ConnectOfUserInfoNode& u) override { event("user disconnect", user(u)); }
    void onUserConnect(const ConnectOfUserInfoNode& u) override { event("user connect", user(u)); }
    void onUserLeaveRoom(const RoomOfUserInfoNode& r) override {
        event("user leave room", text(r.getMobile()) + " " + text(r.getRole()));
    }
    void onUnknownEvent(const RoomOfUserInfoNode&) override { event("unknown", std::string()); }
    void onWhiteBoardData(const WhiteBoardDataAction& a) override { event("whiteboard data", actionText(a)); }
    // The catch-up list can be long, so just its size is printed; the actions themselves are left
    // untouched.
    void onWhiteBoardCatchUpData(std::vector<WhiteBoardDataAction>& actions) override {
        event("whiteboard catch up data", std::to_string(actions.size()) + " actions");
    }
    void onWhiteBoardCatchUpBegin() override { event("whiteboard catch up begin", std::string()); }
    void onVoiceFile(const char* file, int operation, double position) override {
        event("voice file", text(file) + " op=" + std::to_string(operation) + " at " + number(position));
    }
    void onVideoFile(const char* file, int operation, double position, const int& width,
                     const int& height) override {
        event("video file", text(file) + " op=" + std::to_string(operation) + " at " +
                                number(position) + " " + std::to_string(width) + "x" +
                                std::to_string(height));
    }
    void onLessonStart(int64_t start) override { event("lesson start", std::to_string(start)); }
    void onLessonStartTimeout(int code) override { event("lesson start timeout", std::to_string(code)); }
    void onLessonEnd() override { event("lesson end", std::string()); }
    void onImageReceiver(const ImageReceiverNode& n) override {
        event("image receiver", text(n.fileName.toString()) + " " + text(n.slideHash.toString()));
    }
    void onUpdateDevice(const UpdateDeviceNode& n) override { event("update device", text(n.mobile.toString())); }
    void onAudioChannel(const AudioChannelNode& n) override {
        event("audio channel", std::to_string(n.getType()));
    }
    void onWebRTCMessage(const WebRTCMessageNode& n) override {
        event("webrtc message", text(n.type.toString()) + " from " + text(n.from.toString()));
    }
    void onWebRTCJoin(const WebRTCJoin& n) override {
        event("webrtc join", std::to_string(n.getUsersCount()) + " users");
    }
    void onWebRTCUserJoinRoom(const WebRTCUserJoinRoom& n) override {
        event("webrtc user join room", text(n.getMobile()) + " " + text(n.getRole()));
    }
    void onWebRTCUserLeaveRoom(const WebRTCUserJoinRoom& n) override {
        event("webrtc user leave room", text(n.getMobile()));
    }
    void onTurnServers(const TurnServers& n) override {
        event("turn servers", std::to_string(n.getTunerServerCount()));
    }
    void onStunServers(const STurnServers& n) override {
        event("stun servers", std::to_string(n.getServerCount()));
    }
    void onGoDebugLesson(const char* uid) override { event("go debug lesson", text(uid)); }
    void onCheckRecord() override { event("record check", std::string()); }
    void onStartRecord(int64_t start) override { event("record start", std::to_string(start)); }
    void onUserKicked(const RemoteLogin& n) override {
        event("user kicked", text(n.getMobile()) + " " + text(n.getRole()));
    }
    void onConnectType(const char* type) override { event("connect type", text(type)); }

private:
    // Gives the events their common form, "event NAME: DETAILS", or "event NAME" alone when there
    // are no details. The end-to-end test matches these prefixes, so changing them breaks it.
    static void event(const char* name, const std::string& details) {
        say(std::string("event ") + name + (details.empty() ? "" : ": " + details));
    }
    static std::string user(const ConnectOfUserInfoNode& u) {
        return text(u.getName()) + " (" + text(u.getRole()) + ", " + text(u.getMobile()) + ")";
    }

    ConnectManager& manager_;
    // Atomic because main sets it while a library thread may be reading it in onDisconnected().
    std::atomic<bool> stopped_{false};
};

// Waits until the deadline or one of signals, which the caller has blocked.
void waitForEnd(const sigset_t& signals, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew in each round, so an interrupted wait continues with the time that
        // remains instead of starting over.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        timespec wait{};
        // timespec wants whole seconds and a remainder below one second: 2500000000 ns becomes 2 s
        // and 500000000 ns.
        wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        // A result of zero or more is the number of the signal taken, which ends the wait early.
        if (sigtimedwait(&signals, nullptr, &wait) >= 0) return;
        // EAGAIN means the time ran out and EINTR that another signal's handler ran; both go back
        // to the check at the top. Another error would repeat at once, so it ends the wait instead
        // of spinning.
        if (errno != EINTR && errno != EAGAIN) return;
    }
}

// Waits for an asynchronous request's result until the deadline.
template <typename T>
bool waitFor(std::future<T>& result, Clock::time_point deadline) {
    // Takes a point in time, not a duration, so successive requests draw on one budget. With the
    // deadline already past it returns at once, and is still true if the result is there.
    return result.wait_until(deadline) == std::future_status::ready;
}

}  // namespace

// Runs the steps strictly in order, since each needs the previous result: sign-in, lesson list,
// lesson entry, channel. Exits with 0 after a normal run, 1 when a step fails or times out, 2 for
// bad arguments and 3 when there is no lesson to open.
int main(int argc, char** argv) {
    // Blocked before any thread starts, so that every thread inherits the
    // mask and only the final wait takes these signals.
    sigset_t stopSignals;
    // The set must be initialised before signals are added; its contents are undefined until then.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A signal that arrives during sign-in or listing stays pending and does not cut those steps
    // short; waitForEnd() then takes it at once if time is left.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Options options;
    if (!parseArgs(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: LmServiceProbe [--user NAME --password PSW] [--lesson UID] "
                     "[--seconds N]\n");
        return 2;
    }
    // One deadline covers the whole run, not the channel alone: with 30 seconds, of which sign-in
    // and listing take 5, the channel gets 25.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.seconds);

    // Reading the address loads config.json, which also holds the remembered user.
    const std::string host = text(LoginConfig::getHostUrl());
    // The two values are filled separately, so a name given without a password is combined with
    // the remembered password.
    if (options.user.empty()) options.user = text(LoginConfig::getUserName());
    if (options.password.empty()) options.password = text(LoginConfig::getUserPsw());
    say("platform " + host);

    ConnectManager manager(host.c_str());
    // The credentials must be in place before loadBaseInfo() sends the sign-in.
    manager.setLoadInfo(options.user.c_str(), options.password.c_str());

    // Holds copies of the few values main needs, so nothing refers to the callback's argument
    // after it returns.
    struct User {
        int code;
        std::string name;
        std::string role;
    };
    // Turns the callback into something main can wait for with a deadline. A promise takes one
    // value and a second set_value() throws, so the list request below gets its own.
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
    // A plain int is enough: it is written before set_value() and read after get(), and the
    // promise orders the two across threads.
    int listCode = -1;
    manager.loadLessonList([&listPromise, &listCode](const LessonListNode& list) {
        // Must stay ahead of set_value(), which releases main to read listCode.
        listCode = list.getCode();
        listPromise.set_value(list.getLessons());
    });
    if (!waitFor(listResult, deadline)) {
        say("lessons timed out");
        return 1;
    }
    // get() moves the list out and can be called once. The vector has to outlive chosen, which
    // points into it.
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
    if (lessons.empty()) {
        say("no lesson to open");
        return 3;
    }

    // front() needs a non-empty list, which the check above ensures.
    const LessonListNode::Lesson* chosen = &lessons.front();
    if (!options.lesson.empty()) {
        // Reset so that an unknown uid is reported instead of quietly opening the first lesson.
        // The comparison is exact, and the loop runs to the end, so among equal uids the last one
        // wins.
        chosen = nullptr;
        for (const LessonListNode::Lesson& lesson : lessons)
            if (options.lesson == text(lesson.uid.toString())) chosen = &lesson;
        if (chosen == nullptr) {
            say("no lesson " + options.lesson);
            return 3;
        }
    }
    // Name and role come from the sign-in reply, while the login name serves as the mobile. A
    // non-zero result means the entry was refused, and no connection is tried.
    const int set = manager.setConnectInfo(
        userText(user.name, user.role, options.user, options.password).c_str(),
        lessonText(*chosen).c_str());
    if (set != 0) {
        say("lesson entry refused code=" + std::to_string(set));
        return 1;
    }

    // The printer outlives the manager: library threads may still be in a
    // call while the manager shuts down.
    static EventPrinter* printer = new EventPrinter(manager);
    say("signalling lesson=" + text(chosen->uid.toString()));
    // Set before startConnect(), so that the first connect event already has a receiver.
    manager.setWebSockectListener(printer);
    manager.startConnect(false);
    // If sign-in and listing used up the time, this returns at once and the channel is closed
    // straight away.
    waitForEnd(stopSignals, deadline);

    // Comes before the channel is closed: a disconnect reported while closing would otherwise be
    // answered with a new connect.
    printer->stop();
    manager.setWebSockectListener(nullptr);
    manager.stopConnect();
    // Printed on the regular way out only, so a reader of the output can tell a completed run from
    // a failed one.
    say("done");
    return 0;
}
