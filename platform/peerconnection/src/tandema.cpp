// The library's state lives behind one mutex that no callback runs under:
// callers (the classroom holds its peer lock while it calls in, and its
// callback takes that lock) only change state and queue events, and the
// event thread delivers them.
#include "tandema.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_capture.h"
#include "devices.h"
#include "event_thread.h"
#include "media_peer.h"
#include "synthetic_source.h"
#include "video_capture.h"

namespace tandema {
namespace {

// InitTurnSerUrl refuses a longer list whole and keeps the one set before.
constexpr int kMaxIceServers = 64;
// Audio and video: no description of ours has more m-lines.
constexpr int kMaxMediaLines = 2;
// Candidates a remote peer may give one connection: a real peer sends a few
// per network path, and each is kept for the connection's life.
constexpr size_t kMaxRemoteCandidates = 64;
// Ports the double writes into its made-up candidates, with the peer id added: peer 3 gets host
// port 50003 and relay port 60003.
constexpr int kHostPortBase = 50000;
constexpr int kRelayPortBase = 60000;
// Pace of levels replayed from a device file: a list of ten starts over after about a second.
constexpr std::chrono::milliseconds kLevelPeriod{100};
// A connection whose ICE has not connected this long after it was made, or
// after the far description came, has failed: with no far description, or a
// refused TURN server and no direct path, ICE may have nothing to check and
// never report failure itself.
constexpr std::chrono::seconds kConnectDeadline{30};
// Pause between two watchdog rounds, so a passed deadline is noticed about a quarter of a second
// late at worst, plus the time a round takes.
constexpr std::chrono::milliseconds kWatchPeriod{250};

// One candidate as reported or received. The lists feed the debug state; for the double, a remote
// list that is not empty is also one of the conditions for being connected.
struct Candidate {
    std::string mid;
    int mlineIndex = 0;
    std::string text;
};

// One open peer id, guarded by the library's mutex. `media` is shared so that a thread can copy it
// under the lock and call it after the release. The entry outlives a failed connection: `media` is
// then null and `failure` set, until the id is closed or opened again or the module stops.
struct Peer {
    uint64_t token = 0;  // tells a reopened peer's reports from the old one's
    std::shared_ptr<MediaPeer> media;  // the real connection; null for the double
    std::string failure;
    // When the watchdog checks whether ICE has connected; max means no check is due. Set when the
    // connection is made and set again when the far description arrives.
    std::chrono::steady_clock::time_point connectBy = std::chrono::steady_clock::time_point::max();
    TandemaWindow ownWindow = nullptr;
    TandemaWindow remoteWindow = nullptr;
    int mode = 0;
    std::string localType, localSdp, remoteType, remoteSdp;
    std::vector<Candidate> localCandidates, remoteCandidates;
    // For a real connection, set by the first far media decoded and cleared on failure; for the
    // double, set by checkConnected.
    bool connected = false;
    bool remoteVideoOff = false;
};

// The running camera test. A start fills either `source` or `capture`, not both. Their threads
// take the library's mutex to count pictures, so both pointers are moved out before this is reset
// and are released once the lock is free.
struct VideoTest {
    bool running = false;
    int kind = 0;
    std::string camera;
    TandemaWindow window = nullptr;
    std::shared_ptr<SyntheticSource> source;  // a device file's camera
    std::shared_ptr<media::VideoCapture> capture;  // a real one
    uint64_t shown = 0;
};

TandemaPeerSignal makeRecord(int peerId, const char* type);

// Packs a captured picture's planes for appsrc.
void packI420(const media::I420Frame& f, std::vector<uint8_t>& out) {
    // Rows are copied one at a time because a stride may be wider than the row. The result has no
    // gaps: 320 x 240 gives 76800 luma bytes, then 19200 for each chroma plane. Callers check the
    // picture's size first.
    const size_t w = static_cast<size_t>(f.width), h = static_cast<size_t>(f.height);
    out.resize(w * h * 3 / 2);
    uint8_t* dst = out.data();
    for (size_t y = 0; y < h; ++y, dst += w) std::memcpy(dst, f.y + y * f.stride_y, w);
    for (const auto& [plane, stride] : {std::pair{f.u, f.stride_u}, std::pair{f.v, f.stride_v}}) {
        for (size_t y = 0; y < h / 2; ++y, dst += w / 2) std::memcpy(dst, plane + y * stride, w / 2);
    }
}

// Real connections send the synthetic picture and tone in place of the
// camera and microphone with TANDEMA_SYNTHETIC_MEDIA=1 (tests, machines
// without devices); with "camera" only the picture, so a machine without a
// camera still sends its microphone.
enum class Synthetic { None, All, Camera };
// Another value than these two counts as unset. Read when the module starts, so a later change of
// the environment waits for the next start.
Synthetic syntheticChosen() {
    const char* chosen = std::getenv("TANDEMA_SYNTHETIC_MEDIA");
    if (!chosen) return Synthetic::None;
    if (std::strcmp(chosen, "1") == 0) return Synthetic::All;
    if (std::strcmp(chosen, "camera") == 0) return Synthetic::Camera;
    return Synthetic::None;
}

// The deterministic double (no media) is chosen by a device file or by
// TANDEMA_DOUBLE=1; otherwise connections are real.
bool doubleChosen() {
    // An empty TANDEMA_DEVICES counts as unset, and TANDEMA_DOUBLE must be exactly "1".
    const char* devices = std::getenv("TANDEMA_DEVICES");
    const char* chosen = std::getenv("TANDEMA_DOUBLE");
    return (devices && *devices) || (chosen && std::strcmp(chosen, "1") == 0);
}

// Holds the module's settings, its peers and the threads that serve them. `mutex` guards the peers
// and settings; capture and the record test have locks of their own. Media threads hand their
// reports to the event thread, the watchdog ends late or silent connections, and sound and
// pictures flow from the capture devices or the source through feedAudio and feedVideo to the
// sending peers. Do not hold `mutex` when calling a method that stops a thread, since those
// threads take it.
class Library {
public:
    // The camera test's owners are moved out under the lock and stopped after it, because their
    // picture callback takes the lock. The event thread stops last, after the connections and the
    // record test that post to it.
    ~Library() {
        std::shared_ptr<SyntheticSource> preview;
        std::shared_ptr<media::VideoCapture> camera;
        {
            std::lock_guard<std::mutex> lock(mutex);
            preview = std::move(videoTest.source);
            camera = std::move(videoTest.capture);
        }
        preview.reset();
        camera.reset();
        stopMedia();
        stopRecordTest();
        events_.stop();
    }

    std::mutex mutex;
    TandemaCallback callback = nullptr;
    bool initialised = false;
    bool running = false;
    std::vector<IceServer> iceServers;
    std::map<int, Peer> peers;
    // One counter serves both the peer tokens and the session numbers in the double's
    // descriptions, so a reopened peer gets a token its earlier connection did not have.
    uint64_t nextSession = 1;
    bool localVideoOff = false;
    bool localAudioOff = false;
    std::string selectedCamera, selectedMicrophone;
    VideoTest videoTest;
    // Moves on with each start and stop of the camera test. A picture callback keeps the number it
    // began with and counts its picture just while the two match.
    uint64_t videoTestGeneration = 0;
    // Read from the environment when the module starts. False means the double: no MediaPeer is
    // made and descriptions come from makeSdp.
    bool real = false;
    std::unique_ptr<SyntheticSource> source;
    bool sourceSounds = false;  // the source's tone is the microphone

