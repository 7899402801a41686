// Real calls: two library instances in two processes, their records passed
// over a socket pair as the signalling server would, media over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>
#include <sstream>
#include <string>
#include <thread>

#include <cmath>
#include <mutex>

#include "audio_capture.h"
#include "private_network.h"
#include "tandema_test_support.h"
#include "turn_server.h"
#include "test_support.h"

using namespace tandematest;

namespace {

constexpr int kPeer = 3;

Media media() { return peerMedia(kPeer); }

// Polls until done holds, for what the library offers no event for.
bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool waitMedia(const std::function<bool(const Media&)>& pred) {
    return waitUntil([&] { return pred(media()); });
}

// What a side does once connected; `control` waits for the other side's word.
using Script = std::function<std::string(class Side&)>;

class Side {
public:
    // With offerInScript the offerer's script makes the offer, not the first event.
    Side(int socket, bool offers, bool offerInScript = false)
        : socket_(socket), offers_(offers), offerInScript_(offerInScript) {}

    bool closedByScript = false;  // the script closed the connection itself

    std::string run(const Script& script, int mode = 2, const std::vector<TandemaIceServer>& servers = {},
                    bool relayOnly = false) {
        relayOnly_ = relayOnly;
        log_.hook = [this](int event, const TandemaPeerSignal& record) {
            if (event == TANDEMA_EVENT_READY_FOR_OFFER && offers_ && !offerInScript_ && record.peer_id == kPeer) {
                offerResult_ = CreateOffer(kPeer);
            } else if (event == TANDEMA_EVENT_LOCAL_DESCRIPTION) {
                send(record);
            } else if (event == TANDEMA_EVENT_LOCAL_CANDIDATE) {
                if (!relayOnly_ || std::strstr(record.sdp, " typ relay")) send(record);
            }
        };
        if (InitModule(EventLog::callback, 0, 0) != 0 || InitWebrtcModule(0, 0) != 0) return "module start";
        if (textAt(cJSON_GetObjectItemCaseSensitive(debugState().get(), "module"), "backend") != "real")
            return "not the real backend";
        if (!servers.empty() && InitTurnSerUrl(servers.data(), static_cast<int>(servers.size())) != 0)
            return "servers";
        reader_ = std::thread([this] { readLoop(); });
        std::string error;
        if (offers_) {
            if (!control("x-ready")) error = "no ready";
        }
        if (error.empty() && InitPeerConnection(kPeer, nullptr, nullptr, mode) != 0) error = "init";
        if (error.empty() && !offers_) say("x-ready");
        if (error.empty()) error = script(*this);
        if (offerResult_ != 0) error += " offer refused";
        say("x-end");
        control("x-end");
        shutdown(socket_, SHUT_RDWR);
        reader_.join();
        const bool closed = UnInitPeerConnection(kPeer) == 0 || closedByScript || !error.empty();
        if (!closed) error = "close";
        return error.empty() ? "" : std::string(offers_ ? "offerer: " : "answerer: ") + error;
    }

    bool offers() const { return offers_; }
    EventLog& log() { return log_; }

    bool waitConnected() {
        return log_.waitFor([](const std::vector<Event>& events) {
            for (const Event& e : events) {
                if (e.event == TANDEMA_EVENT_VIDEO_CHANGED && e.record.peer_id == kPeer) return true;
            }
            return false;
        });
    }

    void say(const char* word) { send(signal(kPeer, word, "")); }

    bool control(const std::string& word) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] {
            for (const std::string& c : controls_) {
                if (c == word) return true;
            }
            return false;
        });
    }

private:
    void send(const TandemaPeerSignal& record) { ::send(socket_, &record, sizeof record, MSG_NOSIGNAL); }

    void readLoop() {
        TandemaPeerSignal record;
        while (recv(socket_, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record)) {
            record.reserved = -1;
            if (std::strncmp(record.type, "x-", 2) == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                controls_.push_back(record.type);
                changed_.notify_all();
            } else if (std::strcmp(record.type, "candidate") == 0) {
                if (AddIceCandidate(&record) != 0) std::fprintf(stderr, "candidate refused: %s\n", record.sdp);
            } else if (SetRemoteSdp(&record) != 0) {
                std::fprintf(stderr, "description refused\n");
            }
        }
    }

    int socket_;
    bool offers_;
    bool offerInScript_;
    bool relayOnly_ = false;
    int offerResult_ = 0;
    EventLog log_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> controls_;
};

// The far side runs in a fresh process of this program, never in a plain
// fork: a child forked after GStreamer started here (an earlier test, an
// earlier lesson) inherits its state without the threads behind it, the
// system clock's among them, and its media never flows.
struct FarSetup {
    char script[32];
    int relayOnly;
    int serverCount;
    TandemaIceServer servers[4];
    char synthetic[16];    // TANDEMA_SYNTHETIC_MEDIA; empty: unset
    char playout[128];     // PULSE_SINK; empty: unset
    char microphone[128];  // chosen before the module starts; empty: none
};

