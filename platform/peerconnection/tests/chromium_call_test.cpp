// Calls between this library and a browser's own WebRTC stack: headless
// Chromium with a fake camera and a spoken sentence as its microphone, driven
// over the DevTools protocol. The browser and everything it reaches live in
// the test's network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devtools_client.h"
#include "private_network.h"
#include "sound_timeline.h"
#include "tandema_test_support.h"
#include "test_support.h"
#include "turn_server.h"

using namespace tandematest;
using testsupport::SoundTimeline;

namespace {

constexpr int kPeer = 7;
constexpr std::chrono::seconds kBrowserStart{60};
constexpr double kMinCorrelation = 0.8;
constexpr int64_t kMaxMouthToEarMs = 250;
constexpr int64_t kMaxLagMs = 800;
// The most a far jitter buffer may add to its delay once within a sentence.
constexpr int64_t kMaxStepMs = 150;
constexpr int64_t kBlockUs = 10000;
// "From the first second": sound is measured from 1 s after the call is up.
constexpr int64_t kSettleUs = 1000000;
constexpr int64_t kMeasureUs = 6000000;

int64_t monoUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

int64_t realUs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

std::string jsonText(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// 10 ms RMS envelope of 48 kHz samples, smoothed over 50 ms so that a
// concealed packet or two does not decide the comparison.
std::vector<double> envelope(const std::vector<int16_t>& samples) {
    std::vector<double> rms(samples.size() / 480, 0.0);
    for (size_t b = 0; b < rms.size(); ++b) {
        double sum = 0;
        for (size_t i = 0; i < 480; ++i) sum += double(samples[b * 480 + i]) * samples[b * 480 + i];
        rms[b] = std::sqrt(sum / 480);
    }
    std::vector<double> out(rms.size(), 0.0);
    for (size_t i = 0; i < rms.size(); ++i) {
        for (size_t j = i; j < i + 5 && j < rms.size(); ++j) out[i] += rms[j] / 5;
    }
    return out;
}

struct Heard {
    double correlation = -1;
    int64_t lateMs = -1;
    // The best match of each second of the mouth on its own: a gap or a
    // drift shows as a change of lag where the whole matches badly.
    std::string bySecond;
    // Where the match is of two parts at two lags (compare), the two.
    std::string step;
};

Heard bestMatch(const std::vector<double>& mouth, const std::vector<double>& ear) {
    Heard h;
    for (size_t lag = 0; lag <= static_cast<size_t>(kMaxLagMs * 1000 / kBlockUs); ++lag) {
        const double c = correlation(mouth, ear, lag);
        if (c > h.correlation) h.correlation = c, h.lateMs = static_cast<int64_t>(lag) * kBlockUs / 1000;
    }
    return h;
}

// The best match of the ear's envelope to the mouth's within kMaxLagMs.
// A jitter buffer that meets late packets under load plays the rest later by
// what it added: the sentence arrives whole, in two parts at two lags, and no
// single lag fits both. One such step, later by at most kMaxStepMs (never
// earlier: that would be sound lost), with each part a second or more and
// matching on its own, is the sentence heard.
Heard compare(const std::vector<double>& mouth, const std::vector<double>& ear) {
    Heard h = bestMatch(mouth, ear);
    const size_t second = 1000000 / kBlockUs;
    if (h.correlation < kMinCorrelation) {
        Heard best;
        std::string where;
        for (size_t at = second; at + second <= mouth.size() && at < ear.size(); at += 5) {
            const auto cut = static_cast<std::ptrdiff_t>(at);
            const Heard before = bestMatch({mouth.begin(), mouth.begin() + cut}, ear);
            const Heard after = bestMatch({mouth.begin() + cut, mouth.end()}, {ear.begin() + cut, ear.end()});
            if (after.lateMs < before.lateMs || after.lateMs - before.lateMs > kMaxStepMs) continue;
            const double both = std::min(before.correlation, after.correlation);
            if (both <= best.correlation) continue;
            best.correlation = both;
            best.lateMs = after.lateMs;
            char text[96];
            std::snprintf(text, sizeof text, "; one step: %.2f@%lld until %.2f s, %.2f@%lld after", before.correlation,
                          static_cast<long long>(before.lateMs), double(at) * kBlockUs / 1e6, after.correlation,
                          static_cast<long long>(after.lateMs));
            where = text;
        }
        if (best.correlation > h.correlation) {
            h.correlation = best.correlation;
            h.lateMs = best.lateMs;
            h.step = where;
        }
    }
    for (size_t at = 0; at + second <= mouth.size() && at < ear.size(); at += second) {
        const Heard part = bestMatch({mouth.begin() + static_cast<std::ptrdiff_t>(at),
                                      mouth.begin() + static_cast<std::ptrdiff_t>(at + second)},
                                     {ear.begin() + static_cast<std::ptrdiff_t>(at), ear.end()});
        char one[40];
        std::snprintf(one, sizeof one, " %.2f@%lld", part.correlation, static_cast<long long>(part.lateMs));
        h.bySecond += one;
    }
    return h;
}

// The far page: one RTCPeerConnection with the fake camera and microphone,
// the far sound played out (to the browser's PULSE_SINK), and the
// microphone's envelope as the page's audio graph reads it, stamped on the
// wall clock (the minimum of receive time minus frame time over many
// messages). Everything the page tells the test goes through the binding
// toHost.
const char* const kPage = R"js(
window.far = {
  mouth: [], offsetUs: Infinity,
  say(message) { toHost(JSON.stringify(message)); },
  async start(config) {
    this.stream = await navigator.mediaDevices.getUserMedia(
        {audio: {echoCancellation: false, noiseSuppression: false, autoGainControl: false},
         video: {width: 320, height: 240}});
    const pc = this.pc = new RTCPeerConnection(config);
    for (const track of this.stream.getTracks()) pc.addTrack(track, this.stream);
    pc.onicecandidate = e => {
      if (e.candidate && e.candidate.candidate)
        this.say({kind: 'candidate', candidate: e.candidate.candidate, mid: e.candidate.sdpMid,
                  index: e.candidate.sdpMLineIndex});
    };
    pc.onconnectionstatechange = () => this.say({kind: 'state', state: pc.connectionState});
    pc.onicegatheringstatechange = () => {
      if (pc.iceGatheringState === 'complete') this.say({kind: 'gathered'});
    };
    pc.ontrack = e => {
      const element = document.createElement(e.track.kind);
      element.srcObject = new MediaStream([e.track]);
      element.autoplay = true;
      document.body.appendChild(element);
      element.play();
    };
    this.readMouth(new MediaStreamTrackProcessor({track: this.stream.getAudioTracks()[0].clone()}).readable.getReader());
  },
  async readMouth(reader) {
    for (;;) {
      const {value, done} = await reader.read();
      if (done) return;
      const n = value.numberOfFrames, samples = new Float32Array(n);
      value.copyTo(samples, {planeIndex: 0, format: 'f32-planar'});
      let sum = 0;
      for (const v of samples) sum += v * v;
      // Capture stamps count from the track's start: placed on the wall clock
      // by the read that came soonest after its capture.
      const readUs = (performance.timeOrigin + performance.now()) * 1000;
      this.offsetUs = Math.min(this.offsetUs, readUs - value.timestamp - n * 1e6 / value.sampleRate);
      this.mouth.push([value.timestamp, n, sum]);
      value.close();
    }
  },
  // What the browser's offer carries beyond one sound and one picture:
  // {video: mime type of its only picture codec, channel: a data channel,
  // third: a second camera stream}. Opus and VP8 alone otherwise, so that
  // the offer fits the signalling record.
  shapeOffer(extras) {
    if (extras.channel) this.channel = this.pc.createDataChannel('chat');
    if (extras.third) this.pc.addTrack(this.stream.getVideoTracks()[0].clone(), this.stream);
    for (const t of this.pc.getTransceivers()) {
      const kind = t.sender.track.kind;
      const wanted = kind === 'audio' ? 'audio/opus' : (extras.video || 'video/VP8');
      const codecs = RTCRtpReceiver.getCapabilities(kind).codecs.filter(c => c.mimeType === wanted);
      t.setCodecPreferences(wanted === 'video/H264' ? codecs.slice(0, 1) : codecs);
    }
  },
  async offer() {
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    return offer.sdp;
  },
  async remote(type, sdp) {
    await this.pc.setRemoteDescription({type, sdp});
    if (type !== 'offer') return '';
    const answer = await this.pc.createAnswer();
    await this.pc.setLocalDescription(answer);
    return answer.sdp;
  },
  async candidate(candidate, mid, index) {
    await this.pc.addIceCandidate({candidate, sdpMid: mid, sdpMLineIndex: index});
  },
  // 10 ms power envelope (RMS, 16-bit scale) of the microphone from fromMs
  // (wall clock), `count` blocks.
  // 10 ms RMS envelope (16-bit scale) of the microphone from fromUs (wall
  // clock) on, by the capture's own time stamps.
  mouthEnvelope(fromUs, count) {
    const sum = new Array(count).fill(0), n = new Array(count).fill(0);
    for (const [at, frames, energy] of this.mouth) {
      const block = Math.floor((at + this.offsetUs - fromUs) / 10000);
      if (block >= 0 && block < count) sum[block] += energy, n[block] += frames;
    }
    return sum.map((e, i) => n[i] ? Math.sqrt(e / n[i]) * 32768 : 0);
  },
  async received() {
    const out = {video_frames: 0, audio_samples: 0, codecs: [], pair: ''};
    const stats = await this.pc.getStats();
    stats.forEach(s => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') out.video_frames = s.framesDecoded || 0;
      if (s.type === 'inbound-rtp' && s.kind === 'audio') out.audio_samples = s.totalSamplesReceived || 0;
      if (s.type === 'codec') out.codecs.push(s.mimeType);
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') {
        const local = stats.get(s.localCandidateId), remote = stats.get(s.remoteCandidateId);
        out.pair = (local ? local.candidateType : '?') + '-' + (remote ? remote.candidateType : '?');
      }
    });
    return out;
  },
};
)js";