    EventThread& events() { return events_; }

    // Ends every connection and the source; the pipelines stop outside the
    // lock, and nothing here waits for a callback.
    void stopMedia() {
        // These locals take over the owners, so clearing the map under the lock drops entries
        // without stopping a pipeline there.
        std::vector<std::shared_ptr<MediaPeer>> media;
        std::unique_ptr<SyntheticSource> oldSource;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& [id, peer] : peers) {
                if (peer.media) media.push_back(std::move(peer.media));
            }
            peers.clear();
            oldSource = std::move(source);
            watchStop_ = true;
        }
        watchWake_.notify_all();
        // The watchdog must take the mutex to see watchStop_, so it can be joined only now that
        // the lock is free. It also holds copies of the media pointers during a round, and these
        // are gone once it has ended.
        if (watchdog_.joinable()) watchdog_.join();
        // What pushes sound and pictures ends before the connections it pushes into are released.
        stopCapture();
        oldSource.reset();
        media.clear();
    }

    // Caller holds the lock.
    void startWatchdog() {
        // A second start of a running module keeps the thread it has. After stopMedia has joined
        // it, it is no longer joinable, so a restart clears the flag and makes a new one.
        if (watchdog_.joinable()) return;
        watchStop_ = false;
        watchdog_ = std::thread([this] { watch(); });
    }

    // Runs `update` on the event thread, under the lock, for the connection
    // `token` names if it is still open; the event it returns (0: none) is
    // delivered with the record it filled.
    using PeerUpdate = std::function<int(Peer&, TandemaPeerSignal&, std::shared_ptr<MediaPeer>& dropped)>;
    void postPeerUpdate(int peerId, uint64_t token, PeerUpdate update) {
        events_.post([this, peerId, token, update] {
            TandemaCallback cb = nullptr;
            TandemaPeerSignal record = makeRecord(peerId, "");
            std::shared_ptr<MediaPeer> dropped;
            int event = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto it = peers.find(peerId);
                // A report may wait in the queue while its peer closes. If peer 5 reported with
                // token 7 and was reopened with token 9, the tokens differ and the old report ends
                // here without touching the new connection.
                if (!running || it == peers.end() || it->second.token != token) return;
                event = update(it->second, record, dropped);
                cb = callback;
            }
            // This may be the last reference, so the pipeline stops here with the mutex free, and
            // on the event thread: a GStreamer streaming thread cannot stop the pipeline it runs
            // in.
            dropped.reset();
            if (event == 0) return;
            writeStateFile();
            if (cb) cb(event, &record);
        });
    }

    PeerReports reportsFor(int peerId, uint64_t token);

    // Starts the microphone and camera for the first sending connection,
    // outside the library's lock (a camera takes seconds to wake). A device
    // that cannot be opened sends nothing; the connection still receives.
    void ensureCapture(const std::string& microphone, const std::string& camera) {
        // Held while the devices open, so two connections made at the same time share one
        // microphone and one camera instead of opening them twice.
        std::lock_guard<std::mutex> lock(captureMutex_);
        if (!mic_) {
            mic_ = std::make_unique<media::AudioCapture>(
                [this](const int16_t* samples, size_t count, int64_t captureUs) {
                    // The far voice the speakers play comes back through the
                    // microphone: cancelled here, before any connection sends it.
                    thread_local std::vector<int16_t> block;
                    // The samples come in as const, so the canceller works on a copy; thread_local
                    // keeps the buffer's memory from one block to the next.
                    block.assign(samples, samples + count);
                    processing_.processNearEnd(block.data(), count, captureUs);
                    feedAudio(block.data(), count, captureUs);
                });
            if (!mic_->start(microphone)) std::fprintf(stderr, "tandema: no sound server for the microphone\n");
        }
        // An empty id means that there is no camera or that the synthetic source gives the
        // picture. A camera that failed to open leaves cam_ empty, so the next sending connection
        // tries again.
        if (!cam_ && !camera.empty()) startCamera(camera);
    }
    void switchMicrophone(const std::string& microphone) {
        std::lock_guard<std::mutex> lock(captureMutex_);
        // Without a capture there is nothing to switch: the choice is kept in selectedMicrophone
        // and read when the next connection opens.
        if (mic_) mic_->switchSource(microphone);
    }
    void switchCamera(const std::string& camera) {
        std::lock_guard<std::mutex> lock(captureMutex_);
        if (!cam_) return;
        // The old camera is let go before the new one opens, so choosing the same device again
        // does not find it still held by this capture.
        cam_.reset();
        startCamera(camera);
    }
    void stopCapture() {
        // Call with `mutex` free: a device callback that is still running takes it in senders().
        std::lock_guard<std::mutex> lock(captureMutex_);
        mic_.reset();
        cam_.reset();
    }

    // What the source gives goes to every sending connection; a muted
    // microphone sends silence and a muted camera black.
    void feedAudio(const int16_t* samples, size_t count, int64_t captureUs = -1) {
        // The mute flag and the list of senders are read together under the lock, and the pushes
        // run after it. A muted block is replaced rather than skipped, so the connections still
        // get their steady run of blocks, with the same count and capture time.
        bool muted = false;
        const auto media = senders(&muted, true);
        std::vector<int16_t> silence;
        if (muted) {
            silence.assign(count, 0);
            samples = silence.data();
        }
        for (const auto& peer : media) peer->pushAudio(samples, count, captureUs);
    }
    void feedVideo(const uint8_t* frame, size_t size) {
        bool muted = false;
        std::vector<TandemaWindow> previews;
        const auto media = senders(&muted, false, &previews);
        std::vector<uint8_t> black;
        if (muted) {
            // Black in limited-range I420 is luma 16 with neutral chroma 128. Of the 115200 bytes
            // of a 320 x 240 picture, the first 76800 are luma.
            black.assign(size, 128);
            std::memset(black.data(), 16, static_cast<size_t>(kVideoWidth) * kVideoHeight);
            frame = black.data();
        }
        for (const auto& peer : media) peer->pushVideo(frame, size);
        // Converting to BGRA costs a pass over the whole picture, so it is done once for all
        // previews and left out without one. The previews show the frame after muting, so a muted
        // camera is black in the own window too.
        if (previews.empty()) return;
        std::vector<uint8_t> bgra;
        i420ToBgra(frame, kVideoWidth, kVideoHeight, bgra);
        for (TandemaWindow window : previews) showInWindow(window, bgra.data(), kVideoWidth, kVideoHeight, kVideoWidth * 4);
    }

    // Queues a module event; the record is copied now and delivered later.
    void queueEvent(int event, const TandemaPeerSignal& record) {
        // The job takes the mutex later, on the event thread, so callers may hold it while
        // queueing. The callback is looked up at delivery: an event queued before InitModule set
        // another one goes to the new one.
        events_.post([this, event, record] {
            TandemaCallback cb;
            {
                std::lock_guard<std::mutex> lock(mutex);
                cb = callback;
            }
            // The state file is written before the callback runs, so whoever
            // the callback wakes reads a file that already shows this event.
            writeStateFile();
            TandemaPeerSignal delivered = record;  // the callback may write into it
            if (cb) cb(event, &delivered);
        });
    }

    // With TANDEMA_DEBUG_STATE naming a file, the debug state is written
    // there (whole, by rename) at every module event, closed connection,
    // mute and module stop, so that a test can watch the library inside a
    // running program.
    static void writeStateFile() {
        // Call without `mutex` or recordMutex_ held: tandema_debug_state takes both, one after the
        // other.
        const char* path = std::getenv("TANDEMA_DEBUG_STATE");
        if (path == nullptr || *path == '\0') return;
        const std::string temporary = std::string(path) + ".tmp";
        FILE* f = std::fopen(temporary.c_str(), "w");
        if (f == nullptr) return;
        const bool written = std::fputs(tandema_debug_state(), f) >= 0;
        // Buffered text may fail to reach the disk as late as fclose, so its result counts too.
        // After a failed write there is no rename, and readers keep the last whole file.
        if (std::fclose(f) == 0 && written) std::rename(temporary.c_str(), path);
    }

    // Levels from the file when it gave some, else read from the PulseAudio source.
    int startRecordTest(const std::string& microphone, TandemaLevelCallback cb, std::vector<int> levels) {
        // Ends and joins an earlier test first: assigning to recordThread_ while it is still
        // joinable would terminate the program.
        stopRecordTest();
        std::shared_ptr<PulseLevelReader> reader;
        if (levels.empty()) {
            reader = std::make_shared<PulseLevelReader>(microphone);
            // The source is opened on the caller's thread, so a failure can be returned here. The
            // earlier test has already ended by then.
            if (!reader->ok()) return -1;
        }
        // This path does not ask for InitModule, so the event thread that delivers the levels is
        // started here as well.
        events_.start();
        std::lock_guard<std::mutex> lock(recordMutex_);
        recordStop_ = false;
        recordMicrophone_ = microphone;
        const uint64_t generation = ++recordGeneration_;
        // The thread gets its own copies of the reader pointer and the levels, so neither depends
        // on this call's locals.
        recordThread_ = std::thread([this, reader, cb, levels, generation] {
            if (reader) {
                readLevels(*reader, cb, generation);
            } else {
                replayLevels(levels, cb, generation);
            }
        });
        return 0;
    }

    void stopRecordTest() {
        // The thread takes recordMutex_ to see the stop flag, so it is moved out under the lock
        // and joined after it. A thread inside readBlockLevel ends once that read returns. The new
        // generation makes levels that are already queued go undelivered.
        std::thread old;
        {
            std::lock_guard<std::mutex> lock(recordMutex_);
            recordStop_ = true;
            ++recordGeneration_;
            recordMicrophone_.clear();
            recordWake_.notify_all();
            old = std::move(recordThread_);
        }
        if (old.joinable()) old.join();
    }

    std::string recordTestMicrophone() {
        // Empty when no test has been started since the last stop; the debug state takes its
        // "running" from this.
        std::lock_guard<std::mutex> lock(recordMutex_);
        return recordMicrophone_;
    }