Script farScript(const std::string& name);
// The far side's connection mode: 1 (receive only) for a far side that only watches.
int farMode(const std::string& script) {
    return script == "watchingAnswerer" ? 1 : 2;
}

// Starts the far side on `socket` (the child's end; `own` is closed there).
pid_t spawnFarSide(int socket, int own, const std::string& script, const std::vector<TandemaIceServer>& servers = {},
                   bool relayOnly = false, const std::string& playout = "", const std::string& microphone = "") {
    FarSetup setup{};
    std::snprintf(setup.script, sizeof setup.script, "%s", script.c_str());
    setup.relayOnly = relayOnly;
    if (servers.size() > std::size(setup.servers)) return -1;
    setup.serverCount = static_cast<int>(servers.size());
    std::copy(servers.begin(), servers.end(), setup.servers);
    const char* synthetic = std::getenv("TANDEMA_SYNTHETIC_MEDIA");
    std::snprintf(setup.synthetic, sizeof setup.synthetic, "%s", synthetic ? synthetic : "");
    std::snprintf(setup.playout, sizeof setup.playout, "%s", playout.c_str());
    std::snprintf(setup.microphone, sizeof setup.microphone, "%s", microphone.c_str());
    // Everything exec needs is made before the fork: the child only closes and execs.
    std::vector<std::string> env{"TANDEMA_TEST_FAR_SIDE=" + std::to_string(socket)};
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "TANDEMA_TEST_FAR_SIDE=", 22) != 0) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(own);
        execve(exe, argv, envp.data());
        _exit(127);
    }
    if (child > 0 && ::send(own, &setup, sizeof setup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setup)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// In the far side's process this runs before main and never returns.
[[maybe_unused]] const int farSide = [] {
    const char* fd = std::getenv("TANDEMA_TEST_FAR_SIDE");
    if (!fd) return 0;
    const int socket = std::atoi(fd);
    unsetenv("TANDEMA_TEST_FAR_SIDE");
    FarSetup setup{};
    if (recv(socket, &setup, sizeof setup, 0) != static_cast<ssize_t>(sizeof setup)) std::exit(2);
    if (setup.synthetic[0]) setenv("TANDEMA_SYNTHETIC_MEDIA", setup.synthetic, 1);
    else unsetenv("TANDEMA_SYNTHETIC_MEDIA");
    if (setup.playout[0]) setenv("PULSE_SINK", setup.playout, 1);
    if (setup.microphone[0]) {
        TandemaDevice mic{};
        std::snprintf(mic.id, sizeof mic.id, "%s", setup.microphone);
        SetRecordDevice(&mic);
    }
    const std::vector<TandemaIceServer> servers(setup.servers, setup.servers + setup.serverCount);
    const std::string error =
        Side(socket, false).run(farScript(setup.script), farMode(setup.script), servers, setup.relayOnly != 0);
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(error.empty() ? 0 : 1);
}();

// Runs the answerer (a script farScript knows) in a fresh process and the offerer here.
void call(const Script& offerer, const std::string& answerer, const std::vector<TandemaIceServer>& servers = {},
          bool relayOnly = false, bool offerInScript = false) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
    const pid_t child = spawnFarSide(sockets[1], sockets[0], answerer, servers, relayOnly);
    close(sockets[1]);
    ASSERT_GT(child, 0);
    EXPECT_EQ(Side(sockets[0], true, offerInScript).run(offerer, 2, servers, relayOnly), "");
    close(sockets[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "answerer failed, status " << status;
}

// The far picture moves and the far tone sounds.
std::string seesAndHears() {
    Media first;
    if (!waitMedia([&first](const Media& m) {
            if (m.videoFrames >= 1 && first.videoFrames == 0) first = m;
            return m.videoFrames >= first.videoFrames + 10 && m.checksum != first.checksum && m.lumaMax > 150 &&
                   m.audioPeak > 3000;
        })) {
        return std::string("no far picture and sound: ") + tandema_debug_state();
    }
    return "";
}

std::string bothWays(Side& side) {
    if (!side.waitConnected()) return "no event 19";
    std::string error = seesAndHears();
    if (!error.empty()) return error;
    Json state = debugState();
    const cJSON* peer = findPeer(state.get(), kPeer);
    const std::string local = textAt(peer, "local_sdp");
    // One bundle, Opus and VP8 only.
    for (const char* needed : {"a=group:BUNDLE", "OPUS/48000", "VP8/90000"}) {
        if (local.find(needed) == std::string::npos) return std::string("description lacks ") + needed;
    }
    for (const char* unused : {"H264", "VP9", "PCMU", "G722"}) {
        if (local.find(unused) != std::string::npos) return std::string("description offers ") + unused;
    }
    return "";
}

std::string mutedAnswerer(Side& side);
std::string relayedSide(Side& side);
std::string failedSide(Side& side);
std::string pictureAnswerer(Side& side);
std::string exitingAnswerer(Side& side);
std::string closingAnswerer(Side& side);
std::string watchingAnswerer(Side& side);

TEST(PeerCall, TwoProcessesSeeAndHearEachOther) {
    call(bothWays, "bothWays");
}

// The threads that carry the far voice run raised, the far voice's jitter
// buffer (its caps do not say it carries sound) and the playout's sound
// server connection among them; the picture's stays ordinary. Where this process may raise no thread, nothing is asked.
bool raised(pid_t tid) {
    return (sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK) == SCHED_RR || getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) < 0;
}

bool mayRaise() {
    bool may = false;
    std::thread([&may] {
        sched_param param{};
        param.sched_priority = 1;
        may = sched_setscheduler(0, SCHED_RR, &param) == 0 || setpriority(PRIO_PROCESS, 0, -1) == 0;
    }).join();
    return may;
}

std::string soundThreadsRaised(Side& side) {
    std::string error = bothWays(side);
    if (!error.empty() || !mayRaise()) return error;
    int jitterBuffers = 0, raisedJitterBuffers = 0, raisedPlayouts = 0, serverLinks = 0, raisedServerLinks = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (name.rfind("rtpjitterbuffer", 0) == 0) {
            ++jitterBuffers;
            raisedJitterBuffers += raised(tid);
        }
        if (name == "pq:src") raisedPlayouts += raised(tid);
        if (name == "threaded-ml") {  // a sound server connection: the microphone's, the playout's
            ++serverLinks;
            raisedServerLinks += raised(tid);
        }
    }
    // One jitter buffer for the voice and one for the picture.
    if (jitterBuffers < 2 || raisedJitterBuffers != 1 || raisedPlayouts != 1 || serverLinks == 0 ||
        raisedServerLinks != serverLinks) {
        return "raised: " + std::to_string(raisedJitterBuffers) + " of " + std::to_string(jitterBuffers) +
               " jitter buffers, " + std::to_string(raisedPlayouts) + " playouts, " +
               std::to_string(raisedServerLinks) + " of " + std::to_string(serverLinks) + " sound server links";
    }
    return "";
}