// Serves one empty page on 127.0.0.1 (a page of a loopback origin may use
// the camera and microphone; about:blank may not) until destroyed.
class PageServer {
public:
    PageServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;  // shut down
                char request[4096];
                (void)recv(c, request, sizeof request, 0);
                static const char reply[] =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
                    "<html><body></body></html>";
                (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~PageServer() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Headless Chromium in its own process group, its own profile, fake media
// devices, and one page on about:blank attached over DevTools.
class Chromium {
public:
    Chromium(const std::string& microphoneWav, const std::string& playoutSink) {
        std::vector<std::string> argv{"/usr/bin/chromium",
                                      "--headless",
                                      "--remote-debugging-port=0",
                                      "--user-data-dir=" + dir_.file("profile"),
                                      "--no-first-run",
                                      "--disable-gpu",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--disable-features=WebRtcHideLocalIpsWithMdns,NetworkTimeServiceQuerying,MediaRouter,DialMediaRouteProvider",
                                      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                      "--no-proxy-server",
                                      "--autoplay-policy=no-user-gesture-required",
                                      "--use-fake-device-for-media-stream",
                                      "--use-fake-ui-for-media-stream",
                                      "--use-file-for-fake-audio-capture=" + microphoneWav};
        if (geteuid() == 0) argv.push_back("--no-sandbox");
        argv.push_back("about:blank");
        std::vector<std::string> env{"PULSE_SINK=" + playoutSink, "HOME=" + dir_.path(), "TMPDIR=" + dir_.path()};
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "PULSE_SINK=", 11) && std::strncmp(*e, "HOME=", 5) && std::strncmp(*e, "TMPDIR=", 7))
                env.push_back(*e);
        }
        std::vector<char*> args, envp;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        // The far side stands for another person's machine: the test's busy
        // loops load ours, not theirs. Its threads inherit the lowest
        // real-time priority, above every ordinary thread; where that is not
        // allowed it starts as an ordinary program.
        sched_param raised{};
        raised.sched_priority = 1;
        posix_spawnattr_setschedpolicy(&attr, SCHED_RR);
        posix_spawnattr_setschedparam(&attr, &raised);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSCHEDULER);
        if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) {
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(err[1]);
        stderr_ = err[0];
        if (pid_ > 0) ready_ = attach();
    }

    ~Chromium() { stop(); }

    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }

    // Ends the browser at once, as a closed tab or a crash would end its side.
    void stop() {
        devtools_.Close();
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (stderr_ >= 0) close(stderr_);
        stderr_ = -1;
    }

    // Runs `expression` in the page, waiting for its promise; its value in `out`.
    bool eval(const std::string& expression, Json::Value* out = nullptr) {
        Json::Value params(Json::objectValue), result;
        params["expression"] = expression;
        params["awaitPromise"] = true;
        params["returnByValue"] = true;
        if (!devtools_.Call("Runtime.evaluate", params, session_, &result,
                            static_cast<int>(std::chrono::milliseconds(kWait).count()))) {
            why_ = "no reply to " + expression.substr(0, 60);
            return false;
        }
        if (result.isMember("exceptionDetails")) {
            why_ = jsonText(result["exceptionDetails"]);
            return false;
        }
        if (out) *out = result["result"]["value"];
        return true;
    }

    // The page's next message, or null after `timeout`.
    Json::Value next(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [this] { return !messages_.empty(); })) return Json::Value();
        Json::Value v = messages_.front();
        messages_.pop_front();
        return v;
    }

    std::string log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_.size() > 4000 ? log_.substr(log_.size() - 4000) : log_;
    }

