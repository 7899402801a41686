// Two library instances, one per process, exchange their records over a
// socket pair as two classrooms would through the signalling server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "tandema_test_support.h"

using namespace tandematest;

namespace {

// Control records of the test itself travel as types the library never sees.
constexpr const char* kReady = "x-ready";
constexpr const char* kDone = "x-done";
constexpr int kPeer = 1;
// The second round connects again under the same peer id after UnInitPeerConnection, so state left
// over from the first would show.
constexpr int kRounds = 2;

// One end of the exchange. Three threads meet here: run() drives the rounds, the library's event
// thread runs the hook that sends local records, and the reader feeds incoming records to the
// library. mutex_ guards controls_ and remoteCandidates_, which the reader changes and run() waits
// on. The socket stays the caller's to close.
class Side {
public:
    Side(int socket, bool offers) : socket_(socket), offers_(offers) {}

    // Returns an empty text on success, else what went wrong.
    std::string run() {
        // Set before InitModule, so that even the first event finds it in place.
        log_.hook = [this](int event, const TandemaPeerSignal& record) {
            if (event == TANDEMA_EVENT_READY_FOR_OFFER && offers_ && record.peer_id == kPeer) {
                CreateOffer(kPeer);  // from inside the callback, as the classroom does
            } else if (event == TANDEMA_EVENT_LOCAL_DESCRIPTION || event == TANDEMA_EVENT_LOCAL_CANDIDATE) {
                send(record);
            }
        };
        if (InitModule(EventLog::callback, 0, 0) != 0 || InitWebrtcModule(0, 0) != 0) return "module start";
        TandemaIceServer turn = iceServer(TANDEMA_ICE_TURN, "turn:127.0.0.7:3478", "u", "p");
        if (InitTurnSerUrl(&turn, 1) != 0) return "servers";
        // Started only once the module and its servers are set up, because the reader calls the
        // library as soon as a record arrives. Earlier records wait in the socket.
        reader_ = std::thread([this] { readLoop(); });
        std::string error;
        for (int round = 0; round < kRounds && error.empty(); ++round) error = runRound(round);
        // Wakes the reader out of a blocking recv; without it the join below would never return.
        // Closing is left to the caller.
        shutdown(socket_, SHUT_RDWR);
        reader_.join();
        return error;
    }

private:
    std::string runRound(int round) {
        std::ostringstream where;
        where << (offers_ ? "offerer" : "answerer") << " round " << round << ": ";
        // The log spans both rounds, so each round looks for one event more than it found at its
        // start.
        const size_t connectedBefore = log_.count(TANDEMA_EVENT_VIDEO_CHANGED);
        // The answerer must know the peer before the offer reaches it.
        if (offers_) {
            if (!waitControl(kReady, round)) return where.str() + "no ready";
            // Creating the peer raises the ready event, and the hook answers that with
            // CreateOffer; nothing in this function makes the offer itself.
            if (InitPeerConnection(kPeer, reinterpret_cast<void*>(0x100), reinterpret_cast<void*>(0x200), 2) != 0)
                return where.str() + "init";
        } else {
            if (InitPeerConnection(kPeer, nullptr, reinterpret_cast<void*>(0x300), 1) != 0) return where.str() + "init";
            // Sent only after the peer exists, since the offerer may send its offer as soon as
            // this arrives.
            send(signal(kPeer, kReady, ""));
        }
        // Connected, and the other side's host and relay candidates are in.
        if (!log_.waitFor([connectedBefore](const std::vector<Event>& events) {
                size_t n = 0;
                for (const Event& e : events) n += e.event == TANDEMA_EVENT_VIDEO_CHANGED;
                return n > connectedBefore;
            }))
            return where.str() + "no event 19";
        // The TURN server given in run() makes each side send two candidates, one host and one
        // relay.
        if (!waitRemoteCandidates(2)) return where.str() + "remote candidates missing";
        // Neither side goes on to tear down its peer until the other has reported being connected
        // with both candidates in.
        send(signal(kPeer, kDone, ""));
        if (!waitControl(kDone, round)) return where.str() + "no done";
        if (!log_.flush()) return where.str() + "flush";
        // Checked after the flush, so that a repeated event still in the queue would be counted.
        if (log_.count(TANDEMA_EVENT_VIDEO_CHANGED) != connectedBefore + 1) return where.str() + "19 not once";

        Json state = debugState();
        const cJSON* peer = findPeer(state.get(), kPeer);
        if (!peer || !boolAt(peer, "connected")) return where.str() + "state not connected";
        // Each side holds the mirror of the other: the offerer has a local offer and a remote
        // answer, the answerer the reverse.
        if (textAt(peer, "local_type") != (offers_ ? "offer" : "answer") ||
            textAt(peer, "remote_type") != (offers_ ? "answer" : "offer"))
            return where.str() + "descriptions " + tandema_debug_state();
        if (textAt(peer, "remote_window") != (offers_ ? "0x200" : "0x300")) return where.str() + "window";

        MuteLocalVideo(1);
        MuteLocalAudio(1);
        MuteRemoteVideo(kPeer, 1);
        state = debugState();
        const cJSON* mutes = cJSON_GetObjectItem(state.get(), "mutes");
        if (!boolAt(mutes, "local_video") || !boolAt(mutes, "local_audio") ||
            !boolAt(findPeer(state.get(), kPeer), "remote_video_muted"))
            return where.str() + "mute not in state";
        MuteLocalVideo(0);
        MuteLocalAudio(0);
        MuteRemoteVideo(kPeer, 0);
        state = debugState();
        mutes = cJSON_GetObjectItem(state.get(), "mutes");
        if (boolAt(mutes, "local_video") || boolAt(mutes, "local_audio") ||
            boolAt(findPeer(state.get(), kPeer), "remote_video_muted"))
            return where.str() + "unmute not in state";

        if (UnInitPeerConnection(kPeer) != 0) return where.str() + "uninit";
        if (findPeer(debugState().get(), kPeer)) return where.str() + "peer still in state";
        // Ready for the next round, whose candidates cannot come sooner: the offerer receives them
        // only after making a new offer, and the answerer only after sending a new ready.
        // controls_ is not cleared, as waitControl counts over all rounds.
        std::lock_guard<std::mutex> lock(mutex_);
        remoteCandidates_ = 0;
        return "";
    }

