#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "send_stamps.h"

typedef struct _GstElement GstElement;

namespace tandema {

struct IceServer {
    int kind = 0;  // TANDEMA_ICE_STUN or TANDEMA_ICE_TURN
    std::string username, credential, url;
};

// What a connection reports. These run on GStreamer's threads: none may wait
// for the library's lock, as the library tears connections down under it.
struct PeerReports {
    std::function<void(const std::string& mid, int mlineIndex, const std::string& candidate)> candidate;
    std::function<void()> mediaFlowing;          // the first far picture or sound decoded
    // The far sound in kAudioBlock blocks, each with the CLOCK_MONOTONIC
    // time (us) its first sample is heard.
    std::function<void(const int16_t* samples, size_t count, int64_t heardUs)> farAudio;
    std::function<void(const std::string& why)> failed;
};

struct PeerStats {
    uint64_t videoFrames = 0;   // far pictures decoded
    int videoWidth = 0, videoHeight = 0;
    uint32_t videoChecksum = 0; // of the last far picture's green, to see it move
    int videoLumaMax = 0;       // brightest pixel of the last far picture, 0-255
    uint64_t videoShown = 0;    // far pictures handed to the remote window
    uint64_t audioSamples = 0;  // far sound decoded, 48 kHz mono
    // The far sound's RTP time span and the time from its first packet to its last.
    uint64_t audioReceivedMs = 0, audioReceivingMs = 0;
    int audioPeak = 0;          // 0-32767, of the last 100 ms of far sound
    uint64_t videoTooLarge = 0; // far key frames dropped before the decoder for their size
    bool videoRefused = false;  // the far side offered or kept no VP8 picture: sound only
    std::string iceState, connectionState;
    bool iceUpnp = true;        // whether the ICE agent may ask a router for port mappings
};

// Frame and block sizes every connection's sources take.
constexpr int kVideoWidth = 320;
constexpr int kVideoHeight = 240;
constexpr int kVideoFps = 15;
constexpr int kAudioRate = 48000;
constexpr size_t kAudioBlock = kAudioRate / 100;  // 10 ms

// One real connection: webrtcbin with Opus and VP8 in one bundle, sending
// what is pushed into it (mode 2) or only receiving (mode 1), playing the far
// sound on PulseAudio's default sink and decoding the far picture.
class MediaPeer {
public:
    MediaPeer(int mode, const std::vector<IceServer>& servers, PeerReports reports);
    ~MediaPeer();
    MediaPeer(const MediaPeer&) = delete;
    MediaPeer& operator=(const MediaPeer&) = delete;

    bool ok() const { return pipeline_ != nullptr; }
    bool sends() const { return mode_ == 2; }

    // Both wait for webrtcbin; false (and no description) when it refuses.
    bool createOffer(std::string* sdp);
    // Applies the far side's description; for an offer *answer gets ours.
    bool setRemote(bool offer, const std::string& sdp, std::string* answer);
    // Candidates before the far description wait for it.
    void addCandidate(int mlineIndex, const std::string& candidate);
    // Local candidates are held until the description they belong to was reported.
    void releaseCandidates();

    // Both drop what comes before the connection is up.
    // `captureUs`: its first sample's capture time on CLOCK_MONOTONIC, or
    // negative for sound made as it is pushed.
    void pushAudio(const int16_t* samples, size_t count, int64_t captureUs = -1);
    // I420, kVideoWidth x kVideoHeight, planes packed.
    void pushVideo(const uint8_t* frame, size_t size);

    PeerStats stats();
    // The far picture goes to this UI-layer window unless hidden.
    void setRemoteWindow(void* window, bool hidden);
    // Fails the connection unless ICE has connected (the far side may send nothing).
    void failUnlessConnected(const std::string& why);
    // Fails a connection whose far side, once heard or connected, has sent nothing for seconds.
    void failIfFarSilent(const std::string& why);

private:
    bool setLocal(void* description, std::string* sdp);
    void onCandidate(unsigned mlineIndex, const char* candidate);
    void onIncomingPad(void* pad);
    // Links a far stream's decoder output to its sink; true when linked.
    bool onDecodedPad(void* pad, bool video);
    // False for a far VP8 frame the decoder must not see (the far side is
    // then asked for a key frame); only the far picture's thread.
    bool checkFarPicture(void* pad, void* buffer);
    void onVideoFrame(void* sample);
    void onAudio(void* pad, void* buffer);
    void passFarAudio(void* pad, void* buffer);
    void onFarRtp(void* buffer);
    bool isFarSound(void* rtpBuffer);
    void fail(const std::string& why);
    void quietIceAgent();
    std::string midOf(unsigned mlineIndex);

    static void candidateThunk(GstElement*, unsigned, char*, void*);
    static void padThunk(GstElement*, void*, void*);
    static void stateThunk(void*, void*, void*);
    static void elementThunk(void*, void*, void*, void*);

    int mode_;
    PeerReports reports_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstElement* audioSrc_ = nullptr;
    GstElement* videoSrc_ = nullptr;
    GstElement* playout_ = nullptr;  // the far sound's sink, once decoded

    // The far sound cut into blocks; only the far sound's streaming thread.
    std::vector<int16_t> farBlock_;
    int64_t farBlockUs_ = 0;   // when farBlock_'s first sample is heard
    int64_t farExpectUs_ = 0;  // when the next buffer's first sample should be
    // After a refused key frame the frames that build on it are dropped too;
    // only the far picture's streaming thread.
    bool farPictureBlocked_ = true;
    int64_t farKeyAskedUs_ = 0;

    std::mutex mutex_;
    std::string localSdp_;
    bool released_ = false;
    std::vector<std::pair<unsigned, std::string>> heldCandidates_;
    bool remoteSet_ = false;
    std::vector<std::pair<int, std::string>> earlyRemoteCandidates_;
    bool flowing_ = false;
    bool failed_ = false;
    PeerStats stats_;
    int64_t peakWindowSamples_ = 0;
    int peakWindow_ = 0;
    SendStamps audioStamps_;  // only the pushing thread
    std::map<int, int> audioRates_;  // clock rate by payload type, of the local description
    uint64_t farRtpExtended_ = ~0ull;  // the far sound's RTP time, extended past wraps
    uint64_t farRtpFirst_ = 0;
    int64_t farRtpFirstUs_ = 0;
    void* remoteWindow_ = nullptr;
    bool remoteHidden_ = false;
    // DTLS has connected: what is pushed can be sent now.
    std::atomic<bool> connected_{false};
    std::atomic<int64_t> farHeardUs_{0};  // CLOCK_MONOTONIC of the far side's last packet
};

// Refuses what is not one ICE candidate line ("candidate:" foundation,
// component, transport, priority, address, port, "typ", type, extensions).
bool validCandidate(const std::string& text);

}  // namespace tandema