TEST(PeerCall, TheFarVoicesThreadsRunRaised) {
    call(soundThreadsRaised, "bothWays");
}

// The call's packets stay on this machine: the ICE agent asks no router for
// port mappings (UPnP's multicast would leave through the namespace's link),
// gathers on the test address alone, and refuses a far candidate named by a
// host name, which only the network could resolve.
std::string staysOnThisMachine(Side& side) {
    std::string error = bothWays(side);
    if (!error.empty()) return error;
    Json state = debugState();
    const cJSON* peer = findPeer(state.get(), kPeer);
    const cJSON* upnp = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(peer, "media"), "ice_upnp");
    if (!cJSON_IsFalse(upnp)) return std::string("the ICE agent may ask a router: ") + tandema_debug_state();
    const cJSON* candidate = nullptr;
    int own = 0;
    cJSON_ArrayForEach(candidate, cJSON_GetObjectItemCaseSensitive(peer, "local_candidates")) {
        const std::string text = textAt(candidate, "candidate");
        if (text.find(std::string(" ") + testsupport::kPrivateAddress + " ") == std::string::npos)
            return "a candidate off the test address: " + text;
        ++own;
    }
    if (own == 0) return "no local candidate";
    for (const char* name : {"0b3c1f7e-55aa-4c3e-9d1f-6a2b7c8d9e0f.local", "far.example"}) {
        const TandemaPeerSignal named =
            signal(kPeer, "candidate", std::string("candidate:1 1 udp 2122260223 ") + name + " 50000 typ host", "0");
        if (AddIceCandidate(&named) != -1) return std::string("a candidate named ") + name + " was taken";
    }
    const int64_t sent = testsupport::PacketsSentOffMachine();
    if (sent != 0) return std::to_string(sent) + " packets left for off this machine";
    return "";
}

TEST(PeerCall, TheCallAsksNoRouterAndStaysOnThisMachine) {
    ASSERT_EQ(testsupport::PacketsSentOffMachine(), 0);
    call(staysOnThisMachine, "staysOnThisMachine");
    EXPECT_EQ(testsupport::PacketsSentOffMachine(), 0);
}

// webrtcbin's own threads, named after the element ("w:pc", "w:ice"): they
// end only when the connection is freed.
std::vector<std::string> connectionThreads() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const auto colon = name.rfind(':');
        if (colon != std::string::npos && (name.substr(colon) == ":pc" || name.substr(colon) == ":ice"))
            names.push_back(name);
    }
    return names;
}

