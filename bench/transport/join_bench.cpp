// Joins and leaves of one engine through the public API against the lookup
// and relay stand-ins (testing/rtc) on loopback: the time from joinChannel to
// onJoinChannelSuccess, beside a raw client in this program doing the same two
// exchanges (create channel, version 4, then the media-server login) on a
// plain UDP socket. Prints min, median, p95 and max of each, and the ratio of
// the medians.
//
// Usage: rtcsdk_transport_join_bench [joins] [raw-first]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_context.h"
#include "engine_test_support.h"
#include "media_engine.h"
#include "policy_service.h"
#include "recording_service.h"
#include "rtc_engine_impl.h"
#include "test_support.h"
#include "ulno_packets.h"
#include "zeb_packets.h"

using namespace orvex::rtc;
namespace commons = orvex::commons;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kLookupAddress[] = "127.0.0.71";
constexpr char kRelayAddress[] = "127.0.0.72";
constexpr char kChannel[] = "bench-room";
constexpr char kAppId[] = "app";

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A stand-in script: its ready line gives the port; its other lines are read
// and dropped on a thread of their own so that it never blocks on a full pipe.
class StandIn {
public:
    // Blocks until the child has written its first line or closed its output. Nothing is thrown on
    // failure: if a pipe, the fork or the exec fails, port() stays 0, and that is what main tests.
    StandIn(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"python3", "-u", script};
        argv.insert(argv.end(), args.begin(), args.end());
        // The pointers are taken only once argv is complete, because a later insert could move the
        // strings. execv needs the closing null.
        std::vector<char*> pointers;
        for (auto& a : argv) pointers.push_back(a.data());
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
        std::string line;
        char c;
        while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
        // The 8 below is the length of the searched text, so atoi starts on the first digit: for
        // "port": 40123 it yields 40123 and stops at the next non-digit.
        const size_t at = line.find("\"port\": ");
        if (line.find("\"ready\"") != std::string::npos && at != std::string::npos) {
            port_ = std::atoi(line.c_str() + at + 8);
        }
        // Started only after the ready line has been read, so that two readers never compete for
        // output_. It ends when the read reports end of file or an error.
        drain_ = std::thread([this] {
            char buffer[65536];
            while (::read(output_, buffer, sizeof(buffer)) > 0) {
            }
        });
    }
    // Closing the control pipe gives the child end of file on its standard input. It then has 30 s
    // to exit, checked every 5 ms, before it is killed and reaped. The drain thread is joined
    // after that, as its read ends once the child's output is closed, and output_ is closed last
    // because the thread still uses it.
    ~StandIn() {
        if (control_ >= 0) ::close(control_);
        if (pid_ > 0) {
            int status = 0;
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                ::poll(nullptr, 0, 5);
            }
        }
        if (drain_.joinable()) drain_.join();
        if (output_ >= 0) ::close(output_);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    int output_ = -1;
    int port_ = 0;
    std::thread drain_;
};

// Join and leave events with the time they reached the application.
class Events : public IRtcEngineEventHandlerEx {
public:
    void onJoinChannelSuccess(const char*, unsigned int, int) override { note(joins_); }
    void onLeaveChannel(const RtcStats&) override { note(leaves_); }
    // Only reports; a join that fails this way shows up in runEngine as a waitJoin timeout.
    void onError(int err, const char*) override { std::fprintf(stderr, "engine error %d\n", err); }

    // Waits up to 10 s for the n-th join (or leave); its arrival time.
    bool waitJoin(size_t n, Clock::time_point& at) { return wait(joins_, n, at); }
    bool waitLeave(size_t n) {
        Clock::time_point at;
        return wait(leaves_, n, at);
    }

private:
    // The time is taken in the callback, so the waking of the benchmark thread is not part of a
    // sample. Taking it under the lock keeps each list in time order.
    void note(std::vector<Clock::time_point>& list) {
        std::lock_guard<std::mutex> lock(mutex_);
        list.push_back(Clock::now());
        changed_.notify_all();
    }
    // Waits on a running total rather than a flag, so an event that arrived before the call is
    // still found. n counts from 1 over the whole run: n = 3 returns list[2]. On a timeout `at` is
    // left untouched.
    bool wait(std::vector<Clock::time_point>& list, size_t n, Clock::time_point& at) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return list.size() >= n; })) return false;
        at = list[n - 1];
        return true;
    }

    // Guards both lists, which the callbacks fill while the benchmark thread waits on them.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> joins_, leaves_;
};