private:
    // Caller holds captureMutex_.
    void startCamera(const std::string& camera) {
        cam_ = std::make_unique<media::VideoCapture>([this](const media::I420Frame& frame) {
            // feedVideo and the previews assume packed pictures of exactly this size, so others
            // are dropped before packing.
            if (frame.width != kVideoWidth || frame.height != kVideoHeight) return;
            thread_local std::vector<uint8_t> packed;
            packI420(frame, packed);
            feedVideo(packed.data(), packed.size());
        });
        if (cam_->start(camera, kVideoWidth, kVideoHeight, kVideoFps) != 0) {
            std::fprintf(stderr, "tandema: camera %s: %s\n", camera.c_str(), cam_->why().c_str());
            // An empty cam_ tells ensureCapture that no camera is running.
            cam_.reset();
        }
    }

    std::mutex captureMutex_;
    // One canceller for the microphone: every connection's far voice is its
    // reference. Outlives the connections and the capture, which feed it.
    media::AudioProcessing processing_;
    // Declared after processing_, so it is destroyed before the canceller its callback uses.
    std::unique_ptr<media::AudioCapture> mic_;
    std::unique_ptr<media::VideoCapture> cam_;

    // One round copies the media pointers under the lock and calls them after releasing it, so a
    // slow connection does not hold up the API or the event thread. A connection that fails here
    // is reported through its `failed` callback and removed on the event thread, not by this loop.
    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!watchStop_) {
            std::vector<std::shared_ptr<MediaPeer>> late, live;
            const auto now = std::chrono::steady_clock::now();
            for (auto& [id, peer] : peers) {
                if (!peer.media) continue;
                live.push_back(peer.media);
                if (now >= peer.connectBy) {
                    // Clears the deadline so that the check runs once. A connection that passes it
                    // is not checked again unless a new far description sets another deadline.
                    peer.connectBy = std::chrono::steady_clock::time_point::max();
                    late.push_back(peer.media);
                }
            }
            lock.unlock();
            for (const auto& media : late) media->failUnlessConnected("not connected in time");
            for (const auto& media : live) media->failIfFarSilent("the far side went silent");
            // If a peer was closed during the round, these copies may be the last references. They
            // are dropped before the lock is taken again, as the pipelines would otherwise stop
            // under it.
            late.clear();
            live.clear();
            lock.lock();
            // The predicate lets stopMedia end the wait at once instead of after the full period.
            watchWake_.wait_for(lock, kWatchPeriod, [this] { return watchStop_; });
        }
    }

    std::thread watchdog_;
    std::condition_variable watchWake_;
    bool watchStop_ = false;

    // The sending connections, and with `previews` their own windows.
    std::vector<std::shared_ptr<MediaPeer>> senders(bool* muted, bool audio,
                                                     std::vector<TandemaWindow>* previews = nullptr) {
        std::vector<std::shared_ptr<MediaPeer>> out;
        std::lock_guard<std::mutex> lock(mutex);
        *muted = audio ? localAudioOff : localVideoOff;
        for (const auto& [id, peer] : peers) {
            // Passes over the double's peers, failed connections and those in mode 1, which only
            // receive.
            if (!peer.media || !peer.media->sends()) continue;
            out.push_back(peer.media);
            if (previews && peer.ownWindow) previews->push_back(peer.ownWindow);
        }
        return out;
    }

    void postLevel(TandemaLevelCallback cb, int level, uint64_t generation) {
        events_.post([this, cb, level, generation] {
            {
                // A level read before StopRecordTest is not reported after it.
                std::lock_guard<std::mutex> lock(recordMutex_);
                if (generation != recordGeneration_) return;
            }
            // Runs with recordMutex_ free: a callback that calls StopRecordTest would otherwise
            // lock it twice on one thread.
            cb(level);
        });
    }

    // `levels` must not be empty, as its size is the divisor below; startRecordTest comes here
    // only with a filled list. The list repeats until the stop: 10 and 40 are reported as 10, 40,
    // 10, 40, one step per kLevelPeriod.
    void replayLevels(const std::vector<int>& levels, TandemaLevelCallback cb, uint64_t generation) {
        std::unique_lock<std::mutex> lock(recordMutex_);
        for (size_t i = 0; !recordStop_; i = (i + 1) % levels.size()) {
            lock.unlock();
            postLevel(cb, levels[i], generation);
            lock.lock();
            // Waiting on the condition rather than sleeping lets stopRecordTest join without
            // sitting out the period.
            recordWake_.wait_for(lock, kLevelPeriod, [this] { return recordStop_; });
        }
    }

    // The blocking reads set the pace, so there is no wait of its own here. The stop flag is
    // checked between blocks, with the lock released during the read.
    void readLevels(PulseLevelReader& reader, TandemaLevelCallback cb, uint64_t generation) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(recordMutex_);
                if (recordStop_) return;
            }
            int level = reader.readBlockLevel();
            // A negative level ends the reading. The thread stays joinable and the microphone id
            // stays set until stopRecordTest.
            if (level < 0) return;
            postLevel(cb, level, generation);
        }
    }

    EventThread events_;
    std::mutex recordMutex_;
    std::condition_variable recordWake_;
    std::thread recordThread_;
    bool recordStop_ = false;
    uint64_t recordGeneration_ = 0;
    std::string recordMicrophone_;
};