    void send(const TandemaPeerSignal& record) {
        // One datagram per record keeps records whole.
        ::send(socket_, &record, sizeof record, MSG_NOSIGNAL);
    }

    void readLoop() {
        TandemaPeerSignal record;
        // Ends at anything but a whole record: 0 once the socket is shut down, -1 on an error, or
        // a short datagram.
        while (recv(socket_, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record)) {
            // The exchange has to work with a reserved field that is not zero.
            record.reserved = -1;
            if (std::strcmp(record.type, "candidate") == 0) {
                // Only candidates the library accepts are counted, and the mutex is taken after
                // the call, not held across it.
                if (AddIceCandidate(&record) == 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++remoteCandidates_;
                    changed_.notify_all();
                }
            } else if (std::strncmp(record.type, "x-", 2) == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                controls_.push_back(record.type);
                changed_.notify_all();
            } else {
                SetRemoteSdp(&record);
            }
        }
    }

    // Controls pile up over the rounds, so round 0 needs one of the type and round 1 needs two.
    // One that came before the wait began still counts.
    bool waitControl(const std::string& type, int round) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] {
            int seen = 0;
            for (const std::string& c : controls_) seen += c == type;
            return seen > round;
        });
    }

    bool waitRemoteCandidates(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return remoteCandidates_ >= count; });
    }

    int socket_;
    bool offers_;
    EventLog log_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> controls_;
    int remoteCandidates_ = 0;
};

TEST(PeerExchange, TwoProcessesConnectTwiceOnTheSamePeerId) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
    // Anything left in the stdio buffers would be copied by fork and printed by both processes.
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each process drops the end it does not use; otherwise its own copy would keep the
        // connection open and hide the other side's exit from recv.
        close(sockets[0]);
        std::string error = Side(sockets[1], false).run();
        if (!error.empty()) std::fprintf(stderr, "answerer: %s\n", error.c_str());
        // exit, not _exit: the library's destructor joins what a stop left running.
        std::exit(error.empty() ? 0 : 1);
    }
    close(sockets[1]);
    std::string error = Side(sockets[0], true).run();
    EXPECT_EQ(error, "");
    close(sockets[0]);
    int status = 0;
    // Reaps the child and brings back its result: the answerer's failure reaches the test only as
    // an exit code, with the reason on stderr.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "answerer side failed, status " << status;
}

}  // namespace