private:
    bool attach() {
        // The browser names its DevTools address on its error output.
        const std::string marker = "DevTools listening on ";
        std::string pending, ws;
        const auto deadline = std::chrono::steady_clock::now() + kBrowserStart;
        while (ws.empty() && std::chrono::steady_clock::now() < deadline) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(stderr_, &set);
            timeval tv{0, 200000};
            if (select(stderr_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(stderr_, chunk, sizeof chunk);
            if (n <= 0) break;
            pending.append(chunk, static_cast<size_t>(n));
            const size_t at = pending.find(marker);
            const size_t nl = at == std::string::npos ? at : pending.find('\n', at);
            if (nl != std::string::npos) ws = pending.substr(at + marker.size(), nl - at - marker.size());
        }
        log_ = pending;
        reader_ = std::thread([this] {
            char chunk[4096];
            for (ssize_t n; (n = read(stderr_, chunk, sizeof chunk)) > 0;) {
                std::lock_guard<std::mutex> lock(mutex_);
                log_.append(chunk, static_cast<size_t>(n));
            }
        });
        if (ws.empty()) return why_ = "no DevTools address: " + pending, false;
        if (!devtools_.Connect(ws, [this](const std::string& method, const Json::Value& params, const std::string&) {
                if (method != "Runtime.bindingCalled" || params["name"].asString() != "toHost") return;
                Json::Value message;
                Json::CharReaderBuilder b;
                std::string errors;
                std::istringstream in(params["payload"].asString());
                if (!Json::parseFromStream(b, in, &message, &errors)) return;
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(message);
                changed_.notify_all();
            }))
            return why_ = "no DevTools connection", false;
        Json::Value target, attached;
        Json::Value create(Json::objectValue);
        create["url"] = "about:blank";
        if (!devtools_.Call("Target.createTarget", create, "", &target)) return why_ = "no page", false;
        Json::Value attach(Json::objectValue);
        attach["targetId"] = target["targetId"];
        attach["flatten"] = true;
        if (!devtools_.Call("Target.attachToTarget", attach, "", &attached)) return why_ = "not attached", false;
        session_ = attached["sessionId"].asString();
        Json::Value binding(Json::objectValue);
        binding["name"] = "toHost";
        if (!devtools_.Call("Runtime.enable", Json::Value(Json::objectValue), session_) ||
            !devtools_.Call("Runtime.addBinding", binding, session_))
            return why_ = "no binding", false;
        Json::Value navigate(Json::objectValue);
        navigate["url"] = page_.url();
        if (!devtools_.Call("Page.navigate", navigate, session_)) return why_ = "no navigation", false;
        // The page is ours once it has loaded; the binding outlives the navigation.
        const auto loadDeadline = std::chrono::steady_clock::now() + kBrowserStart;
        Json::Value loaded;
        while (!(eval("location.href + ' ' + document.readyState", &loaded) &&
                 loaded.asString() == page_.url() + " complete")) {
            if (std::chrono::steady_clock::now() > loadDeadline)
                return why_ = "page not loaded: " + jsonText(loaded) + " " + why_, false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return eval(kPage);
    }

    PageServer page_;

    testsupport::TempDir dir_;
    pid_t pid_ = -1;
    int stderr_ = -1;
    bool ready_ = false;
    std::string why_;
    browser_internal::DevToolsClient devtools_;
    std::string session_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Json::Value> messages_;
    std::string log_;
};

// What our library's event thread hands over, taken by the test's thread.
struct OurSide {
    EventLog log;
    std::mutex mutex;
    std::deque<TandemaPeerSignal> outgoing;
    std::atomic<int64_t> connectedUs{-1};
    std::vector<std::string> sent;  // the test thread's

    OurSide() {
        log.hook = [this](int event, const TandemaPeerSignal& record) {
            if (record.peer_id != kPeer) return;
            if (event == TANDEMA_EVENT_LOCAL_DESCRIPTION || event == TANDEMA_EVENT_LOCAL_CANDIDATE) {
                std::lock_guard<std::mutex> lock(mutex);
                outgoing.push_back(record);
            } else if (event == TANDEMA_EVENT_VIDEO_CHANGED && connectedUs < 0) {
                connectedUs = monoUs();
            }
        };
    }
    std::deque<TandemaPeerSignal> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::deque<TandemaPeerSignal> out;
        out.swap(outgoing);
        return out;
    }
};