Library& lib() {
    // Built on the first call, which C++ makes safe between threads, and destroyed at program
    // exit, where the destructor joins the threads still running.
    static Library library;
    return library;
}

// Builds the callbacks a MediaPeer calls from GStreamer's threads. They keep the peer id and token
// instead of a Peer pointer, because the map entry may be gone or replaced when the queued update
// runs. None takes the library's mutex on the calling thread.
PeerReports Library::reportsFor(int peerId, uint64_t token) {
    PeerReports reports;
    reports.candidate = [this, peerId, token](const std::string& mid, int index, const std::string& text) {
        postPeerUpdate(peerId, token, [mid, index, text](Peer& peer, TandemaPeerSignal& record, auto&) -> int {
            peer.localCandidates.push_back({mid, index, text});
            copyText(record.type, sizeof record.type, "candidate");
            record.sdp_mline_index = index;
            copyText(record.sdp_mid, sizeof record.sdp_mid, mid);
            copyText(record.sdp, sizeof record.sdp, text);
            return TANDEMA_EVENT_LOCAL_CANDIDATE;
        });
    };
    // Far sound goes straight to the canceller and not through the event queue, where a 10 ms
    // block could wait behind a slow callback.
    reports.farAudio = [this](const int16_t* samples, size_t count, int64_t heardUs) {
        processing_.analyzeFarEnd(samples, count, heardUs);
    };
    reports.mediaFlowing = [this, peerId, token] {
        postPeerUpdate(peerId, token, [](Peer& peer, TandemaPeerSignal&, auto&) -> int {
            // Returning 0 means no event: the far media was already reported, or the connection
            // failed before this update ran.
            if (peer.connected || !peer.media) return 0;
            peer.connected = true;
            return TANDEMA_EVENT_VIDEO_CHANGED;
        });
    };
    // A failed connection is freed at once; the classroom repaints its
    // panels, and the peer id stays until it closes it.
    reports.failed = [this, peerId, token](const std::string& why) {
        postPeerUpdate(peerId, token, [why](Peer& peer, TandemaPeerSignal&, std::shared_ptr<MediaPeer>& dropped) -> int {
            // With the media already gone there is nothing to free, so a second failure report
            // neither overwrites the first reason nor repeats the event.
            if (!peer.media) return 0;
            std::fprintf(stderr, "tandema: connection %s\n", why.c_str());
            peer.failure = why;
            peer.connected = false;
            // Only moved here, under the lock; postPeerUpdate releases it once the lock is free.
            dropped = std::move(peer.media);
            return TANDEMA_EVENT_VIDEO_CHANGED;
        });
    };
    return reports;
}

bool terminated(const char* field, size_t width) {
    // Looks for the ending zero inside the field. Without one, the string functions used on it
    // later would read past the array.
    return std::memchr(field, 0, width) != nullptr;
}

bool isType(const char* type, const char* expected) {
    return std::strcmp(type, expected) == 0;
}

// A session description: "v=0" first and CR LF line ends only.
bool isSessionDescription(const char* text) {
    if (std::strncmp(text, "v=0\r\n", 5) != 0) return false;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n' && (p == text || p[-1] != '\r')) return false;
    }
    return true;
}

// Checks what every incoming signal record must hold; the type is one of
// the three and every text ends inside its field.
bool validSignal(const TandemaPeerSignal* record) {
    if (!record) return false;
    // Must come before isType, whose strcmp reads up to the ending zero.
    if (!terminated(record->type, sizeof record->type) || !terminated(record->sdp_mid, sizeof record->sdp_mid) ||
        !terminated(record->sdp, sizeof record->sdp)) {
        return false;
    }
    return isType(record->type, "offer") || isType(record->type, "answer") || isType(record->type, "candidate");
}

TandemaPeerSignal makeRecord(int peerId, const char* type) {
    TandemaPeerSignal record;
    // Zeroes the whole record, so text fields that are not set read as empty strings and the
    // m-line index as 0.
    std::memset(&record, 0, sizeof record);
    record.peer_id = peerId;
    copyText(record.type, sizeof record.type, type);
    return record;
}

// The double's description, with fixed Opus and VP8 sections. Mode 1 makes both receive-only, mode
// 2 both ways. The session number differs from call to call, so a new offer from the same peer can
// be told from the last.
std::string makeSdp(uint64_t session, int peerId, int mode) {
    const std::string direction = mode == 1 ? "a=recvonly\r\n" : "a=sendrecv\r\n";
    return "v=0\r\n"
           "o=- " + std::to_string(session) + " 2 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=group:BUNDLE audio video\r\n"
           "a=peer-id:" + std::to_string(peerId) + "\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=mid:audio\r\n"
           "a=rtpmap:111 opus/48000/2\r\n" + direction +
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=mid:video\r\n"
           "a=rtpmap:96 VP8/90000\r\n" + direction;
}