// Returns one time in ms per completed join. A failure ends the loop early, so the caller
// recognises it by a vector shorter than `joins`.
std::vector<double> runEngine(int lookupPort, int joins) {
    testsupport::TempDir config, data, plugins;
    Events events;
    RtcEngineContextEx record;
    record.eventHandler = &events;
    record.isExHandler = true;
    record.appId = kAppId;
    record.configDirectory = config.path();
    record.dataDirectory = data.path();
    record.pluginDirectory = plugins.path();
    RtcEngine* engine = new RtcEngine(enginetest::silentWatcher());
    std::vector<double> times;
    if (engine->initializeEx(record) != 0) {
        std::fprintf(stderr, "engine did not initialise\n");
        return times;
    }
    const std::string lookup = std::string("{\"rtc.ulno_list\":[\"") + kLookupAddress +
                               "\"],\"rtc.ulno_port\":" + std::to_string(lookupPort) + "}";
    engine->setParameters(lookup.c_str());
    // Counts from 1 because i is also the total number of joins and leaves that the waits expect.
    for (int i = 1; i <= joins; ++i) {
        const auto start = Clock::now();
        if (engine->joinChannel(nullptr, kChannel, nullptr, 0) != 0) break;
        Clock::time_point joined;
        if (!events.waitJoin(size_t(i), joined)) {
            std::fprintf(stderr, "join %d did not succeed\n", i);
            break;
        }
        times.push_back(std::chrono::duration<double, std::milli>(joined - start).count());
        // The leave is waited for but not timed, so the next join does not start while this one is
        // still being torn down.
        engine->leaveChannel();
        if (!events.waitLeave(size_t(i))) {
            std::fprintf(stderr, "leave %d did not arrive\n", i);
            break;
        }
    }
    engine->releaseAfterStop();
    return times;
}

// ---- the raw client ----

std::string packed(commons::packet& p) {
    commons::packer w;
    p.pack(w);
    return w.str();
}

// Sends `request` to `to` and waits up to 2 s for a reply of `uri`.
bool exchange(int fd, const sockaddr_in& to, const std::string& request, uint16_t uri, std::string& reply) {
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // The request goes out once and is not resent, so a lost datagram costs the whole 2 s and
    // fails the exchange.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polling in 100 ms slices brings the loop back to the deadline check; a timeout or an
        // interrupted poll simply goes round again.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // The uri is in bytes 4 and 5, low byte first: 0x19 0x00 is 25. Shorter datagrams and
        // other uris are dropped and the wait goes on.
        if (n >= 6 && uint16_t(uint8_t(buffer[4]) | uint8_t(buffer[5]) << 8) == uri) {
            reply.assign(buffer, size_t(n));
            return true;
        }
    }
    return false;
}

template <class P>
P unpacked(const std::string& bytes, bool& ok) {
    P p;
    commons::unpacker u(bytes.data(), bytes.size());
    // Decoding starts after the first two bytes. `ok` is known only after unmarshall, so callers
    // test it before they use the fields.
    u.set_position(2);
    p.unmarshall(u);
    ok = !u.failed();
    return p;
}

std::vector<double> runRaw(int lookupPort, int joins) {
    std::vector<double> times;
    sockaddr_in lookup{};
    lookup.sin_family = AF_INET;
    lookup.sin_port = htons(uint16_t(lookupPort));
    ::inet_pton(AF_INET, kLookupAddress, &lookup.sin_addr);
    for (int i = 0; i < joins; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The socket is already open here, so creating it is not timed.
        const auto start = Clock::now();
        protocol::PCreateChannelAndGetAddrs_v4 create;
        create.ts = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
        create.key = kAppId;
        create.channel = kChannel;
        std::string bytes;
        bool ok = false;
        if (!exchange(fd, lookup, packed(create), protocol::kUriCreateChannelResV4, bytes)) {
            std::fprintf(stderr, "raw create-channel %d unanswered\n", i);
            ::close(fd);
            break;
        }
        auto reply = unpacked<protocol::PCreateChannelAndGetAddrs_Res_v4>(bytes, ok);
        // The order matters: servers[0] may be read only once the list is known not to be empty,
        // and the memcpy below needs exactly four address bytes.
        if (!ok || reply.code != 0 || reply.servers.empty() || reply.servers[0].ip.size() != 4) {
            std::fprintf(stderr, "raw create-channel %d refused\n", i);
            ::close(fd);
            break;
        }
        const auto& server = reply.servers[0];
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        // The port is converted from host order, whereas the address bytes are copied as they
        // came.
        relay.sin_port = htons(server.port);
        std::memcpy(&relay.sin_addr, server.ip.data(), 4);
        protocol::PLoginZeb_v5 login;
        login.cid = reply.cid;
        login.uid = reply.uid;
        login.proto = 4;
        login.ts = create.ts;
        login.ticket = server.ticket;
        if (!exchange(fd, relay, packed(login), protocol::PLoginZebRes_v2::kUri, bytes)) {
            std::fprintf(stderr, "raw login %d unanswered\n", i);
            ::close(fd);
            break;
        }
        const auto res = unpacked<protocol::PLoginZebRes_v2>(bytes, ok);
        // The clock stops once the login reply is decoded. A refusal is only reported; its sample
        // stays in the list.
        times.push_back(msSince(start));
        if (!ok || res.res != 0) std::fprintf(stderr, "raw login %d refused (%u)\n", i, res.res);
        // Sent after the sample is taken, and no answer is awaited.
        protocol::PQuitZeb quit;
        quit.cid = reply.cid;
        quit.uid = reply.uid;
        const std::string q = packed(quit);
        ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof(relay));
        ::close(fd);
    }
    return times;
}

