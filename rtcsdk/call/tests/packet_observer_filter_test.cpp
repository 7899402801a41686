/*
 * Runs packets through the filter that shows them to an application's observer, and checks what
 * comes out: the result code, the payload and length, and the counters for each direction. Uid 0
 * marks an outgoing packet and any other uid an incoming one, which decides the observer method
 * called and the time stamp used. The observer is reached through an atomic slot that the filter
 * reads again for each packet, so tests can swap or clear it in between. A manual clock that is
 * never advanced makes the measured times exact.
 */
#include "packet_observer_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"

using namespace orvex::rtc;
using Packet = IPacketObserver::Packet;

namespace {

// One answer for every direction; records which operation was called.
class ScriptedObserver final : public IPacketObserver {
public:
    // Accepts by default; tests replace it to refuse a packet or rewrite its buffer and size.
    std::function<bool(Packet&)> answer = [](Packet&) { return true; };
    std::vector<std::string> calls;

    bool onSendAudioPacket(Packet& p) override { return note("sendAudio", p); }
    bool onSendVideoPacket(Packet& p) override { return note("sendVideo", p); }
    bool onReceiveAudioPacket(Packet& p) override { return note("receiveAudio", p); }
    bool onReceiveVideoPacket(Packet& p) override { return note("receiveVideo", p); }

private:
    bool note(const char* name, Packet& p) {
        // Noted before the answer is asked for, so refused packets appear in the list too.
        calls.emplace_back(name);
        return answer(p);
    }
};

template <class T>
T makePacket(uint32_t uid, const std::string& bytes, uint64_t nowMs) {
    T packet;
    packet.uid = uid;
    packet.payload.assign(bytes.begin(), bytes.end());
    packet.length = static_cast<uint32_t>(bytes.size());
    if (uid == 0) {
        // Offsets of 7 and 3 ms differ on purpose, so a time taken from the wrong field or
        // direction shows in the totals.
        packet.ts = nowMs - 7;
    } else {
        // A small value that would give a very different time if the filter measured incoming
        // packets from it.
        packet.ts = 1;  // the sender's stamp
        packet.receiveTime = nowMs - 3;
    }
    return packet;
}

audio_packet_t plainAudio(uint32_t uid, const std::string& bytes, uint64_t nowMs) {
    audio_packet_t packet = makePacket<audio_packet_t>(uid, bytes, nowMs);
    // Without this flag the packet counts as embedded audio, which the filter lets through without
    // asking the observer.
    packet.sourceFlag = 1;
    return packet;
}

// Reads the payload alone and ignores the length field, since the two may disagree after a
// rewrite.
std::string text(const rtc_packet_t& packet) { return std::string(packet.payload.begin(), packet.payload.end()); }

class PacketObserverFilterTest : public ::testing::Test {
protected:
    orvex::commons::manual_clock clock_;
    orvex::commons::scoped_clock_source scoped_{clock_};
    ScriptedObserver observer_;
    // Declared between the observer it points to and the filter that refers to it, as members are
    // built in this order.
    std::atomic<IPacketObserver*> slot_{&observer_};
    PacketObserverFilter filter_{slot_};
    uint64_t now() const { return orvex::commons::tick_ms(); }
};

TEST_F(PacketObserverFilterTest, UntouchedPacketsPassWithoutACopyAndAreTimed) {
    audio_packet_t sent = plainAudio(0, "abcdef", now());
    const uint8_t* before = sent.payload.data();
    EXPECT_EQ(filter_.onAudioPacket(sent), 0);
    // The same data pointer shows that the payload was not reassigned.
    EXPECT_EQ(sent.payload.data(), before);
    audio_packet_t received = plainAudio(9, "abcdef", now());
    EXPECT_EQ(filter_.onAudioPacket(received), 0);
    video_packet_t video = makePacket<video_packet_t>(0, "v", now());
    EXPECT_EQ(filter_.onVideoPacket(video), 0);

    EXPECT_EQ(observer_.calls, (std::vector<std::string>{"sendAudio", "receiveAudio", "sendVideo"}));
    EXPECT_EQ(filter_.audioSentCount, 1u);
    EXPECT_EQ(filter_.audioSentMs, 7u);  // from the packet's time stamp
    EXPECT_EQ(filter_.audioReceivedCount, 1u);
    EXPECT_EQ(filter_.audioReceivedMs, 3u);  // from its arrival
    EXPECT_EQ(filter_.videoSentCount, 1u);
    EXPECT_EQ(filter_.videoSentMs, 7u);
}

TEST_F(PacketObserverFilterTest, RewrittenPayloads) {
    // Static, so the lambda can name it without a capture and the bytes are still there when the
    // filter copies them after the answer.
    static const unsigned char kOther[] = {'X', 'Y', 'Z'};
    const struct {
        const char* name;
        uint32_t uid;
        std::function<bool(Packet&)> answer;
        const char* payload;
        // An outgoing packet takes the new size, while an incoming one keeps its old length:
        // cutting two bytes from "abcdef" gives 4 when sent but leaves 6 when received.
        uint32_t length;
        // 0 lets the packet go on and 1 drops it. A null buffer is accepted with size 0, as an
        // emptied payload, but with size 6 the packet is dropped. A dropped packet keeps its
        // original bytes, even if the observer had changed the size before refusing.
        int result;
    } cases[] = {
        // Cut at the front: the new bytes lie inside the old payload.
        {"shortened outgoing", 0, [](Packet& p) { p.buffer += 2; p.size -= 2; return true; }, "cdef", 4, 0},
        {"shortened incoming", 5, [](Packet& p) { p.buffer += 2; p.size -= 2; return true; }, "cdef", 6, 0},
        {"other bytes", 0, [](Packet& p) { p.buffer = kOther; p.size = 3; return true; }, "XYZ", 3, 0},
        {"emptied", 5, [](Packet& p) { p.buffer = nullptr; p.size = 0; return true; }, "", 6, 0},
        // Bytes that do not exist are never read.
        {"null bytes", 0, [](Packet& p) { p.buffer = nullptr; return true; }, "abcdef", 6, 1},
        {"refused after a rewrite", 0, [](Packet& p) { p.size = 1; return false; }, "abcdef", 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        observer_.answer = c.answer;
        for (bool video : {false, true}) {
            SCOPED_TRACE(video ? "video" : "audio");
            rtc_packet_t* packet;
            // Built afresh on each pass, because the filter rewrites the packet in place.
            audio_packet_t audio = plainAudio(c.uid, "abcdef", now());
            video_packet_t videoPacket = makePacket<video_packet_t>(c.uid, "abcdef", now());
            int result;
            if (video) {
                result = filter_.onVideoPacket(videoPacket);
                packet = &videoPacket;
            } else {
                result = filter_.onAudioPacket(audio);
                packet = &audio;
            }
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(text(*packet), c.payload);
            EXPECT_EQ(packet->length, c.length);
        }
    }
}

TEST_F(PacketObserverFilterTest, RefusalsAreCountedPerDirection) {
    observer_.answer = [](Packet&) { return false; };
    // Embedded audio is neither shown nor counted.
    audio_packet_t embedded = makePacket<audio_packet_t>(0, "a", now());
    // Passes although the observer would refuse it, as the observer is never asked.
    EXPECT_EQ(filter_.onAudioPacket(embedded), 0);
    EXPECT_TRUE(observer_.calls.empty());

    const int count = 5;
    for (int i = 0; i < count; ++i) {
        video_packet_t received = makePacket<video_packet_t>(3, "v", now());
        EXPECT_EQ(filter_.onVideoPacket(received), 1);
    }
    audio_packet_t sent = plainAudio(0, "a", now());
    EXPECT_EQ(filter_.onAudioPacket(sent), 1);
    EXPECT_EQ(filter_.videoReceiveDropped, uint32_t(count));
    // A refused packet adds to the dropped counter alone, not to the received count or its time.
    EXPECT_EQ(filter_.videoReceivedCount, 0u);
    EXPECT_EQ(filter_.videoReceivedMs, 0u);
    EXPECT_EQ(filter_.audioSendDropped, 1u);
    // The counters are unsigned, so a sum of 0 covers the five of them in one check.
    EXPECT_EQ(filter_.audioSentCount + filter_.audioReceivedCount + filter_.audioReceiveDropped +
                  filter_.videoSentCount + filter_.videoSendDropped,
              0u);
}

TEST_F(PacketObserverFilterTest, AnObserverUnregisteredDuringTheCallIsNoLongerCalled) {
    observer_.answer = [](Packet&) { return false; };
    // With no observer registered the packet passes and no counter moves, so the counters describe
    // only traffic an observer has seen.
    slot_.store(nullptr);
    video_packet_t packet = makePacket<video_packet_t>(0, "v", now());
    EXPECT_EQ(filter_.onVideoPacket(packet), 0);
    EXPECT_TRUE(observer_.calls.empty());
    EXPECT_EQ(filter_.videoSentCount + filter_.videoSendDropped, 0u);

    ScriptedObserver other;
    // The same filter picks up the new observer with its next packet.
    slot_.store(&other);
    EXPECT_EQ(filter_.onVideoPacket(packet), 0);
    EXPECT_EQ(other.calls, std::vector<std::string>{"sendVideo"});
}

}  // namespace