// Host part of "turn:host:port?transport=udp" (also "[v6]:port"); empty when none.
std::string turnHost(const std::string& url) {
    std::string rest = url;
    // The colon is part of the prefix, so "turns:" is not mistaken for "turn:" with a host that
    // begins with s.
    for (const char* scheme : {"turn:", "turns:"}) {
        if (rest.compare(0, std::strlen(scheme), scheme) == 0) rest = rest.substr(std::strlen(scheme));
    }
    // The query goes first, so that marks inside it are not taken for a user or port:
    // "turn:u@host:3478?transport=udp" becomes "u@host:3478", then "host:3478", then "host".
    rest = rest.substr(0, rest.find_first_of("?/"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') {
        // An IPv6 address holds colons of its own, so it is cut at the bracket and not at the
        // first colon. Without a closing bracket the result is empty.
        auto close = rest.find(']');
        return close == std::string::npos ? "" : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

// Sets the local description and queues it with its candidates; caller holds the mutex.
void describeLocally(Library& l, int peerId, Peer& peer, const char* type) {
    // Used by the double alone. The description is queued before its candidates, so the callback
    // sees them in the order a far side needs. Candidates of an earlier description are forgotten.
    peer.localType = type;
    peer.localSdp = makeSdp(l.nextSession++, peerId, peer.mode);
    peer.localCandidates.clear();
    TandemaPeerSignal description = makeRecord(peerId, type);
    copyText(description.sdp, sizeof description.sdp, peer.localSdp);
    l.queueEvent(TANDEMA_EVENT_LOCAL_DESCRIPTION, description);

    const std::string hostPort = std::to_string(kHostPortBase + peerId);
    peer.localCandidates.push_back({"audio", 0, "candidate:1 1 udp 2122260223 127.0.0.1 " + hostPort + " typ host generation 0"});
    for (const IceServer& server : l.iceServers) {
        if (server.kind != TANDEMA_ICE_TURN) continue;
        std::string host = turnHost(server.url);
        if (!host.empty()) {
            peer.localCandidates.push_back({"audio", 0, "candidate:2 1 udp 41885439 " + host + " " +
                                                            std::to_string(kRelayPortBase + peerId) +
                                                            " typ relay raddr 127.0.0.1 rport " + hostPort +
                                                            " generation 0"});
        }
        // Just the first TURN server is looked at, so there is one relay candidate at most, and
        // none when its url has no host.
        break;
    }
    for (const Candidate& candidate : peer.localCandidates) {
        TandemaPeerSignal record = makeRecord(peerId, "candidate");
        record.sdp_mline_index = candidate.mlineIndex;
        copyText(record.sdp_mid, sizeof record.sdp_mid, candidate.mid);
        copyText(record.sdp, sizeof record.sdp, candidate.text);
        l.queueEvent(TANDEMA_EVENT_LOCAL_CANDIDATE, record);
    }
}

// Connected once both descriptions and a remote candidate are known; caller holds the mutex.
void checkConnected(Library& l, int peerId, Peer& peer) {
    // Called after each step that may complete the set, since the descriptions and candidates can
    // come in a different order. The first test keeps the event from being queued again for a peer
    // that is already connected.
    if (peer.connected || peer.localSdp.empty() || peer.remoteSdp.empty() || peer.remoteCandidates.empty()) return;
    peer.connected = true;
    l.queueEvent(TANDEMA_EVENT_VIDEO_CHANGED, makeRecord(peerId, ""));
}

// Finds a peer of a running module; caller holds the mutex.
Peer* findPeer(Library& l, int peerId) {
    // The returned pointer may be used just while the lock is held: another thread can erase the
    // peer as soon as it is released. After UnWebrtcModule this gives null for each id.
    if (!l.initialised || !l.running) return nullptr;
    auto it = l.peers.find(peerId);
    return it == l.peers.end() ? nullptr : &it->second;
}

int listDevices(TandemaDevice** out, const std::vector<DeviceInfo>& devices) {
    // Returns the number of devices, or -1 for a null `out`. No devices gives 0 and a null list.
    // Otherwise the array comes from new[] and belongs to the caller.
    if (!out) return -1;
    *out = nullptr;
    if (devices.empty()) return 0;
    auto* list = new TandemaDevice[devices.size()];
    for (size_t i = 0; i < devices.size(); ++i) {
        copyText(list[i].name, sizeof list[i].name, devices[i].name);
        copyText(list[i].id, sizeof list[i].id, devices[i].id);
    }
    *out = list;
    return static_cast<int>(devices.size());
}

bool containsId(const std::vector<DeviceInfo>& devices, const char* id) {
    for (const DeviceInfo& device : devices) {
        if (device.id == id) return true;
    }
    return false;
}

// A hexadecimal handle such as "0x1a2b", or "0" for null. The text is copied into the returned
// string, so the local buffer does not escape.
std::string windowText(TandemaWindow window) {
    char text[32];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
    return window ? text : "0";
}

cJSON* candidatesJson(const std::vector<Candidate>& candidates) {
    // The array belongs to the caller, who hands it on to the object it is added to.
    cJSON* list = cJSON_CreateArray();
    for (const Candidate& c : candidates) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "mid", c.mid.c_str());
        cJSON_AddNumberToObject(item, "mline_index", c.mlineIndex);
        cJSON_AddStringToObject(item, "candidate", c.text.c_str());
        cJSON_AddItemToArray(list, item);
    }
    return list;
}


// The real connection of a peer and its token, or null (double, unknown or failed).
std::shared_ptr<MediaPeer> realPeer(Library& l, int peerId, uint64_t* token, bool* refused) {
    // A null result has two meanings that *refused tells apart: true for an unknown peer or a real
    // connection that has failed, false for the double, where the caller goes on without media.
    // The shared pointer keeps the connection alive through long calls made after the lock is
    // released. *token is not written for an unknown peer.
    std::lock_guard<std::mutex> lock(l.mutex);
    Peer* peer = findPeer(l, peerId);
    *refused = !peer || (l.real && !peer->media);
    if (!peer) return nullptr;
    *token = peer->token;
    return peer->media;
}

// Records and reports a local description webrtcbin made; false when it does
// not fit the record or the peer closed meanwhile.
bool reportDescription(Library& l, int peerId, uint64_t token, const char* type, const std::string& sdp) {
    // The field needs room for the ending zero too, so a text of exactly its size is refused. A
    // description cut short would be useless to the far side, so it is not sent at all.
    if (sdp.size() >= sizeof(TandemaPeerSignal::sdp)) {
        std::fprintf(stderr, "tandema: %s of %zu bytes does not fit a record\n", type, sdp.size());
        return false;
    }
    std::lock_guard<std::mutex> lock(l.mutex);
    Peer* peer = findPeer(l, peerId);
    // webrtcbin worked without the lock, so the id may have been closed or reopened since; a new
    // connection must not get the old one's description.
    if (!peer || peer->token != token) return false;
    peer->localType = type;
    peer->localSdp = sdp;
    // Drops candidates of the last description. Those of this one are held in the MediaPeer until
    // releaseCandidates, which callers run after this returns.
    peer->localCandidates.clear();
    TandemaPeerSignal description = makeRecord(peerId, type);
    copyText(description.sdp, sizeof description.sdp, sdp);
    l.queueEvent(TANDEMA_EVENT_LOCAL_DESCRIPTION, description);
    return true;
}

}  // namespace
}  // namespace tandema

using namespace tandema;

extern "C" {

// Both integers are ignored. A second call replaces the callback and leaves peers and settings as
// they are.
int InitModule(TandemaCallback callback, int, int) {
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.callback = callback;
        l.initialised = true;
    }
    l.events().start();
    return 0;
}

int InitWebrtcModule(int, int) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.initialised) return -1;
    // UnWebrtcModule stops the event thread but leaves `initialised` set, so the module can be
    // started again without InitModule; the thread is started here for that case.
    l.events().start();
    l.running = true;
    l.real = !doubleChosen();
    if (l.real) l.startWatchdog();
    const Synthetic synthetic = syntheticChosen();
    // A source that is still running is kept. A new one starts its thread at once, while this
    // function holds the mutex; its first picture then waits in senders() until the lock is free.
    if (l.real && !l.source && synthetic != Synthetic::None) {
        l.sourceSounds = synthetic == Synthetic::All;
        // With "camera" the tone goes nowhere: the real microphone, opened by InitPeerConnection,
        // gives the sound.
        SyntheticSource::AudioSink audio = [](const int16_t*, size_t) {};
        if (l.sourceSounds) audio = [&l](const int16_t* samples, size_t count) { l.feedAudio(samples, count); };
        l.source = std::make_unique<SyntheticSource>(
            std::move(audio), [&l](const uint8_t* frame, size_t size) { l.feedVideo(frame, size); });
    }
    l.queueEvent(TANDEMA_EVENT_MODULE_READY, makeRecord(0, ""));
    return 0;
}