std::string ourFailure() {
    tandematest::Json state = debugState();
    return textAt(findPeer(state.get(), kPeer), "failure");
}

struct CallOptions {
    bool weOffer = true;
    Json::Value browserConfig = Json::Value(Json::objectValue);  // RTCConfiguration
    std::vector<TandemaIceServer> ourServers;
    bool ourRelayOnly = false;  // only our relay candidates reach the browser
    Json::Value browserOffer = Json::Value(Json::objectValue);  // far.shapeOffer's extras
    // The browser's description reaches us once it has gathered, after all
    // its candidates: they wait for it, and for our gathering when it offers.
    bool browserCandidatesFirst = false;
};

struct CallResult {
    std::string error;
    int64_t connectMs = -1;
};

// A call between our library (peer kPeer) and the page, signalling passed by
// this thread until both sides are connected and each decodes the other's
// picture and sound. Our module stays up for the caller's measurements.
class BrowserCall {
public:
    BrowserCall(Chromium& browser, OurSide& ours) : browser_(browser), ours_(ours) {}

    CallResult connect(const CallOptions& options) {
        CallResult r;
        relayOnly_ = options.ourRelayOnly;
        candidatesFirst_ = options.browserCandidatesFirst;
        const int64_t start = monoUs();
        if (!browser_.eval("far.start(" + jsonText(options.browserConfig) + ")"))
            return r.error = "page start: " + browser_.why(), r;
        if (InitModule(EventLog::callback, 0, 0) != 0 || InitWebrtcModule(0, 0) != 0)
            return r.error = "module start", r;
        if (!options.ourServers.empty() &&
            InitTurnSerUrl(options.ourServers.data(), static_cast<int>(options.ourServers.size())) != 0)
            return r.error = "servers", r;
        if (InitPeerConnection(kPeer, nullptr, nullptr, 2) != 0) return r.error = "init", r;
        if (options.weOffer) {
            if (CreateOffer(kPeer) != 0) return r.error = "offer", r;
        } else {
            if (!browser_.eval("far.shapeOffer(" + jsonText(options.browserOffer) + ")"))
                return r.error = "offer shape: " + browser_.why(), r;
            Json::Value sdp;
            if (!browser_.eval("far.offer()", &sdp)) return r.error = "browser offer: " + browser_.why(), r;
            if (candidatesFirst_ && !candidatesBeforeDescription())
                return r.error = "the browser did not gather", r;
            if (!toUs("offer", sdp.asString())) return r.error = "the browser's offer was refused", r;
        }
        bool browserConnected = false;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const std::string e = pump(); !e.empty()) return r.error = e, r;
            const Json::Value m = browser_.next(std::chrono::milliseconds(20));
            if (m.isObject()) {
                if (m["kind"] == "state") {
                    browserConnected = m["state"] == "connected";
                    if (m["state"] == "failed") return r.error = "the browser's connection failed", r;
                } else if (m["kind"] == "candidate") {
                    toUsCandidate(m);
                }
            }
            if (!ourFailure().empty())
                return r.error = "our connection failed: " + ourFailure() + "; browser candidates " +
                                 jsonText(candidatesJson()) + ", browser state " + browserState() + ", ours " + tandema_debug_state(), r;
            if (browserConnected && ours_.connectedUs >= 0) break;
        }
        if (!browserConnected || ours_.connectedUs < 0)
            return r.error = "not connected: " + std::string(tandema_debug_state()), r;
        r.connectMs = (std::max<int64_t>(ours_.connectedUs, monoUs()) - start) / 1000;
        connectedUs_ = monoUs();
        return r;
    }

    // Signalling keeps flowing (late candidates) while the call runs.
    std::string pump() {
        for (const TandemaPeerSignal& record : ours_.take()) {
            if (std::strcmp(record.type, "candidate") == 0) {
                if (relayOnly_ && !std::strstr(record.sdp, " typ relay")) continue;
                ours_.sent.push_back(record.sdp);
                if (!browser_.eval("far.candidate(" + jsonText(record.sdp) + "," + jsonText(record.sdp_mid) + "," +
                                   std::to_string(record.sdp_mline_index) + ")"))
                    return "the browser refused our candidate " + std::string(record.sdp) + ": " + browser_.why();
            } else {
                Json::Value answer;
                if (!browser_.eval("far.remote(" + jsonText(record.type) + "," + jsonText(record.sdp) + ")", &answer))
                    return "the browser refused our " + std::string(record.type) + ": " + browser_.why();
                if (answer.asString().empty()) continue;
                if (candidatesFirst_ && !candidatesBeforeDescription()) return "the browser did not gather";
                if (!toUs("answer", answer.asString())) return "the browser's answer was refused";
            }
        }
        return "";
    }

    // Each side decodes the other's picture and sound; the browser shows which codecs.
    std::string mediaFlowsBothWays(Json::Value* received) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const std::string e = pump(); !e.empty()) return e;
            Json::Value got;
            if (!browser_.eval("far.received()", &got)) return browser_.why();
            tandematest::Json state = debugState();
            const cJSON* media = cJSON_GetObjectItemCaseSensitive(findPeer(state.get(), kPeer), "media");
            const cJSON* frames = cJSON_GetObjectItemCaseSensitive(media, "video_frames");
            const cJSON* peak = cJSON_GetObjectItemCaseSensitive(media, "audio_peak");
            *received = got;
            if (got["video_frames"].asInt() >= 10 && got["audio_samples"].asInt() >= 48000 && cJSON_IsNumber(frames) &&
                frames->valuedouble >= 10 && cJSON_IsNumber(peak) && peak->valuedouble > 1000)
                return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return "no media both ways: browser " + jsonText(*received) + ", ours " + tandema_debug_state();
    }

    int64_t connectedUs() const { return connectedUs_; }

    Json::Value candidatesJson() const {
        Json::Value out(Json::objectValue);
        for (const std::string& c : candidates_) out["given"].append(c);
        for (const std::string& c : refused_) out["refused"].append(c);
        for (const std::string& c : ours_.sent) out["ours"].append(c);
        return out;
    }
    std::string browserState() {
        Json::Value v;
        browser_.eval("JSON.stringify({ice: far.pc.iceConnectionState, gathering: far.pc.iceGatheringState, "
                      "remote: far.pc.remoteDescription && far.pc.remoteDescription.sdp.length})", &v);
        return v.asString();
    }
    const std::vector<std::string>& browserCandidates() const { return candidates_; }