void print(const char* name, std::vector<double> t) {
    if (t.empty()) {
        std::printf("%-7s no samples\n", name);
        return;
    }
    std::sort(t.begin(), t.end());
    // Nearest-rank lookup without interpolation, capped at the last element: with 50 samples the
    // median is index 25 and p95 is index 47 (47.5 cut down).
    const auto at = [&](double p) { return t[std::min(t.size() - 1, size_t(p * double(t.size())))]; };
    std::printf("%-7s n %3zu  min %7.2f  median %7.2f  p95 %7.2f  max %7.2f ms\n", name, t.size(), t.front(), at(0.5),
                at(0.95), t.back());
}

// Picks the same element as at(0.5) in print, the upper middle for an even count: index 2 of 4.
// The 0 for an empty list is what main checks before dividing.
double median(std::vector<double> t) {
    if (t.empty()) return 0;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int joins = argc > 1 ? std::atoi(argv[1]) : 50;
    const bool rawFirst = argc > 2 && std::strcmp(argv[2], "raw-first") == 0;
    ::signal(SIGPIPE, SIG_IGN);
    // The factories are set before any engine exists, so its calls get idle policy and recording
    // services and no media engine.
    setPolicyServiceFactory([](CallContext& call, bool local) { return PolicyService::idle(call, local); });
    setRecordingServiceFactory([](CallContext& call) { return RecordingService::idle(call); });
    setMediaEngineFactory([](CallContext&) { return std::unique_ptr<MediaEngine>(); });
    enginetest::NetworkScope network;

    // The relay has to start first, since its port goes into the lookup's --media argument.
    // Destruction runs in reverse, so the lookup stops first.
    StandIn relay(RELAY_SERVER, {"--address", kRelayAddress, "--port", "0"});
    if (relay.port() <= 0) {
        std::fprintf(stderr, "relay stand-in did not start\n");
        return 1;
    }
    StandIn lookup(LOOKUP_SERVER, {"--address", kLookupAddress, "--port", "0", "--media",
                                   std::string(kRelayAddress) + ":" + std::to_string(relay.port())});
    if (lookup.port() <= 0) {
        std::fprintf(stderr, "lookup stand-in did not start\n");
        return 1;
    }
    std::vector<double> engine, raw;
    // The runs follow one another against the same two processes; the option only decides which
    // client meets them first.
    if (rawFirst) {
        raw = runRaw(lookup.port(), joins);
        engine = runEngine(lookup.port(), joins);
    } else {
        engine = runEngine(lookup.port(), joins);
        raw = runRaw(lookup.port(), joins);
    }
    print("engine", engine);
    print("raw", raw);
    const double m = median(raw);
    // Medians of 3.0 ms and 2.0 ms print ratio 1.50 and difference 1.00; without raw samples the
    // ratio is 0.
    std::printf("median ratio %.2f, difference %.2f ms\n", m > 0 ? median(engine) / m : 0, median(engine) - m);
    setMediaEngineFactory(nullptr);
    // Succeeds only if both clients produced a sample for every requested join.
    return engine.size() == size_t(joins) && raw.size() == size_t(joins) ? 0 : 1;
}