int UnWebrtcModule(void) {
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!l.initialised) return -1;
        // Cleared before the stops below: from here no new peer is accepted and queued reports are
        // dropped, so stopMedia sees the final list. The mutes, the chosen devices and
        // `initialised` stay for the next start.
        l.running = false;
        l.iceServers.clear();
    }
    // The calls from here on lock for themselves or join threads that do, so the block above has
    // to end first.
    StopVideoCaptureTest();
    l.stopMedia();
    l.stopRecordTest();
    // Stops after the connections and the record test, which post to it. The last state is then
    // written from this thread.
    l.events().stop();
    l.writeStateFile();
    return 0;
}

int InitTurnSerUrl(const TandemaIceServer* servers, int count) {
    // A count of 0 is allowed, even with a null list, and clears the servers.
    if (count < 0 || count > kMaxIceServers || (count > 0 && !servers)) return -1;
    std::vector<IceServer> copy;
    for (int i = 0; i < count; ++i) {
        const TandemaIceServer& s = servers[i];
        if ((s.kind != TANDEMA_ICE_STUN && s.kind != TANDEMA_ICE_TURN) || !terminated(s.username, sizeof s.username) ||
            !terminated(s.credential, sizeof s.credential) || !terminated(s.url, sizeof s.url)) {
            // The list is taken whole or not at all: one bad entry leaves the earlier servers in
            // place.
            return -1;
        }
        copy.push_back({s.kind, s.username, s.credential, s.url});
    }
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.initialised) return -1;
    // Reaches connections made from now on; open ones keep the copy they were built with.
    l.iceServers = std::move(copy);
    return 0;
}

// Opens or reopens a peer in three steps: settings are copied under the lock, devices and pipeline
// are started without it, and the entry is stored under it again. Opening an id that is in use
// replaces its connection. Mode 1 only receives, mode 2 also sends.
int InitPeerConnection(int peerId, TandemaWindow ownWindow, TandemaWindow remoteWindow, int mode) {
    if (mode != 1 && mode != 2) return -1;
    Library& l = lib();
    std::vector<IceServer> servers;
    uint64_t token = 0;
    bool real = false, capture = false, ownCamera = false;
    std::string microphone, camera;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!l.initialised || !l.running) return -1;
        servers = l.iceServers;
        token = l.nextSession++;
        real = l.real;
        // Devices are opened for a real, sending connection unless the synthetic source already
        // gives the sound. When it gives the picture alone, the microphone still opens and
        // ownCamera keeps the real camera shut.
        capture = real && mode == 2 && (!l.source || !l.sourceSounds);
        ownCamera = !l.source;
        microphone = l.selectedMicrophone;
        camera = l.selectedCamera;
    }
    if (capture) {
        const DeviceSet devices = loadDevices();
        if (microphone.empty()) microphone = devices.activeMicrophone;
        // The user's choice comes first, then the active camera, then the first one listed. With
        // no camera the id stays empty and ensureCapture opens none.
        if (camera.empty()) camera = devices.activeCamera.empty() && !devices.cameras.empty() ? devices.cameras[0].id
                                                                                           : devices.activeCamera;
        l.ensureCapture(microphone, ownCamera ? camera : std::string());
    }
    // The pipeline is built outside the lock: its threads report through the event thread.
    std::shared_ptr<MediaPeer> media;
    if (real) {
        media = std::make_shared<MediaPeer>(mode, servers, l.reportsFor(peerId, token));
        // Returns before the map is touched, so a peer already open under this id keeps its
        // connection.
        if (!media->ok()) return -1;
    }
    // Declared before the lock, so it is destroyed after the lock is released and the old pipeline
    // does not stop under the mutex. The same order covers `media` on the early return below.
    std::shared_ptr<MediaPeer> replaced;
    std::lock_guard<std::mutex> lock(l.mutex);
    // Checked a second time because the module may have been stopped while the devices and the
    // pipeline were starting.
    if (!l.initialised || !l.running) return -1;
    replaced = std::move(l.peers[peerId].media);
    // A fresh entry clears descriptions, candidates, failure and the remote mute of the earlier
    // connection.
    Peer& peer = l.peers[peerId] = Peer{};
    peer.token = token;
    peer.media = std::move(media);
    peer.ownWindow = ownWindow;
    peer.remoteWindow = remoteWindow;
    if (peer.media) peer.media->setRemoteWindow(remoteWindow, false);
    peer.mode = mode;
    // A far side that never describes itself must not keep the connection.
    if (peer.media) peer.connectBy = std::chrono::steady_clock::now() + kConnectDeadline;
    l.queueEvent(TANDEMA_EVENT_READY_FOR_OFFER, makeRecord(peerId, ""));
    return 0;
}

int UnInitPeerConnection(int peerId) {
    Library& l = lib();
    std::shared_ptr<MediaPeer> media;  // stops after the lock is released
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        Peer* peer = findPeer(l, peerId);
        if (!peer) return -1;
        media = std::move(peer->media);
        l.peers.erase(peerId);
    }
    // Closing a peer queues no event, so the state file is written here, after the lock that
    // tandema_debug_state takes again.
    l.writeStateFile();
    return 0;
}

int CreateOffer(int peerId) {
    Library& l = lib();
    uint64_t token = 0;
    bool refused = false;
    // createOffer waits for webrtcbin, so it runs without the lock, on a shared pointer that keeps
    // the connection alive even if the peer is closed meanwhile.
    if (auto media = realPeer(l, peerId, &token, &refused)) {
        std::string sdp;
        if (!media->createOffer(&sdp) || !reportDescription(l, peerId, token, "offer", sdp)) return -1;
        // Comes after the offer was queued, so the callback gets the description before the
        // candidates that belong to it.
        media->releaseCandidates();
        return 0;
    }
    if (refused) return -1;
    std::lock_guard<std::mutex> lock(l.mutex);
    Peer* peer = findPeer(l, peerId);
    if (!peer) return -1;
    describeLocally(l, peerId, *peer, "offer");
    checkConnected(l, peerId, *peer);
    return 0;
}

