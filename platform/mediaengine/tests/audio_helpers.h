/*
 * Gives the audio tests a controlled engine environment and a way to check what comes out. A
 * DeviceFile has to be alive while the engine is created; after that, Transport and Statistics
 * collect whatever the engine passes them, and waitFor polls until enough has arrived. Both
 * doubles guard their lists with a mutex and hand out copies, so a test can look at them while
 * calls still come in. Recorded sound is loaded with readPcm and reduced by dominantHz to one
 * frequency that a test can compare.
 */
#pragma once
// What the audio tests share: device files, SDK-side doubles that record what
// the engine hands them, and a pitch measure.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_library.h"

namespace audiotest {

using orvex::media::IAudioEngine;
using orvex::media::IChatEngine;
using orvex::media::JitterRecord;
using orvex::media::SpeakerVolume;

// Room for a slow, loaded machine.
constexpr std::chrono::seconds kWait{30};
constexpr int kRate = 48000;

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// limit, and it gets a last try after the sleep that crosses the deadline. It runs on the caller's
// thread without a lock, so it should read the doubles through accessors such as Transport::count.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct NullObserver : orvex::media::IChatEngineObserver {
    void onEngineNotice(intptr_t) override {}
    void onEngineError(int) override {}
    void onEngineWarning(int) override {}
    void onEngineEvent(int) override {}
    void onTextNotice1(const char*, intptr_t, intptr_t) override {}
    void onTextNotice2(const char*, intptr_t, intptr_t) override {}
};

struct Packet {
    std::vector<uint8_t> data;
    uint8_t kind = 0;
    uint8_t source = 0;
    uint32_t word = 0;
    uint16_t seq = 0;
};

// Keeps every packet and, when given a receiver, delivers it there as the
// SDK's media path would (dropping every dropEvery-th when set).
class Transport : public orvex::media::IAudioTransport {
public:
    int sendAudioFrame(const uint8_t* data, uint16_t length, uint8_t kind, uint8_t source, uint32_t word,
                       uint16_t seq) override {
        IAudioEngine* receiver = nullptr;
        bool drop = false;
        {
            // Only the recording and the choice are made under the lock. Delivery follows its
            // release, because a receiver that sends a packet from within deliverPacket would come
            // back here and block on a mutex its own thread holds.
            std::lock_guard<std::mutex> lock(mutex);
            packets.push_back({std::vector<uint8_t>(data, data + length), kind, source, word, seq});
            receiver = this->receiver;
            // The size already includes this packet, so a dropEvery of 3 loses the 3rd, 6th and
            // 9th. Lost packets stay in the record and the sender still gets the usual answer.
            // Testing for a positive value first avoids a modulo by zero.
            drop = dropEvery > 0 && packets.size() % static_cast<size_t>(dropEvery) == 0;
        }
        // uid and answer are read outside the lock, so set them before packets start to flow.
        if (receiver != nullptr && !drop) receiver->deliverPacket(uid, data, length, kind, word, seq);
        return answer;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
    std::vector<Packet> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets;
    }

    std::mutex mutex;
    std::vector<Packet> packets;
    IAudioEngine* receiver = nullptr;
    unsigned uid = 7;
    int dropEvery = 0;
    int answer = 0;
};

struct VolumeCall {
    std::vector<SpeakerVolume> speakers;
    int total = 0;
    std::chrono::steady_clock::time_point at;
};

class Statistics : public orvex::media::IJitterStatistics {
public:
    int onJitterStatistics(unsigned uid, const JitterRecord& record) override {
        std::lock_guard<std::mutex> lock(mutex);
        records.emplace_back(uid, record);
        return 0;
    }
    int checkVolumeArgs(int flag, int count) override { return flag != 0 && count > 0 ? 0 : -2; }
    int onVolumeIndication(const SpeakerVolume* speakers, int count, int total) override {
        std::lock_guard<std::mutex> lock(mutex);
        VolumeCall call;
        // Null speakers leave the list empty whatever count says, yet the call is still recorded
        // with its total and time.
        if (speakers != nullptr) call.speakers.assign(speakers, speakers + count);
        call.total = total;
        // A steady clock lets tests measure the gap between two indications without being
        // disturbed by changes of the system time.
        call.at = std::chrono::steady_clock::now();
        volumes.push_back(std::move(call));
        return 0;
    }
    std::vector<std::pair<unsigned, JitterRecord>> recordsCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
    std::vector<VolumeCall> volumesCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return volumes;
    }

    std::mutex mutex;
    std::vector<std::pair<unsigned, JitterRecord>> records;
    std::vector<VolumeCall> volumes;
};