// A second lesson in the same process: the module stopped after a call with
// media and started again carries media again, the stop returns and it frees
// the connection with its threads.
TEST(PeerCall, ASecondModuleStartCarriesMediaAgain) {
    for (int lesson = 1; lesson <= 2; ++lesson) {
        SCOPED_TRACE("lesson " + std::to_string(lesson));
        call(bothWays, "bothWays");
        EXPECT_FALSE(boolAt(cJSON_GetObjectItemCaseSensitive(debugState().get(), "module"), "running"));
        // GStreamer's own threads may hold the connection a moment longer.
        waitUntil([] { return connectionThreads().empty(); });
        EXPECT_EQ(connectionThreads(), std::vector<std::string>{}) << "the stop kept the connection alive";
        if (HasFailure()) return;
    }
}

// A mute silences and blacks the side at the far end; the connection stays.
TEST(PeerCall, MutesSilenceTheFarSideAndTheConnectionStays) {
    auto offerer = [](Side& side) -> std::string {
        if (!side.waitConnected()) return "no event 19";
        if (!side.control("x-flowing")) return "far side saw nothing";
        MuteLocalAudio(1);
        MuteLocalVideo(1);
        side.say("x-muted");
        if (!side.control("x-silent")) return "far side still sees or hears";
        MuteLocalAudio(0);
        MuteLocalVideo(0);
        side.say("x-unmuted");
        if (!side.control("x-again")) return "far side lost the call";
        return "";
    };
    call(offerer, "mutedAnswerer");
}

std::string mutedAnswerer(Side& side) {
    if (!side.waitConnected()) return "no event 19";
    std::string error = seesAndHears();
    if (!error.empty()) return error;
    side.say("x-flowing");
    if (!side.control("x-muted")) return "no mute";
    if (!waitMedia([](const Media& m) { return m.audioPeak < 300 && m.lumaMax < 60; }))
        return std::string("still sees or hears: ") + tandema_debug_state();
    side.say("x-silent");
    if (!side.control("x-unmuted")) return "no unmute";
    error = seesAndHears();
    if (!error.empty()) return error;
    side.say("x-again");
    return "";
}

// A far side that goes without a word, its process ended or its connection
// closed, is noticed within 10 s: event 19, the connection failed and freed.
TEST(PeerCall, AFarSideThatVanishesIsNoticedWithinTenSeconds) {
    auto noticesItGone = [](Side& side) -> std::string {
        if (!side.waitConnected()) return "no event 19";
        if (!side.control("x-gone")) return "the far side did not go";
        const auto gone = std::chrono::steady_clock::now();
        if (!side.log().waitFor([](const std::vector<Event>& events) {
                return std::count_if(events.begin(), events.end(), [](const Event& e) {
                           return e.event == TANDEMA_EVENT_VIDEO_CHANGED && e.record.peer_id == kPeer;
                       }) >= 2;
            })) {
            Json state = debugState();
            const cJSON* media = cJSON_GetObjectItemCaseSensitive(findPeer(state.get(), kPeer), "media");
            return "not noticed, the connection " + textAt(media, "connection_state");
        }
        const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
        std::fprintf(stderr, "far side's going noticed after %.1f s\n", after);
        const Media m = media();
        if (m.present || m.failure.empty()) return std::string("not failed: ") + tandema_debug_state();
        if (after > 10) return "noticed only after " + std::to_string(after) + " s";
        return "";
    };
    for (const char* answerer : {"exitingAnswerer", "closingAnswerer"}) {
        SCOPED_TRACE(answerer);
        call(noticesItGone, answerer);
    }
}

// Ends its process once the call carries media: no goodbye of any kind.
std::string exitingAnswerer(Side& side) {
    std::string error = bothWays(side);
    if (!error.empty()) return error;
    side.say("x-gone");
    side.say("x-end");
    std::fflush(nullptr);
    std::_Exit(0);
}

// Closes its connection (its pipeline stops) and stays.
std::string closingAnswerer(Side& side) {
    std::string error = bothWays(side);
    if (!error.empty()) return error;
    if (UnInitPeerConnection(kPeer) != 0) return "close";
    side.closedByScript = true;
    side.say("x-gone");
    return "";
}