private:
    // Every candidate the browser gathers for its description, given to us
    // before that description.
    bool candidatesBeforeDescription() {
        std::vector<Json::Value> early;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            const Json::Value m = browser_.next(std::chrono::milliseconds(20));
            if (m.isObject() && m["kind"] == "candidate") early.push_back(m);
            if (m.isObject() && m["kind"] == "gathered") break;
        }
        for (const Json::Value& m : early) toUsCandidate(m);
        return true;
    }

    void toUsCandidate(const Json::Value& m) {
        const TandemaPeerSignal c =
            signal(kPeer, "candidate", m["candidate"].asString(), m["mid"].asString(), m["index"].asInt());
        candidates_.push_back(m["candidate"].asString());
        if (AddIceCandidate(&c) != 0) refused_.push_back(m["candidate"].asString());
    }

    bool toUs(const char* type, const std::string& sdp) {
        if (sdp.size() >= sizeof(TandemaPeerSignal::sdp)) {
            std::fprintf(stderr, "the browser's %s is %zu bytes\n", type, sdp.size());
            return false;
        }
        const TandemaPeerSignal record = signal(kPeer, type, sdp);
        return SetRemoteSdp(&record) == 0;
    }

    Chromium& browser_;
    OurSide& ours_;
    int64_t connectedUs_ = -1;
    bool relayOnly_ = false;
    bool candidatesFirst_ = false;
    std::vector<std::string> candidates_, refused_;
};

