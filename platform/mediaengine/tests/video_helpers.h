/*
 * Turns what an engine hands its listener into data that a test can examine afterwards. Listener
 * stores copies of fragments, RTCP and events under one mutex and may pass the first two on to
 * another engine; copy() takes a snapshot for the test. reassemble() joins recorded fragments into
 * whole frames, which ivf() can write out as a file for outside tools started with run(). Set the
 * wiring fields before frames flow, because uid and rtcpUid are read outside the lock.
 */
#pragma once
// What the video tests share: an SDK-side listener double that records what
// the engine hands it and, when wired, carries fragments and key-frame
// requests to another engine as the SDK's media path would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio_helpers.h"

namespace videotest {

using orvex::media::IVideoEngine;
using orvex::media::LocalVideoStat;
using orvex::media::RemoteVideoStat;
using orvex::media::VideoFrameDesc;

// An owned copy of one VideoFrameDesc. sendVideoFrame fills it by position, so the order of the
// members must match the order of the values there.
struct Fragment {
    std::vector<uint8_t> data;
    uint32_t frameWord = 0;
    uint8_t byteA = 0, byteB = 0;
    int32_t c = 0, d = 0, e = 0, f = 0, g = 0;
};

// The arguments of one onVideoStat call; remotes is empty when the count was 0.
struct StatCall {
    LocalVideoStat local;
    std::vector<RemoteVideoStat> remotes;
};

class Listener : public orvex::media::IVideoListener {
public:
    // The fragment is recorded even when it is dropped. Delivery happens after the lock is
    // released, because the receiving engine may call back into a listener and std::mutex cannot
    // be taken twice by one thread. For the same reason dropFragment, which runs under the lock,
    // must not call copy().
    int sendVideoFrame(const VideoFrameDesc& desc) override {
        Fragment fragment{std::vector<uint8_t>(desc.data, desc.data + desc.length), desc.frameWord, desc.byteA, desc.byteB,
                          desc.valueC, desc.valueD, desc.valueE, desc.valueF, desc.valueG};
        IVideoEngine* to = nullptr;
        bool drop = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            fragments.push_back(fragment);
            to = receiver;
            drop = dropFragment && dropFragment(fragment);
        }
        if (to != nullptr && !drop) to->deliverFrame(uid, &desc);
        return 0;
    }
    // Target is only recorded; the packet is delivered under rtcpUid. As in sendVideoFrame, the
    // lock is released first.
    int sendVideoRtcp(unsigned target, const uint8_t* data, int length) override {
        IVideoEngine* to = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            rtcp.emplace_back(target, std::vector<uint8_t>(data, data + length));
            to = rtcpReceiver;
        }
        if (to != nullptr) to->deliverRtcp(rtcpUid, data, length);
        return length;
    }
    void onFirstRemoteFrame(intptr_t, unsigned uid, int width, int height) override {
        std::lock_guard<std::mutex> lock(mutex);
        firstRemote.push_back({static_cast<int>(uid), width, height});
    }
    // Keeps the {uid, width, height} shape of the remote lists with 0 in the uid's place, so a 320
    // x 240 picture is stored as {0, 320, 240}.
    void onFirstLocalFrame(int width, int height) override {
        std::lock_guard<std::mutex> lock(mutex);
        firstLocal.push_back({0, width, height});
    }
    void onFirstRemoteFrameDecoded(unsigned uid, int width, int height) override {
        std::lock_guard<std::mutex> lock(mutex);
        firstDecoded.push_back({static_cast<int>(uid), width, height});
    }
    void onRemoteVideoInterrupted(unsigned uid) override {
        std::lock_guard<std::mutex> lock(mutex);
        interrupted.push_back(uid);
    }
    void onVideoStat(const LocalVideoStat& local, const RemoteVideoStat* remotes, int count) override {
        std::lock_guard<std::mutex> lock(mutex);
        stats.push_back({local, std::vector<RemoteVideoStat>(remotes, remotes + count)});
    }
    void onStreamSwitchRequest(unsigned, int) override {}
    void onViewSizeChanged(unsigned, int, int) override {}

    // Call it as listener.copy(listener.stats): the reference is bound without the lock, and the
    // copy is made while the lock is held. The caller must not already hold the mutex.
    template <typename T>
    T copy(const T& member) {
        std::lock_guard<std::mutex> lock(mutex);
        return member;
    }

    std::mutex mutex;
    std::vector<Fragment> fragments;
    std::vector<std::pair<unsigned, std::vector<uint8_t>>> rtcp;
    std::vector<std::array<int, 3>> firstRemote, firstLocal, firstDecoded;
    std::vector<unsigned> interrupted;
    std::vector<StatCall> stats;
    // Wiring: fragments go to receiver as uid; RTCP to rtcpReceiver as rtcpUid.
    IVideoEngine* receiver = nullptr;
    unsigned uid = 7;
    // Returning true keeps a fragment from the receiver; an empty function drops nothing.
    std::function<bool(const Fragment&)> dropFragment;
    IVideoEngine* rtcpReceiver = nullptr;
    unsigned rtcpUid = 9;
};