// A far side that only receives sends nothing but its reports, seconds
// apart: its connection is not taken for gone.
TEST(PeerCall, AFarSideThatOnlyReceivesIsNotTakenForGone) {
    auto stays = [](Side& side) -> std::string {
        if (!side.control("x-watching")) return "the far side sees nothing";
        // Longer than the silence that ends a connection, and than the reports' interval.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
        while (std::chrono::steady_clock::now() < until) {
            if (!media().failure.empty()) return std::string("taken for gone: ") + media().failure;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const Media m = media();
        if (!m.present || !m.failure.empty()) return std::string("not open: ") + tandema_debug_state();
        return "";
    };
    call(stays, "watchingAnswerer");
}

std::string watchingAnswerer(Side& side) {
    if (!side.waitConnected()) return "no event 19";
    side.say("x-watching");
    return "";
}

// Sound captured while the connection was still being made is not sent once
// it is up: with the offer held 3 s, the far sound this side receives spans
// no more time than it took to arrive (held-back sound comes as a burst, or
// as a jump of its time stamps where a queue dropped some).
TEST(PeerCall, SoundCapturedBeforeTheConnectionIsNotSentLater) {
    auto offerLate = [](Side& side) -> std::string {
        // Both connections exist and the sources feed them meanwhile.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (CreateOffer(kPeer) != 0) return "offer";
        if (!side.waitConnected()) return "no event 19";
        if (!waitMedia([](const Media& m) { return m.audioReceivingMs >= 2000; }))
            return std::string("no far sound: ") + tandema_debug_state();
        const Media m = media();
        std::fprintf(stderr, "far sound of %.0f ms received over %.0f ms\n", m.audioReceivedMs, m.audioReceivingMs);
        if (m.audioReceivedMs > m.audioReceivingMs + 300)
            return std::to_string(std::lround(m.audioReceivedMs)) + " ms of far sound in " +
                   std::to_string(std::lround(m.audioReceivingMs)) + " ms";
        return "";
    };
    call(offerLate, "bothWays", {}, false, true);
}

// The test's coturn as one ICE server, with the credential given.
TandemaIceServer turnEntry(const testsupport::TurnServer& turn, const std::string& credential) {
    return iceServer(TANDEMA_ICE_TURN, turn.url(), turn.user(), credential);
}

// Only relay candidates cross: the sides reach each other through the relay alone.
TEST(PeerCall, MediaFlowsThroughTheTurnRelayAlone) {
    testsupport::TurnServer turn("pupil", "chalk", "tandema.test");
    ASSERT_TRUE(turn.ready()) << "coturn did not start";
    call(relayedSide, "relayedSide", {turnEntry(turn, turn.password())}, true);
}

std::string relayedSide(Side& s) {
    std::string error = bothWays(s);
    if (!error.empty()) return error;
    Json state = debugState();
    const cJSON* peer = findPeer(state.get(), kPeer);
    const cJSON* candidate = nullptr;
    cJSON_ArrayForEach(candidate, cJSON_GetObjectItemCaseSensitive(peer, "remote_candidates")) {
        if (textAt(candidate, "candidate").find(" typ relay") == std::string::npos) return "a non-relay candidate";
    }
    return "";
}

// With the relay refusing the user and no direct path, each side reports a
// failed connection (event 19, its resources freed) and stays usable.
TEST(PeerCall, RefusedTurnCredentialsFailTheConnection) {
    testsupport::TurnServer turn("pupil", "chalk", "tandema.test");
    ASSERT_TRUE(turn.ready()) << "coturn did not start";
    call(failedSide, "failedSide", {turnEntry(turn, "wrong")}, true);
}

std::string failedSide(Side& s) {
    if (!s.waitConnected()) return "no event 19";
    Media m = media();
    if (m.present || m.failure.empty()) return std::string("not failed: ") + tandema_debug_state();
    if (CreateOffer(kPeer) != -1) return "a failed connection made an offer";
    return "";
}

// Puts an environment variable back as it was.
class SavedEnv {
public:
    explicit SavedEnv(const char* name) : name_(name) {
        const char* value = std::getenv(name);
        set_ = value != nullptr;
        if (set_) value_ = value;
    }
    ~SavedEnv() {
        if (set_) setenv(name_, value_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    bool set_ = false;
    std::string value_;
};

// A source recorded on the monotonic clock, so two can be compared in time.
class Timeline {
public:
    explicit Timeline(const std::string& source)
        : capture_([this](const int16_t* s, size_t n, int64_t at) {
              std::lock_guard<std::mutex> lock(mutex_);
              if (firstUs_ < 0) firstUs_ = at;
              samples_.insert(samples_.end(), s, s + n);
          }) {
        ok_ = capture_.start(source);
    }
    bool ok() const { return ok_; }
    bool reached(int64_t us) {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstUs_ >= 0 && firstUs_ + static_cast<int64_t>(samples_.size()) * 1000 / 48 >= us;
    }
    // 10 ms RMS envelope from `fromUs` on, `blocks` long.
    std::vector<double> envelope(int64_t fromUs, size_t blocks) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> out(blocks, 0.0);
        const int64_t start = (fromUs - firstUs_) * 48 / 1000;
        for (size_t b = 0; b < blocks; ++b) {
            double sum = 0;
            for (int64_t i = 0; i < 480; ++i) {
                const int64_t at = start + static_cast<int64_t>(b) * 480 + i;
                if (at >= 0 && at < static_cast<int64_t>(samples_.size())) sum += double(samples_[at]) * samples_[at];
            }
            out[b] = std::sqrt(sum / 480);
        }
        return out;
    }

private:
    std::mutex mutex_;
    int64_t firstUs_ = -1;
    std::vector<int16_t> samples_;
    bool ok_ = false;
    media::AudioCapture capture_;  // last: its thread ends first
};

int64_t nowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

// Waits until every timeline holds what its source played up to `us`. A
// monitor of a null sink nobody asked for low latency from starts to deliver
// only when the sink next wakes, up to 2 s after the recording started: what
// is compared must begin after that.
bool recorded(std::initializer_list<Timeline*> timelines, int64_t us) {
    return waitUntil([&] {
        for (Timeline* t : timelines) {
            if (!t->reached(us)) return false;
        }
        return true;
    });
}

std::vector<double> smoothed(const std::vector<double>& e) {
    std::vector<double> out(e.size(), 0.0);
    for (size_t i = 0; i < e.size(); ++i) {
        for (size_t j = i; j < i + 5 && j < e.size(); ++j) out[i] += e[j] / 5;
    }
    return out;
}

// Sum of squares from `fromUs` to `toUs`.
double energy(Timeline& t, int64_t fromUs, int64_t toUs) {
    double sum = 0;
    for (double rms : t.envelope(fromUs, static_cast<size_t>(std::max<int64_t>(0, toUs - fromUs) / 10000)))
        sum += rms * rms * 480;
    return sum;
}

// Over loopback in the sanitizer build, beside busy loops too, the envelopes
// correlate 0.96-0.99, mouth to ear 160-210 ms.
// Silence or another sound stays near 0.
constexpr double kMinCorrelation = 0.8;
constexpr size_t kMouthToEarBlocks = 25;
constexpr size_t kMaxLagBlocks = 80;

// Each side speaks into a null sink whose monitor is its microphone and plays
// out into another; the offerer (here) sends that microphone beside the
// synthetic picture (the tone would not correlate), the answerer (a fresh
// process) its microphone and no picture, and says "x-listening" once it
// sees the offerer's picture move.
class VoiceCall {
public:
    VoiceCall() : mouthA("mouth_a"), earA("ear_a"), mouthB("mouth_b"), earB("ear_b") {}

    // Why the call cannot be made here ("" when it can).
    std::string unavailable() {
        const char* server = std::getenv("PULSE_SERVER");
        if (!server || !*server || std::system("pactl info >/dev/null 2>&1") != 0)
            return "no PulseAudio daemon; run under scripts/pulse.sh";
        return "";
    }

    // The sentence as a file after kLeadUs of silence, "" when espeak-ng or
    // ffmpeg fails. A null sink's monitor, unlike a microphone, is upset by a
    // player's start: the sink rewinds what it had rendered, some 40 ms the
    // capture had partly read reach it again, and half a second into the
    // sentence, as the sender dropped what it counted ahead of the clock,
    // the far side heard the rest that much earlier (lag 220 ms, then 180).
    // In the lead that happens before the voice.
    std::string sentence() {
        const std::string bare = dir_.file("bare.wav"), wav = dir_.file("sentence.wav");
        const std::string command =
            "espeak-ng -s 150 -w " + bare +
            " 'The quick brown fox jumps over the lazy dog, and then it rests a while.' && ffmpeg -loglevel error -y -i " +
            bare + " -af adelay=" + std::to_string(kLeadUs / 1000) + ":all=1 " + wav;
        return std::system(command.c_str()) == 0 ? wav : "";
    }

    // Plays the sentence into A's mouth: when its voice starts, and its end.
    std::pair<int64_t, int64_t> speak(const std::string& wav) {
        const int64_t start = nowUs();
        const int played = std::system(("paplay -d " + mouthA.name() + " " + wav).c_str());
        return {start + kLeadUs, played == 0 ? nowUs() : -1};
    }

    static constexpr int64_t kLeadUs = 1500000;

    void run(const Script& offerer) {
        ASSERT_TRUE(mouthA.ok() && earA.ok() && mouthB.ok() && earB.ok());
        // The ears run from before the call, as sound cards do: a null sink
        // nobody listens to renders in blocks of about 2 s, and a playout
        // that joins it waits for the next one with its sound held back; the
        // far playout then settled over seconds, moving 40 ms within the
        // sentence. Listened to, a null sink renders in small blocks.
        Timeline earAAwake(earA.monitor()), earBAwake(earB.monitor());
        ASSERT_TRUE(earAAwake.ok() && earBAwake.ok());
        // The tests after this one in the process get the synthetic media, the
        // default playout and microphone back.
        const SavedEnv synthetic("TANDEMA_SYNTHETIC_MEDIA"), playout("PULSE_SINK");
        struct DefaultMicrophone {
            ~DefaultMicrophone() {
                TandemaDevice none{};
                SetRecordDevice(&none);
            }
        } defaultMicrophone;
        unsetenv("TANDEMA_SYNTHETIC_MEDIA");  // the real microphones
        // Each process chooses its own devices before its module starts.
        int sockets[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
        const pid_t child =
            spawnFarSide(sockets[1], sockets[0], "pictureAnswerer", {}, false, earB.name(), mouthB.monitor());
        close(sockets[1]);
        ASSERT_GT(child, 0);
        setenv("PULSE_SINK", earA.name().c_str(), 1);  // this side's playout
        TandemaDevice mic{};
        std::snprintf(mic.id, sizeof mic.id, "%s", mouthA.monitor().c_str());
        SetRecordDevice(&mic);
        setenv("TANDEMA_SYNTHETIC_MEDIA", "camera", 1);
        EXPECT_EQ(Side(sockets[0], true).run(offerer), "");
        close(sockets[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "answerer failed, status " << status;
    }

    NullSink mouthA, earA, mouthB, earB;

private:
    testsupport::TempDir dir_;
};

// Holds this whole process up for `ms`, as a busy machine may hold a sender:
// a helper process stops it and lets it go on.
void holdUp(int ms) {
    const pid_t self = getpid();
    const timespec hold{ms / 1000, (ms % 1000) * 1000000L};
    const pid_t helper = fork();
    if (helper == 0) {
        kill(self, SIGSTOP);
        nanosleep(&hold, nullptr);
        kill(self, SIGCONT);
        _exit(0);
    }
    if (helper > 0) waitpid(helper, nullptr, 0);
}

// A sentence spoken into the offerer's microphone is heard in the answerer's
// playout: the envelopes of the two correlate, the far one late by no more
// than the call's mouth-to-ear budget. Also after the offerer was held up
// for 300 ms during the call: sent with fresh time stamps, the sound its
// capture had kept meanwhile made the far side play the rest of the call
// 100 ms and more later.
TEST(PeerCall, ASpokenSentenceReachesTheFarPlayout) {
    struct Case {
        const char* what;
        int heldUpMs;
    } cases[] = {{"as the call goes", 0}, {"after the offerer was held up", 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoiceCall voices;
        if (const std::string why = voices.unavailable(); !why.empty()) GTEST_SKIP() << why;
        const std::string wav = voices.sentence();
        ASSERT_FALSE(wav.empty()) << "espeak-ng or ffmpeg";
        voices.run([&](Side& side) -> std::string {
            if (!side.waitConnected()) return "no event 19";
            if (!side.control("x-listening")) return "far side not listening";
            if (c.heldUpMs > 0) holdUp(c.heldUpMs);
            Timeline spoken(voices.mouthA.monitor()), heard(voices.earB.monitor());
            if (!spoken.ok() || !heard.ok()) return "cannot record";
            if (!recorded({&spoken, &heard}, nowUs())) return "no recording";
            const auto [from, end] = voices.speak(wav);
            if (end < 0) return "paplay";
            // The far playout's tail: wait for it as recorded, not for a guess.
            const size_t blocks = static_cast<size_t>((end - from) / 10000) + 50;
            if (!recorded({&spoken, &heard}, from + static_cast<int64_t>(blocks) * 10000 + 1000000))
                return "the recording stopped";
            // Smoothed over 50 ms: a concealed packet or two must not decide it.
            const auto a = smoothed(spoken.envelope(from, blocks)), b = smoothed(heard.envelope(from, blocks));
            double best = -1;
            size_t lag = 0;
            for (size_t l = 0; l <= kMaxLagBlocks; ++l) {
                const double r = correlation(a, b, l);
                if (r > best) best = r, lag = l;
            }
            std::fprintf(stderr, "%s: envelope correlation %.3f, mouth to ear %zu ms\n", c.what, best, lag * 10);
            if (best < kMinCorrelation || lag > kMouthToEarBlocks) {
                return "correlation " + std::to_string(best) + " at " + std::to_string(lag * 10) + " ms";
            }
            return "";
        });
    }
}

// The answerer's playout reaches its microphone, as a room would carry it:
// what the offerer says comes back to the offerer's playout only as a
// cancelled echo, at least 20 dB below the voice once the canceller had 2 s.
TEST(PeerCall, TheFarSideDoesNotSendBackWhatItHears) {
    VoiceCall voices;
    if (const std::string why = voices.unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string wav = voices.sentence();
    ASSERT_FALSE(wav.empty()) << "espeak-ng or ffmpeg";
    PulseModule room("module-loopback source=" + voices.earB.monitor() + " sink=" + voices.mouthB.name() +
                     " latency_msec=20 source_dont_move=true sink_dont_move=true");
    ASSERT_TRUE(room.ok());
    constexpr int64_t kSettleUs = 2000000;
    constexpr int64_t kTailUs = 1000000;  // the round trip and then some
    voices.run([&](Side& side) -> std::string {
        if (!side.waitConnected()) return "no event 19";
        if (!side.control("x-listening")) return "far side not listening";
        Timeline spoken(voices.mouthA.monitor()), playedB(voices.earB.monitor()), atB(voices.mouthB.monitor()),
            heardBack(voices.earA.monitor());
        if (!spoken.ok() || !playedB.ok() || !atB.ok() || !heardBack.ok()) return "cannot record";
        if (!recorded({&spoken, &playedB, &atB, &heardBack}, nowUs())) return "no recording";
        const auto [start, end] = voices.speak(wav);
        if (end < 0) return "paplay";
        if (end - start < kSettleUs + 2000000) return "the sentence is too short to measure after 2 s";
        if (!recorded({&spoken, &playedB, &atB, &heardBack}, end + kTailUs)) return "the recording stopped";
        const int64_t from = start + kSettleUs;
        const double voice = energy(spoken, from, end);
        const double atMicrophone = energy(atB, from, end + kTailUs);
        const double echo = energy(heardBack, from, end + kTailUs);
        const double lossDb = 10 * std::log10(voice / std::max(echo, 1.0));
        // How late the room carries B's playout to B's microphone.
        const size_t blocks = static_cast<size_t>((end - start) / 10000);
        const auto played = smoothed(playedB.envelope(start, blocks)), carried = smoothed(atB.envelope(start, blocks));
        double best = -1;
        size_t room = 0;
        for (size_t l = 0; l <= 40; ++l) {
            if (const double c = correlation(played, carried, l); c > best) best = c, room = l;
        }
        std::fprintf(stderr, "far microphone %.1f dB %zu ms after the far playout, echo loss %.1f dB\n",
                     10 * std::log10(atMicrophone / voice), room * 10, lossDb);
        if (10 * std::log10(atMicrophone / voice) < -6) return "the answerer's microphone does not hear the voice";
        if (lossDb < 20) {
            return "echo only " + std::to_string(lossDb) + " dB below the voice, the room " + std::to_string(room * 10) +
                   " ms late";
        }
        return "";
    });
}

std::string pictureAnswerer(Side& side) {
    if (!side.waitConnected()) return "no event 19";
    Media first;
    if (!waitMedia([&first](const Media& m) {
            if (m.videoFrames >= 1 && first.videoFrames == 0) first = m;
            return m.videoFrames >= first.videoFrames + 10 && m.checksum != first.checksum && m.lumaMax > 150;
        }))
        return std::string("no moving far picture: ") + tandema_debug_state();
    side.say("x-listening");
    return "";
}

// A far offer of one Opus line and 40 short lines of a codec we do not speak
// fits the record (its credentials are said once, for the session), but our
// answer, which rejects each of those lines with the credentials repeated,
// does not: the call is refused, not cut short. With 5 such lines it is answered.
TEST(PeerCall, AnAnswerThatDoesNotFitTheRecordIsRefused) {
    auto offerOf = [](int extra) {
        std::string mids = " a", lines = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\n"
                                          "a=rtcp-mux\r\na=sendrecv\r\na=rtpmap:111 OPUS/48000/2\r\na=mid:a\r\n";
        for (int i = 0; i < extra; ++i) {
            const std::string mid = "v" + std::to_string(i);
            mids += " " + mid;
            lines += "m=video 9 UDP/TLS/RTP/SAVPF 100\r\na=setup:actpass\r\na=rtpmap:100 H265/90000\r\na=mid:" + mid +
                     "\r\n";
        }
        return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE" + mids +
               "\r\na=ice-ufrag:abcdefgh\r\na=ice-pwd:abcdefghabcdefghabcdefgh\r\n"
               "a=fingerprint:sha-256 D3:E2:06:F8:3A:B6:B7:9F:D3:59:8A:2B:19:2C:37:8B:57:C5:05:9D:D1:13:"
               "E0:DA:5F:F8:7C:88:5E:55:0F:1A\r\n" + lines;
    };
    EventLog log;
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    const struct {
        int peer, extra, result;
        const char* localType;
    } rows[] = {{kPeer, 5, 0, "answer"}, {kPeer + 1, 40, -1, ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.extra);
        const std::string offer = offerOf(row.extra);
        ASSERT_LT(offer.size(), sizeof(TandemaPeerSignal::sdp));
        ASSERT_EQ(InitPeerConnection(row.peer, nullptr, nullptr, 2), 0);
        const TandemaPeerSignal record = signal(row.peer, "offer", offer);
        EXPECT_EQ(SetRemoteSdp(&record), row.result);
        ASSERT_TRUE(log.flush());
        size_t described = 0;
        for (const Event& e : log.events())
            described += e.event == TANDEMA_EVENT_LOCAL_DESCRIPTION && e.record.peer_id == row.peer;
        EXPECT_EQ(described, row.result == 0 ? 1u : 0u);
        EXPECT_EQ(textAt(findPeer(debugState().get(), row.peer), "local_type"), row.localType);
    }
}

Script farScript(const std::string& name) {
    if (name == "bothWays") return bothWays;
    if (name == "staysOnThisMachine") return staysOnThisMachine;
    if (name == "mutedAnswerer") return mutedAnswerer;
    if (name == "relayedSide") return relayedSide;
    if (name == "failedSide") return failedSide;
    if (name == "pictureAnswerer") return pictureAnswerer;
    if (name == "exitingAnswerer") return exitingAnswerer;
    if (name == "closingAnswerer") return closingAnswerer;
    if (name == "watchingAnswerer") return watchingAnswerer;
    return [name](Side&) { return "no far script " + name; };
}

}  // namespace