// A sentence as espeak-ng speaks it, at 48 kHz, in `dir` as `name`.wav,
// after `leadMs` of silence.
std::string sentence(const testsupport::TempDir& dir, const std::string& name, const std::string& text,
                     int leadMs = 0) {
    const std::string raw = dir.file(name + "_raw.wav"), wav = dir.file(name + ".wav");
    const std::string lead = leadMs > 0 ? "adelay=" + std::to_string(leadMs) + ":all=1," : "";
    const int spoken = std::system(("espeak-ng -s 150 -w " + raw + " '" + text + "' && ffmpeg -loglevel error -i " +
                                    raw + " -af " + lead + "apad=pad_dur=0.5 -ar 48000 -ac 1 " + wav)
                                       .c_str());
    return spoken == 0 ? wav : "";
}

// Each side's ears and mouths as null sinks on the run's daemon, our module
// with its own microphone and playout, Chromium playing the far sound into
// its own sink.
class ChromiumCall : public ::testing::Test {
protected:
    void SetUp() override {
        const char* server = std::getenv("PULSE_SERVER");
        if (!server || !*server || std::system("pactl info >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no PulseAudio daemon; run under scripts/pulse.sh";
        if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium";
        ASSERT_TRUE(ourMouth_.ok() && ourEar_.ok() && browserEar_.ok());
        // The ears run from before the call, as sound cards do: a null sink
        // nobody listens to renders in blocks of about 2 s, and a playout that
        // joins it waits for the next one with its sound held back. Listened
        // to, it renders in small blocks.
        ourEarAwake_ = std::make_unique<SoundTimeline>(ourEar_.monitor());
        browserEarAwake_ = std::make_unique<SoundTimeline>(browserEar_.monitor());
        ASSERT_TRUE(ourEarAwake_->ok() && browserEarAwake_->ok());
        // Each side speaks its own sentence: the browser loops its file, and
        // ours said back to us through our speaker is an echo our capture
        // rightly cancels.
        // Ours starts with silence: a player's start makes our mouth's null
        // sink rewind, and what our capture had read of it comes again; in
        // the lead that happens before the voice.
        wav_ = sentence(dir_, "ours", "The quick brown fox jumps over the lazy dog, and then it rests a while.",
                        static_cast<int>(kLeadUs / 1000));
        farWav_ = sentence(dir_, "far", "She sells sea shells by the sea shore, and the waves carry them away.");
        ASSERT_FALSE(wav_.empty() || farWav_.empty()) << "espeak-ng or ffmpeg";
        savedSink_ = std::getenv("PULSE_SINK") ? std::getenv("PULSE_SINK") : "";
        setenv("PULSE_SINK", ourEar_.name().c_str(), 1);
        setenv("TANDEMA_SYNTHETIC_MEDIA", "camera", 1);
        TandemaDevice mic{};
        std::snprintf(mic.id, sizeof mic.id, "%s", ourMouth_.monitor().c_str());
        SetRecordDevice(&mic);
        browser_ = std::make_unique<Chromium>(farWav_, browserEar_.name());
        ASSERT_TRUE(browser_->ready()) << browser_->why() << "\n" << browser_->log();
    }

    void TearDown() override {
        UnWebrtcModule();
        TandemaDevice none{};
        SetRecordDevice(&none);
        unsetenv("TANDEMA_SYNTHETIC_MEDIA");
        if (savedSink_.empty()) unsetenv("PULSE_SINK");
        else setenv("PULSE_SINK", savedSink_.c_str(), 1);
        if (HasFailure() && browser_) std::fprintf(stderr, "browser log:\n%s\n", browser_->log().c_str());
        browser_.reset();
    }

    // Our sentence spoken into our microphone, as heard at the browser's ear.
    Heard browserHears(BrowserCall& call) {
        SoundTimeline mouth(ourMouth_.monitor()), ear(browserEar_.monitor());
        EXPECT_TRUE(mouth.ok() && ear.ok());
        const int64_t from = std::max(monoUs(), call.connectedUs() + kSettleUs);
        // A monitor starts to deliver when its sink next wakes: wait for both.
        while (!(mouth.reached(from) && ear.reached(from)) && monoUs() < from + 60000000) {
            call.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const int64_t spoke = monoUs() + kLeadUs;
        std::thread speaker([&] { std::system(("paplay -d " + ourMouth_.name() + " " + wav_).c_str()); });
        const int64_t until = spoke + kMeasureUs;
        while (!(mouth.reached(until + kMaxLagMs * 1000) && ear.reached(until + kMaxLagMs * 1000)) &&
               monoUs() < until + 60000000) {
            call.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        speaker.join();
        return compare(envelope(mouth.between(spoke, until)), envelope(ear.between(spoke, until + kMaxLagMs * 1000)));
    }

    // The browser's sentence (its microphone as its page reads it), as heard at our ear.
    Heard weHear(BrowserCall& call) {
        SoundTimeline ear(ourEar_.monitor());
        EXPECT_TRUE(ear.ok());
        const int64_t from = std::max(monoUs(), call.connectedUs() + kSettleUs);
        const int64_t until = from + kMeasureUs;
        while (!ear.reached(until + kMaxLagMs * 1000) && monoUs() < until + 60000000) {
            call.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const int blocks = static_cast<int>((until - from) / kBlockUs);
        Json::Value mouthBlocks;
        // The page stamps on the wall clock, our recording on the monotonic one.
        const int64_t wallMinusMono = realUs() - monoUs();
        EXPECT_TRUE(browser_->eval("far.mouthEnvelope(" + std::to_string(from + wallMinusMono) + "," +
                                       std::to_string(blocks) + ")",
                                   &mouthBlocks))
            << browser_->why();
        std::vector<double> rms;
        for (const Json::Value& v : mouthBlocks) rms.push_back(v.asDouble());
        std::vector<double> mouth(rms.size(), 0.0);
        for (size_t i = 0; i < rms.size(); ++i) {
            for (size_t j = i; j < i + 5 && j < rms.size(); ++j) mouth[i] += rms[j] / 5;
        }
        const auto earEnv = envelope(ear.between(from, until + kMaxLagMs * 1000));
        return compare(mouth, earEnv);
    }

    static constexpr int64_t kLeadUs = 1500000;
    testsupport::TempDir dir_;
    NullSink ourMouth_{"our_mouth"}, ourEar_{"our_ear"}, browserEar_{"browser_ear"};
    std::unique_ptr<SoundTimeline> ourEarAwake_, browserEarAwake_;
    std::string wav_, farWav_, savedSink_;
    std::unique_ptr<Chromium> browser_;
};


void expectHeard(const char* who, const Heard& h) {
    std::fprintf(stderr, "%s: envelope correlation %.3f, mouth to ear %lld ms (by second:%s%s)\n", who,
                 h.correlation, static_cast<long long>(h.lateMs), h.bySecond.c_str(), h.step.c_str());
    EXPECT_GE(h.correlation, kMinCorrelation) << who;
    EXPECT_LE(h.lateMs, kMaxMouthToEarMs) << who;
}

// Both ways round: each side decodes the other's VP8 and Opus, and each hears
// the other's sentence whole and within the mouth-to-ear budget from the
// first second of the call.
struct VoiceCase {
    const char* name;
    bool weOffer;
    bool busy;  // beside busy loops on every core, twice over
};
void PrintTo(const VoiceCase& c, std::ostream* out) { *out << c.name; }

class ChromiumVoice : public ChromiumCall, public ::testing::WithParamInterface<VoiceCase> {};

// Busy loops of the test's own, from construction to destruction.
class BusyMachine {
public:
    explicit BusyMachine(bool on) {
        const unsigned n = on ? 2 * std::max(1u, std::thread::hardware_concurrency()) : 0;
        for (unsigned i = 0; i < n; ++i) {
            loops_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
        }
    }
    ~BusyMachine() {
        stop_ = true;
        for (std::thread& t : loops_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

TEST_P(ChromiumVoice, EachSideHearsAndSeesTheOther) {
    const VoiceCase& c = GetParam();
    OurSide ours;
    BrowserCall call(*browser_, ours);
    CallOptions options;
    options.weOffer = c.weOffer;
    const CallResult r = call.connect(options);
    ASSERT_EQ(r.error, "");
    std::fprintf(stderr, "connected in %lld ms\n", static_cast<long long>(r.connectMs));
    Json::Value received;
    ASSERT_EQ(call.mediaFlowsBothWays(&received), "");
    std::string codecs = jsonText(received["codecs"]);  // mime types' case varies
    std::transform(codecs.begin(), codecs.end(), codecs.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(codecs.find("video/vp8"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("audio/opus"), std::string::npos) << codecs;
    BusyMachine busy(c.busy);
    expectHeard("the browser hears us", browserHears(call));
    expectHeard("we hear the browser", weHear(call));
}

const auto voiceCaseName = [](const ::testing::TestParamInfo<VoiceCase>& info) { return info.param.name; };

INSTANTIATE_TEST_SUITE_P(ChromiumCall, ChromiumVoice,
                         ::testing::Values(VoiceCase{"WeOffer", true, false},
                                           VoiceCase{"TheBrowserOffers", false, false}),
                         voiceCaseName);

// Beside busy loops only our side is loaded: the browser stands for the
// other person's machine and runs raised.
INSTANTIATE_TEST_SUITE_P(ChromiumCallLoaded, ChromiumVoice,
                         ::testing::Values(VoiceCase{"BesideBusyLoops", true, true}), voiceCaseName);

// The browser told to use its TURN server alone: every path goes through the
// relay, and the call connects, also when only our relay candidates reach
// the browser. coturn relays on an address neither side gathers on: on the
// test address the browser's permission for our relay candidate would also
// let our host candidate through, and the call would connect without our
// allocation ever admitting the browser's relay.
struct RelayCase {
    const char* name;
    bool weOffer;
    bool ourRelayOnly;  // only our relay candidates reach the browser
    bool browserCandidatesFirst;
};
void PrintTo(const RelayCase& c, std::ostream* out) { *out << c.name; }

class ChromiumRelay : public ChromiumCall, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(ChromiumRelay, ARelayOnlyBrowserConnects) {
    testsupport::TurnServer turn("pupil", "chalk", "tandema.test", testsupport::TurnServer::Place::UnlistedAddress);
    ASSERT_TRUE(turn.ready()) << "coturn did not start";
    OurSide ours;
    BrowserCall call(*browser_, ours);
    CallOptions options;
    Json::Value server(Json::objectValue);
    server["urls"] = turn.url();
    server["username"] = turn.user();
    server["credential"] = turn.password();
    options.browserConfig["iceServers"].append(server);
    options.browserConfig["iceTransportPolicy"] = "relay";
    options.ourServers.push_back(iceServer(TANDEMA_ICE_TURN, turn.url(), turn.user(), turn.password()));
    options.weOffer = GetParam().weOffer;
    options.ourRelayOnly = GetParam().ourRelayOnly;
    options.browserCandidatesFirst = GetParam().browserCandidatesFirst;
    const CallResult r = call.connect(options);
    ASSERT_EQ(r.error, "");
    std::fprintf(stderr, "connected through the relay in %lld ms\n", static_cast<long long>(r.connectMs));
    Json::Value received;
    ASSERT_EQ(call.mediaFlowsBothWays(&received), "");
    if (GetParam().ourRelayOnly) {
        EXPECT_EQ(received["pair"].asString(), "relay-relay") << jsonText(received);
    } else {
        EXPECT_EQ(received["pair"].asString().substr(0, 6), "relay-") << jsonText(received);
    }
}

INSTANTIATE_TEST_SUITE_P(ChromiumCall, ChromiumRelay,
                         ::testing::Values(RelayCase{"AllOurCandidates", true, false, false},
                                           RelayCase{"OurRelayCandidatesOnly", true, true, false},
                                           RelayCase{"TheBrowserOffersAllOurCandidates", false, false, false},
                                           RelayCase{"TheBrowserOffersOurRelayCandidatesOnly", false, true, false},
                                           RelayCase{"TheBrowsersCandidatesBeforeItsAnswer", true, true, true},
                                           RelayCase{"TheBrowsersCandidatesBeforeItsOffer", false, true, true}),
                         [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

// A browser's offer with more than we speak still gets a call: the lines we
// do not take are refused in our answer, the rest carries sound and picture.
struct ExtraCase {
    const char* name;
    const char* extras;  // JSON for far.shapeOffer
};
void PrintTo(const ExtraCase& c, std::ostream* out) { *out << c.name; }

class ChromiumExtras : public ChromiumCall, public ::testing::WithParamInterface<ExtraCase> {};

TEST_P(ChromiumExtras, TheCallStillCarriesSoundAndPicture) {
    OurSide ours;
    BrowserCall call(*browser_, ours);
    CallOptions options;
    options.weOffer = false;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(GetParam().extras);
    ASSERT_TRUE(Json::parseFromStream(b, in, &options.browserOffer, &errors));
    const CallResult r = call.connect(options);
    ASSERT_EQ(r.error, "");
    Json::Value received;
    // Sound and picture both ways; how whole the sound is, the voice cases tell.
    ASSERT_EQ(call.mediaFlowsBothWays(&received), "");
}

const auto extraCaseName = [](const ::testing::TestParamInfo<ExtraCase>& info) { return info.param.name; };

INSTANTIATE_TEST_SUITE_P(ChromiumCall, ChromiumExtras, ::testing::Values(ExtraCase{"AFarDataChannel", R"({"channel": true})"},
                                                                           ExtraCase{"AThirdStream", R"({"third": true})"}),
                         extraCaseName);


// A browser that offers H.264 alone for pictures gets sound both ways and a
// clear refusal of the picture in the peer's debug state.
TEST_F(ChromiumCall, AnH264OnlyBrowserGetsSoundAndAPictureRefusal) {
    OurSide ours;
    BrowserCall call(*browser_, ours);
    CallOptions options;
    options.weOffer = false;
    options.browserOffer["video"] = "video/H264";
    const CallResult r = call.connect(options);
    ASSERT_EQ(r.error, "");
    expectHeard("we hear the browser", weHear(call));
    expectHeard("the browser hears us", browserHears(call));
    tandematest::Json state = debugState();
    const cJSON* peer = findPeer(state.get(), kPeer);
    EXPECT_TRUE(boolAt(cJSON_GetObjectItemCaseSensitive(peer, "media"), "video_refused")) << tandema_debug_state();
    EXPECT_EQ(textAt(peer, "local_sdp").find("H264"), std::string::npos) << "the answer takes H.264";
}

// A far tab that closes is noticed within 10 s: event 19 comes again for the
// peer and its connection is freed.
TEST_F(ChromiumCall, AClosedTabIsNoticedWithinTenSeconds) {
    OurSide ours;
    BrowserCall call(*browser_, ours);
    const CallResult r = call.connect(CallOptions());
    ASSERT_EQ(r.error, "");
    Json::Value received;
    ASSERT_EQ(call.mediaFlowsBothWays(&received), "");
    const size_t before = ours.log.count(TANDEMA_EVENT_VIDEO_CHANGED);
    const int64_t closed = monoUs();
    browser_->stop();
    ASSERT_TRUE(ours.log.waitFor([before](const std::vector<Event>& events) {
        return std::count_if(events.begin(), events.end(), [](const Event& e) {
                   return e.event == TANDEMA_EVENT_VIDEO_CHANGED && e.record.peer_id == kPeer;
               }) > static_cast<long>(before);
    })) << "never noticed";
    const int64_t noticedMs = (monoUs() - closed) / 1000;
    std::fprintf(stderr, "the closed tab was noticed after %lld ms\n", static_cast<long long>(noticedMs));
    EXPECT_LE(noticedMs, 10000);
    EXPECT_NE(ourFailure(), "") << tandema_debug_state();
}

}  // namespace