struct Releaser {
    // unique_ptr runs its deleter only for a non-null pointer, so no check is needed here.
    void operator()(IChatEngine* chat) const { chat->release(); }
};
// Declared after the doubles it calls, so its threads end before they go.
using EnginePtr = std::unique_ptr<IChatEngine, Releaser>;

// The engine reads ORVEX_ENGINE_CONFIG when it is created.
class DeviceFile {
public:
    // The variable belongs to the whole process, so keep one DeviceFile at a time: the first to be
    // destroyed clears it for the other as well. The destructor body runs before dir is destroyed,
    // so the variable never names a file in a folder that has gone.
    explicit DeviceFile(const std::string& json) {
        testsupport::writeFile(dir.file("engine.json"), json);
        setenv("ORVEX_ENGINE_CONFIG", dir.file("engine.json").c_str(), 1);
    }
    ~DeviceFile() { unsetenv("ORVEX_ENGINE_CONFIG"); }
    testsupport::TempDir dir;
};

inline std::vector<uint32_t> counters(IChatEngine* chat) {
    // The call is given no length, so the buffer must have the full word count. A failed call is
    // reported without ending the test, and the words are returned anyway.
    std::vector<uint32_t> words(orvex::media::kPerformanceCounterWords);
    EXPECT_EQ(chat->getPerformanceCounters(words.data()), 0);
    return words;
}

inline std::vector<int16_t> readPcm(const std::string& path) {
    const std::string bytes = testsupport::readFile(path);
    // Raw samples with no header; an odd last byte is ignored, so 5 bytes give 2 samples.
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Low byte first. The casts to uint8_t matter where char is signed, since a low byte of
        // 0xFE would otherwise extend its sign over the high byte. The bytes FE FF become 0xFFFE,
        // which is -2.
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return samples;
}

inline double power(const std::vector<int16_t>& s, size_t from, size_t count, double hz) {
    // Goertzel at one frequency.
    const double w = 2 * M_PI * hz / kRate;
    // The result is a squared magnitude that is not divided by count, so only values taken over
    // equally long windows can be compared. The caller must keep from + count within the samples.
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + count; ++i) {
        const double s0 = s[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest frequency of the last `seconds` of the samples, searched in
// 200-1200 Hz in 1 Hz steps and refined between the neighbours; 0 when there
// is not enough sound.
inline double dominantHz(const std::vector<int16_t>& samples, double seconds = 1.0) {
    const size_t count = static_cast<size_t>(seconds * kRate);
    // This also keeps the unsigned subtraction below from wrapping round.
    if (samples.size() < count) return 0;
    const size_t from = samples.size() - count;
    double best = 0;
    double bestPower = 0;
    for (double hz = 200; hz <= 1200; hz += 1) {
        const double p = power(samples, from, count, hz);
        if (p > bestPower) {
            bestPower = p;
            best = hz;
        }
    }
    // Pure silence has zero power at every step, so best was never set and there is nothing to
    // refine.
    if (bestPower <= 0) return 0;
    // bestPower carries over from the coarse pass, so a finer step wins only if it is stronger.
    // With a coarse best of 440 the walk starts at 439 in steps of 0.05; the limit follows best,
    // so a gain at 440.3 moves it to 441.3.
    for (double hz = best - 1; hz <= best + 1; hz += 0.05) {
        const double p = power(samples, from, count, hz);
        if (p > bestPower) {
            bestPower = p;
            best = hz;
        }
    }
    return best;
}

}  // namespace audiotest