int SetRemoteSdp(const TandemaPeerSignal* record) {
    // A candidate record is valid as such but carries no description, so it is refused here along
    // with texts that are not SDP.
    if (!validSignal(record) || isType(record->type, "candidate") || !isSessionDescription(record->sdp)) return -1;
    Library& l = lib();
    uint64_t token = 0;
    bool refused = false;
    if (auto media = realPeer(l, record->peer_id, &token, &refused)) {
        const bool offer = isType(record->type, "offer");
        const std::string sdp = record->sdp, type = record->type;
        const int peerId = record->peer_id;
        std::string answer;
        if (!media->setRemote(offer, sdp, &answer)) return -1;
        {
            std::lock_guard<std::mutex> lock(l.mutex);
            Peer* peer = findPeer(l, peerId);
            // The peer may have been closed or reopened while setRemote waited; the description
            // then belongs to no open connection.
            if (!peer || peer->token != token) return -1;
            peer->remoteType = type;
            peer->remoteSdp = sdp;
            // ICE can begin its checks only now, so the time starts again: a far side that answers
            // after 25 s still gets the full 30 s to connect.
            peer->connectBy = std::chrono::steady_clock::now() + kConnectDeadline;
        }
        if (offer) {
            if (!reportDescription(l, peerId, token, "answer", answer)) return -1;
            // As in CreateOffer, after the description was queued.
            media->releaseCandidates();
        }
        // A far side without VP8 gets sound alone; the classroom repaints the
        // picture it will not get, and the debug state says why.
        if (media->stats().videoRefused) {
            std::fprintf(stderr, "tandema: connection %d: the far side sends no VP8, its picture is refused\n", peerId);
            std::lock_guard<std::mutex> lock(l.mutex);
            // Looked up again because the lock was free in between; a closed or reopened peer gets
            // no event for the old picture.
            Peer* peer = findPeer(l, peerId);
            if (peer && peer->token == token) l.queueEvent(TANDEMA_EVENT_VIDEO_CHANGED, makeRecord(peerId, ""));
        }
        return 0;
    }
    if (refused) return -1;
    std::lock_guard<std::mutex> lock(l.mutex);
    Peer* peer = findPeer(l, record->peer_id);
    if (!peer) return -1;
    peer->remoteType = record->type;
    peer->remoteSdp = record->sdp;
    // The double answers an offer at once. This has to come before checkConnected, which wants a
    // local description too.
    if (isType(record->type, "offer")) describeLocally(l, record->peer_id, *peer, "answer");
    checkConnected(l, record->peer_id, *peer);
    return 0;
}

int AddIceCandidate(const TandemaPeerSignal* record) {
    // Empty text, which WebRTC uses to mark the end of the candidates, is refused as well.
    if (!validSignal(record) || !isType(record->type, "candidate") || record->sdp[0] == '\0') return -1;
    Library& l = lib();
    std::shared_ptr<MediaPeer> media;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        Peer* peer = findPeer(l, record->peer_id);
        // The count runs for the life of the entry and is not reset by a new description, so the
        // 65th candidate is refused until the id is reopened.
        if (!peer || peer->remoteCandidates.size() >= kMaxRemoteCandidates) return -1;
        if (l.real) {
            // Only what a peer's candidate line may hold reaches libnice.
            if (!peer->media || !validCandidate(record->sdp) || record->sdp_mline_index < 0 ||
                record->sdp_mline_index >= kMaxMediaLines) {
                return -1;
            }
            media = peer->media;
        }
        peer->remoteCandidates.push_back({record->sdp_mid, record->sdp_mline_index, record->sdp});
        // For the double this may be the last missing piece. A real connection counts as connected
        // when far media is decoded, not here.
        if (!l.real) checkConnected(l, record->peer_id, *peer);
    }
    // Called with the lock free. The MediaPeer keeps a candidate that comes before the far
    // description until that is set.
    if (media) media->addCandidate(record->sdp_mline_index, record->sdp);
    return 0;
}

int MuteLocalVideo(int off) {
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!l.initialised) return -1;
        // senders() reads the flag for each picture, so this works from the next one on, for all
        // sending connections. It needs no open peer and survives a stop of the module.
        l.localVideoOff = off != 0;
    }
    l.writeStateFile();
    return 0;
}

int MuteLocalAudio(int off) {
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!l.initialised) return -1;
        // Takes effect with the next block of sound, which is then sent as silence.
        l.localAudioOff = off != 0;
    }
    l.writeStateFile();
    return 0;
}

int MuteRemoteVideo(int peerId, int off) {
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    Peer* peer = findPeer(l, peerId);
    if (!peer) return -1;
    // Belongs to this peer alone and is lost when the id is reopened, where the window is shown
    // again.
    peer->remoteVideoOff = off != 0;
    if (peer->media) peer->media->setRemoteWindow(peer->remoteWindow, peer->remoteVideoOff);
    return 0;
}

int GetRecordDeviceList(TandemaDevice** list) {
    return listDevices(list, loadDevices().microphones);
}

int GetVideoDeviceList(TandemaDevice** list) {
    return listDevices(list, loadDevices().cameras);
}

int GetFFRecordDeviceList(TandemaDevice** list) {
    return listDevices(list, loadDevices().recorderMicrophones);
}

// `id` must have room for 128 bytes. The chosen microphone comes before the active one. When
// neither is known the buffer is left as it was and the result is still 0, so a caller should
// clear it beforehand.
int GetActiveRecordDevice(char* id) {
    if (!id) return -1;
    Library& l = lib();
    std::string active;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        active = l.selectedMicrophone;
    }
    if (active.empty()) active = loadDevices().activeMicrophone;
    if (!active.empty()) copyText(id, 128, active);
    return 0;
}

// Follows the same rules as GetActiveRecordDevice, the 128 bytes included.
int GetActiveVideoDevice(char* id) {
    if (!id) return -1;
    Library& l = lib();
    std::string active;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        active = l.selectedCamera;
    }
    if (active.empty()) active = loadDevices().activeCamera;
    if (!active.empty()) copyText(id, 128, active);
    return 0;
}

int SetRecordDevice(const TandemaDevice* device) {
    if (!device || !terminated(device->id, sizeof device->id)) return -1;
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        // The id is not looked up in the device list. An empty one makes later connections use the
        // active microphone again.
        l.selectedMicrophone = device->id;
    }
    l.switchMicrophone(device->id);  // in a call, capture follows at once
    return 0;
}

int SetVideoDevice(const TandemaDevice* device) {
    if (!device || !terminated(device->id, sizeof device->id)) return -1;
    Library& l = lib();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.selectedCamera = device->id;
    }
    // Runs after the lock is released: this stops the running camera, whose callback takes the
    // lock for each picture.
    l.switchCamera(device->id);
    return 0;
}

int StartVideoCaptureTest(int kind, const char* cameraId, TandemaWindow window) {
    const DeviceSet devices = loadDevices();
    if (!cameraId || !containsId(devices.cameras, cameraId)) return -1;
    Library& l = lib();
    // Ends an earlier test before the camera is opened, as both may use the same device.
    StopVideoCaptureTest();
    const uint64_t generation = ++l.videoTestGeneration;
    // The camera's pictures go straight to the window; counted for tests.
    auto show = [&l, window, generation](const uint8_t* i420) {
        std::vector<uint8_t> bgra;
        i420ToBgra(i420, kVideoWidth, kVideoHeight, bgra);
        if (!showInWindow(window, bgra.data(), kVideoWidth, kVideoHeight, kVideoWidth * 4)) return;
        std::lock_guard<std::mutex> lock(l.mutex);
        if (l.videoTestGeneration == generation) ++l.videoTest.shown;
    };
    std::shared_ptr<SyntheticSource> source;
    std::shared_ptr<media::VideoCapture> camera;
    if (devices.fromFile) {
        source = std::make_shared<SyntheticSource>([](const int16_t*, size_t) {},
                                                   [show](const uint8_t* frame, size_t) { show(frame); });
    } else {
        camera = std::make_shared<media::VideoCapture>([show](const media::I420Frame& frame) {
            if (frame.width != kVideoWidth || frame.height != kVideoHeight) return;
            thread_local std::vector<uint8_t> packed;
            packI420(frame, packed);
            show(packed.data());
        });
        if (camera->start(cameraId, kVideoWidth, kVideoHeight, kVideoFps) != 0) return -1;
    }
    std::lock_guard<std::mutex> lock(l.mutex);
    // Here a start or stop has moved the generation on while the camera was opening. The unused
    // source and camera were declared before the lock, so they are stopped after its release.
    if (l.videoTestGeneration != generation) return -1;  // another start came first
    l.videoTest = VideoTest{true, kind, cameraId, window, std::move(source), std::move(camera), 0};
    return 0;
}