// Whole frames from the fragments, by frame word, using the 4-byte header.
struct Frame {
    uint32_t word = 0;
    bool key = false;
    std::vector<uint8_t> data;
};
// Header byte 1 is the fragment's index, byte 2 the count, and bit 0 of byte 0 the key flag. The
// inner map sorts by index, so with a count of 3 the arrivals 2, 0, 1 complete at the third and
// are joined as 0, 1, 2. Frames come out in the order they complete; those missing a fragment are
// left out.
inline std::vector<Frame> reassemble(const std::vector<Fragment>& fragments) {
    std::map<uint32_t, std::map<int, const Fragment*>> parts;
    std::vector<Frame> frames;
    for (const Fragment& fragment : fragments) {
        // Too short to hold the header that is read and cut off below.
        if (fragment.data.size() < 4) continue;
        auto& frame = parts[fragment.frameWord];
        frame[fragment.data[1]] = &fragment;
        if (static_cast<int>(frame.size()) == fragment.data[2]) {
            Frame whole{fragment.frameWord, (fragment.data[0] & 1) != 0, {}};
            for (const auto& [index, part] : frame) whole.data.insert(whole.data.end(), part->data.begin() + 4, part->data.end());
            frames.push_back(std::move(whole));
        }
    }
    return frames;
}

// Lowest byte first: putLe(out, 320, 2) appends 0x40, 0x01. Bits above the given number of bytes
// are cut off.
inline void putLe(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// An IVF file of VP8 frames.
inline std::string ivf(const std::vector<Frame>& frames, int width, int height, int fps) {
    // The fields up to the frame loop add up to 32 bytes, the header length written in the third
    // field; a field added or resized must keep that true.
    std::string out = "DKIF";
    putLe(out, 0, 2);
    putLe(out, 32, 2);
    out += "VP80";
    putLe(out, static_cast<uint64_t>(width), 2);
    putLe(out, static_cast<uint64_t>(height), 2);
    putLe(out, static_cast<uint64_t>(fps), 4);
    putLe(out, 1, 4);
    putLe(out, frames.size(), 4);
    putLe(out, 0, 4);
    // The time base is 1/fps, so the timestamp simply counts frames: at 12 fps, 12 means one
    // second.
    uint64_t pts = 0;
    for (const Frame& frame : frames) {
        putLe(out, frame.data.size(), 4);
        putLe(out, pts++, 8);
        out.append(frame.data.begin(), frame.data.end());
    }
    return out;
}

// A command's standard output and exit status (stderr joined when asked).
inline int run(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    // Reads to the end before pclose, so a command with much output cannot block on a full pipe
    // while it is being waited for.
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    // A command ended by a signal has no exit status and gives -1, like a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline uint32_t counter(orvex::media::IChatEngine* chat, int word) { return audiotest::counters(chat)[word]; }

}  // namespace videotest
