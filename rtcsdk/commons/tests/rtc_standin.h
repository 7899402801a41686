#pragma once
// Runs a stand-in server of testing/rtc (python3 SCRIPT ARGS...) on the
// 127.0.0.N its arguments name: waits for its ready line, reads its JSON
// lines while the test's loop keeps running, takes control lines, and stops
// it (stdin closed, then waited for).
#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_engine.h"

class RtcStandIn {
public:
    RtcStandIn(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"python3", "-u", script};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (auto& arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv("/usr/bin/python3", pointers.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        control_ = in[1];
        output_ = out[0];
        Json::Value ready;
        if (next(ready, nullptr) && ready["event"].asString() == "ready") port_ = ready["port"].asInt();
        ready_ = ready;
    }
    ~RtcStandIn() {
        if (control_ >= 0) ::close(control_);
        if (pid_ > 0) {
            // Ending its input ends it; a stand-in that hangs is killed after 30 s.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                ::poll(nullptr, 0, 5);
            }
        }
        if (output_ >= 0) ::close(output_);
    }
    RtcStandIn(const RtcStandIn&) = delete;
    RtcStandIn& operator=(const RtcStandIn&) = delete;

    int port() const { return port_; }
    const Json::Value& ready() const { return ready_; }

    // Sends a control line and waits until the stand-in has carried it out.
    bool control(const std::string& line, orvex::commons::event_engine* engine) {
        const std::string text = line + "\n";
        if (::write(control_, text.data(), text.size()) != ssize_t(text.size())) return false;
        Json::Value record;
        return waitFor([&](const Json::Value& r) { return r["event"] == "control" && r["line"] == line; }, record,
                       engine);
    }

    // Reads records (running the loop between reads) until one matches; 30 s.
    bool waitFor(const std::function<bool(const Json::Value&)>& match, Json::Value& found,
                 orvex::commons::event_engine* engine) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            Json::Value record;
            if (next(record, engine, deadline)) {
                if (match(record)) {
                    found = record;
                    return true;
                }
            }
        }
        return false;
    }
    // The next datagram record.
    bool nextDatagram(Json::Value& found, orvex::commons::event_engine* engine) {
        return waitFor([](const Json::Value& r) { return r["event"] == "datagram"; }, found, engine);
    }

    // The next request record.
    bool nextRequest(Json::Value& found, orvex::commons::event_engine* engine) {
        return waitFor([](const Json::Value& r) { return r["event"] == "request"; }, found, engine);
    }

    // Takes in what the stand-in wrote so far, without waiting: one whose
    // records nobody reads blocks (and stops serving) once the pipe is full.
    void drain() {
        char chunk[4096];
        pollfd p{output_, POLLIN, 0};
        while (output_ >= 0 && ::poll(&p, 1, 0) > 0) {
            const ssize_t n = ::read(output_, chunk, sizeof(chunk));
            if (n <= 0) break;
            buffer_.append(chunk, size_t(n));
        }
    }

    // drain(), then every complete line so far parsed into `records`.
    void collect() {
        drain();
        Json::Value record;
        while (buffer_.find('\n') != std::string::npos) next(record, nullptr);
    }

    std::vector<Json::Value> records;

private:
    bool next(Json::Value& record, orvex::commons::event_engine* engine,
              std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                               std::chrono::seconds(30)) {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                Json::CharReaderBuilder builder;
                std::string errors;
                std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
                if (!reader->parse(line.data(), line.data() + line.size(), &record, &errors)) continue;
                records.push_back(record);
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline || output_ < 0) return false;
            if (engine) event_base_loop(engine->base(), EVLOOP_NONBLOCK);
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, engine ? 1 : 100) > 0) {
                char chunk[4096];
                const ssize_t n = ::read(output_, chunk, sizeof(chunk));
                if (n <= 0) return false;
                buffer_.append(chunk, size_t(n));
            }
        }
    }

    pid_t pid_ = -1;
    int control_ = -1;
    int output_ = -1;
    int port_ = 0;
    std::string buffer_;
    Json::Value ready_;
};