int StopVideoCaptureTest(void) {
    Library& l = lib();
    // Both stop outside the lock: their sinks take it.
    std::shared_ptr<SyntheticSource> source;
    std::shared_ptr<media::VideoCapture> camera;
    // Declared after the two pointers, so it is released before they are destroyed. Calling this
    // with no test running does no harm and returns 0.
    std::lock_guard<std::mutex> lock(l.mutex);
    ++l.videoTestGeneration;
    source = std::move(l.videoTest.source);
    camera = std::move(l.videoTest.capture);
    l.videoTest = VideoTest{};
    return 0;
}

int StartRecordTest(const char* microphoneId, TandemaLevelCallback callback) {
    if (!microphoneId || !callback) return -1;
    DeviceSet devices = loadDevices();
    if (!containsId(devices.microphones, microphoneId)) return -1;
    // An empty list would make startRecordTest open a PulseAudio source, so a device file without
    // levels reports a steady 0 instead.
    if (devices.fromFile && devices.levels.empty()) devices.levels.push_back(0);
    return lib().startRecordTest(microphoneId, callback, devices.levels);
}

int StopRecordTest(void) {
    lib().stopRecordTest();
    return 0;
}

const char* tandema_debug_state(void) {
    // The text stays valid until the same thread calls again, and the caller must not free it. Two
    // threads do not disturb each other's result.
    static thread_local std::string text;
    Library& l = lib();
    // Read before `mutex` is taken, so this function does not hold both locks at once.
    const std::string recording = l.recordTestMicrophone();
    cJSON* root = cJSON_CreateObject();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        cJSON* module = cJSON_AddObjectToObject(root, "module");
        cJSON_AddBoolToObject(module, "initialised", l.initialised);
        cJSON_AddBoolToObject(module, "running", l.running);
        cJSON_AddStringToObject(module, "backend", l.real ? "real" : "double");
        cJSON* servers = cJSON_AddArrayToObject(root, "ice_servers");
        for (const IceServer& s : l.iceServers) {
            // The user name and credential fields are left out, since this text also goes to the
            // debug file.
            cJSON* item = cJSON_CreateObject();
            cJSON_AddNumberToObject(item, "kind", s.kind);
            cJSON_AddStringToObject(item, "url", s.url.c_str());
            cJSON_AddItemToArray(servers, item);
        }
        cJSON* peers = cJSON_AddArrayToObject(root, "peers");
        for (const auto& [id, peer] : l.peers) {
            cJSON* item = cJSON_CreateObject();
            cJSON_AddNumberToObject(item, "id", id);
            cJSON_AddStringToObject(item, "own_window", windowText(peer.ownWindow).c_str());
            cJSON_AddStringToObject(item, "remote_window", windowText(peer.remoteWindow).c_str());
            cJSON_AddNumberToObject(item, "mode", peer.mode);
            cJSON_AddStringToObject(item, "local_type", peer.localType.c_str());
            cJSON_AddStringToObject(item, "local_sdp", peer.localSdp.c_str());
            cJSON_AddStringToObject(item, "remote_type", peer.remoteType.c_str());
            cJSON_AddStringToObject(item, "remote_sdp", peer.remoteSdp.c_str());
            cJSON_AddItemToObject(item, "local_candidates", candidatesJson(peer.localCandidates));
            cJSON_AddItemToObject(item, "remote_candidates", candidatesJson(peer.remoteCandidates));
            cJSON_AddBoolToObject(item, "connected", peer.connected);
            cJSON_AddBoolToObject(item, "remote_video_muted", peer.remoteVideoOff);
            cJSON_AddStringToObject(item, "failure", peer.failure.c_str());
            // The "media" object is absent for the double and after a failure, so a reader has to
            // expect peers without it.
            if (peer.media) {
                const PeerStats stats = peer.media->stats();
                cJSON* media = cJSON_AddObjectToObject(item, "media");
                // cJSON keeps numbers as doubles, so counters are exact up to 2^53.
                cJSON_AddNumberToObject(media, "video_frames", static_cast<double>(stats.videoFrames));
                cJSON_AddNumberToObject(media, "video_width", stats.videoWidth);
                cJSON_AddNumberToObject(media, "video_height", stats.videoHeight);
                cJSON_AddNumberToObject(media, "video_checksum", stats.videoChecksum);
                cJSON_AddNumberToObject(media, "video_luma_max", stats.videoLumaMax);
                cJSON_AddNumberToObject(media, "video_shown", static_cast<double>(stats.videoShown));
                cJSON_AddNumberToObject(media, "video_too_large", static_cast<double>(stats.videoTooLarge));
                cJSON_AddBoolToObject(media, "video_refused", stats.videoRefused);
                cJSON_AddNumberToObject(media, "audio_samples", static_cast<double>(stats.audioSamples));
                cJSON_AddNumberToObject(media, "audio_peak", stats.audioPeak);
                cJSON_AddNumberToObject(media, "audio_received_ms", static_cast<double>(stats.audioReceivedMs));
                cJSON_AddNumberToObject(media, "audio_receiving_ms", static_cast<double>(stats.audioReceivingMs));
                cJSON_AddStringToObject(media, "ice_state", stats.iceState.c_str());
                cJSON_AddStringToObject(media, "connection_state", stats.connectionState.c_str());
                cJSON_AddBoolToObject(media, "ice_upnp", stats.iceUpnp);
            }
            cJSON_AddItemToArray(peers, item);
        }
        cJSON* mutes = cJSON_AddObjectToObject(root, "mutes");
        cJSON_AddBoolToObject(mutes, "local_video", l.localVideoOff);
        cJSON_AddBoolToObject(mutes, "local_audio", l.localAudioOff);
        cJSON* devices = cJSON_AddObjectToObject(root, "devices");
        cJSON_AddStringToObject(devices, "camera", l.selectedCamera.c_str());
        cJSON_AddStringToObject(devices, "microphone", l.selectedMicrophone.c_str());
        cJSON* tests = cJSON_AddObjectToObject(root, "tests");
        cJSON* video = cJSON_AddObjectToObject(tests, "video");
        cJSON_AddBoolToObject(video, "running", l.videoTest.running);
        cJSON_AddNumberToObject(video, "kind", l.videoTest.kind);
        cJSON_AddStringToObject(video, "camera", l.videoTest.camera.c_str());
        cJSON_AddStringToObject(video, "window", windowText(l.videoTest.window).c_str());
        cJSON_AddNumberToObject(video, "frames_shown", static_cast<double>(l.videoTest.shown));
        cJSON* record = cJSON_AddObjectToObject(tests, "record");
        cJSON_AddBoolToObject(record, "running", !recording.empty());
        cJSON_AddStringToObject(record, "microphone", recording.c_str());
    }
    char* printed = cJSON_PrintUnformatted(root);
    // Printing gives null when memory runs out; the caller then still gets a valid, empty object.
    text = printed ? printed : "{}";
    cJSON_free(printed);
    cJSON_Delete(root);
    return text.c_str();
}

}  // extern "C"
