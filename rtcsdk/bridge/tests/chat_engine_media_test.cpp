// The bridge's media path and the engine's notices over a recording chat
// engine that calls the bridge from a thread of its own, as the media engine
// does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "chat_engine_fixture.h"
#include "packet_filters.h"
#include "peer_manager.h"

namespace {

using orvex::rtc::audio_packet_t;
using orvex::rtc::CallManager;
using orvex::rtc::video_packet_t;

// Consumes what the call manager is asked to send, first in its chains.
class SendTap : public orvex::rtc::AudioPacketFilter, public orvex::rtc::VideoPacketFilter {
public:
    // Stores a copy, so a test can inspect the packet after the sending job has ended. The result
    // 1 consumes it: nothing behind the tap in the chain handles it.
    int onAudioPacket(audio_packet_t& packet) override {
        audio.push_back(packet);
        return 1;
    }
    int onVideoPacket(video_packet_t& packet) override {
        video.push_back(packet);
        return 1;
    }
    // Plain vectors without a lock: the tests read them after drain(), on the thread that runs the
    // loop and with it the queued sends.
    std::vector<audio_packet_t> audio;
    std::vector<video_packet_t> video;
};

// The application's observer: drops the packets whose sequence is `drop`.
class DroppingObserver final : public orvex::rtc::IPacketObserverFilter {
public:
    int onAudioPacket(audio_packet_t& packet) override {
        // Counted before the decision, so dropped packets are included: three sends with one
        // dropped give audioSeen 3 and two packets in the tap.
        ++audioSeen;
        return packet.seq == drop ? 1 : 0;
    }
    int onVideoPacket(video_packet_t& packet) override {
        ++videoSeen;
        return packet.seq == drop ? 1 : 0;
    }
    // Matched against audio and video sequences alike. A test that sends a packet numbered 7
    // should expect to lose it.
    uint32_t drop = 7;
    // Atomic because the observer can run on the bridge's audio or video thread while the test
    // reads the counts from its own.
    std::atomic<int> audioSeen{0};
    std::atomic<int> videoSeen{0};
};

// A bridge in a joined, connected call with a peer table and statistics.
struct Call {
    // The parameters are stored before create() and the joined signal, because the bridge reads
    // them there: video decides whether there is a video queue, and the master key makes joining
    // start the worker threads.
    explicit Call(bool video = true, bool threads = false) {
        f.call->parameters->videoEnabled.store(video);
        if (threads) f.call->parameters->encryptionMasterKey.store("key");
        bridge = &f.create();
        f.withReporter();
        // manager() dereferences the call manager, so this and the lines below have to follow
        // withReporter().
        manager().callStat = std::make_unique<orvex::rtc::CallStat>(*f.call);
        f.call->peerManager = std::make_unique<orvex::rtc::PeerManager>(*f.call);
        manager().packetObserverFilter = std::make_unique<DroppingObserver>();
        // Inserted at the front, so the tap takes the packet before any filter already in the
        // chain. The observer runs earlier still, in the bridge, which is why packets it drops are
        // missing from the tap.
        manager().audioSendChain.insert(manager().audioSendChain.begin(), {&tap, -1000});
        manager().videoSendChain.insert(manager().videoSendChain.begin(), {&tap, -1000});
        f.call->channelJoinedSignal(0);
        // Set by hand, since the joined signal alone does not connect the call. Tests clear it
        // again to get the -3 answers.
        f.call->linkUp = true;
        // Throws away the calls recorded during creation and start, so that a test's first take()
        // holds its own calls alone. The application's events are not emptied here.
        f.engine.take();
    }
    CallManager& manager() { return *f.call->callManager; }
    // An unchecked cast, valid as long as the DroppingObserver installed by the constructor stays
    // in place.
    DroppingObserver& observer() { return static_cast<DroppingObserver&>(*manager().packetObserverFilter); }
    orvex::rtc::PeerManager& peers() { return *f.call->peerManager; }
    // Tests read results captured by reference right after this returns, so they depend on fn
    // having finished by then.
    void onEngineThread(const std::function<void()>& fn) { f.engine.callBackFromOwnThread(fn); }
    // Runs the loop until every job the engine's threads posted has run.
    void drain() {
        // A failed assertion returns from drain() alone: the test is marked as failed, but its
        // next lines still run. The null check is for Call(false), which has no video queue.
        ASSERT_TRUE(enginetest::pumpUntil(*f.context->eventEngine(), [&] {
            return bridge->eventQueue()->size() == 0 &&
                   (bridge->videoQueue() == nullptr || bridge->videoQueue()->size() == 0);
        }));
        // An empty queue says that the jobs were taken out, not that everything they caused has
        // been handled. One more pass without blocking runs whatever is ready by now.
        event_base_loop(f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
    }
    // Collects the engine's calls until `call` is among them.
    Calls waitForCall(const std::string& call) {
        Calls seen;
        enginetest::pumpUntil(*f.context->eventEngine(), [&] {
            for (std::string& c : f.engine.take()) seen.push_back(c);
            return BridgeFixture::has(seen, call);
        });
        return seen;
    }

    // Owns the context, the call and the bridge; `bridge` below is a borrowed pointer that is
    // valid until the fixture destroys it.
    BridgeFixture f;
    ChatEngine* bridge = nullptr;
    SendTap tap;
};

// Tests pass different lengths of this array, because the recorded delivery calls show the user
// and the length but not the content.
const uint8_t kBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Walks the answers of sendAudioFrame: -3 without a connection, 0 with nothing queued when there
// is no data, otherwise a job on the event queue that the worker turns into a packet.
TEST(ChatEngineMedia, SendAudioTable) {
    Call c(false);
    ChatEngine& b = *c.bridge;
    // Not connected: refused, and the timing members stay.
    c.f.call->linkUp = false;
    const uint64_t before = b.lastAudioFrameMs();
    // Moves time on, so that a refused frame that was noted anyway would show as a value different
    // from `before`.
    c.f.clock.advance(500);
    int r = 0;
    c.onEngineThread([&] { r = b.sendAudioFrame(kBytes, 8, 1, 1, 0xABCD, 3); });
    EXPECT_EQ(r, -3);
    EXPECT_EQ(b.lastAudioFrameMs(), before);

    // Without data only the gap bookkeeping moves.
    c.f.call->linkUp = true;
    // One call has a length but no pointer, the other a pointer but no length: either is enough to
    // count as no data.
    c.onEngineThread([&] { r = b.sendAudioFrame(nullptr, 8, 1, 1, 0, 4) + b.sendAudioFrame(kBytes, 0, 1, 1, 0, 5); });
    EXPECT_EQ(r, 0);
    // The empty frames still count as a sign of life from the microphone path, so the time moves
    // to now although nothing is sent.
    EXPECT_EQ(b.lastAudioFrameMs(), orvex::commons::tick_ms());
    EXPECT_EQ(b.eventQueue()->size(), 0u);

    // The packet is stamped with the queue's dequeue time, not the send's.
    const uint64_t sentAt = orvex::commons::tick_ms();
    // The arguments after the length arrive as kindByte, sourceFlag, opaqueWord and seq. The
    // lengths 8, 7 and 5 differ as well, which tells the packets apart.
    c.onEngineThread([&] {
        b.sendAudioFrame(kBytes, 8, 2, 1, 0xABCD, 6);
        b.sendAudioFrame(kBytes, 7, 2, 1, 0xABCD, 7);  // dropped by the observer
        b.sendAudioFrame(kBytes, 5, 2, 0, 0x1234, 8);
    });
    // The three jobs are still waiting, since nothing has run the loop after the sends. They leave
    // the queue 30 ms late, hence the expected stamp of sentAt + 30.
    c.f.clock.advance(30);
    c.drain();
    ASSERT_EQ(c.tap.audio.size(), 2u);
    const audio_packet_t& p = c.tap.audio[0];
    EXPECT_EQ(p.seq, 6u);
    EXPECT_EQ(p.ts, sentAt + 30);
    EXPECT_EQ(p.kindByte, 2);
    EXPECT_EQ(p.sourceFlag, 1);
    EXPECT_EQ(p.opaqueWord, 0xABCDu);
    EXPECT_EQ(p.payload, std::vector<uint8_t>(kBytes, kBytes + 8));
    EXPECT_EQ(c.tap.audio[1].seq, 8u);
    EXPECT_EQ(c.tap.audio[1].sourceFlag, 0);
    EXPECT_EQ(c.observer().audioSeen.load(), 3);
}

// Video frames carry no sequence from the engine: the bridge numbers them itself in 16 bits. The
// test checks that numbering, the narrowing of the wide fields and the bound of the queue.
TEST(ChatEngineMedia, SendVideoTableAndSequenceWrap) {
    Call c;
    ChatEngine& b = *c.bridge;
    ASSERT_NE(b.videoQueue(), nullptr);
    orvex::media::VideoFrameDesc frame;
    frame.data = kBytes;
    frame.length = 0x10006;  // only the low 16 bits count
    frame.frameWord = 0x12345678;
    frame.byteA = 1;
    frame.byteB = 2;
    frame.valueC = 0x103;
    frame.valueD = 4;
    frame.valueE = 1;
    frame.valueF = 6;
    frame.valueG = 7;
    orvex::media::VideoFrameDesc empty;
    int r = 0;
    c.f.call->linkUp = false;
    // The empty frame answers 0 although the call is not connected, while the full one gets -3:
    // missing data is looked at before the connection.
    c.onEngineThread([&] { r = b.sendVideoFrame(empty); });
    EXPECT_EQ(r, 0);
    c.onEngineThread([&] { r = b.sendVideoFrame(frame); });
    EXPECT_EQ(r, -3);

    c.f.call->linkUp = true;
    // Frame 7 is dropped by the observer: it never reaches the manager.
    c.onEngineThread([&] {
        // These get the sequences 0 to 9, so the refused frame above used up no number. With 7
        // dropped, index 6 holds sequence 6 and index 7 holds 8.
        for (int i = 0; i < 10; ++i) b.sendVideoFrame(frame);
    });
    c.drain();
    ASSERT_EQ(c.tap.video.size(), 9u);
    EXPECT_EQ(c.tap.video[6].seq, 6u);
    EXPECT_EQ(c.tap.video[7].seq, 8u);
    c.onEngineThread([&] {
        // Makes 65537 accepted frames in all. The one for i = 65535 gets sequence 65535, and the
        // one for i = 65536 wraps to 0.
        for (int i = 10; i < 65537; ++i) b.sendVideoFrame(frame);
    });
    c.drain();
    // The bounded queue dropped the oldest; the newest are there, wrapped.
    const video_packet_t& last = c.tap.video.back();
    EXPECT_EQ(last.seq, 0u);
    EXPECT_EQ(c.tap.video[c.tap.video.size() - 2].seq, 65535u);
    // The low 24 bits are kept: 0x12345678 becomes 0x345678. In the same way valueC 0x103 loses
    // its upper part and arrives as info2 3.
    EXPECT_EQ(last.frameWord, 0x345678u);
    // 0x10006 cut to 16 bits is 6, which stays inside the eight bytes of kBytes.
    EXPECT_EQ(last.payload.size(), 6u);
    EXPECT_EQ(last.info0, 1);
    EXPECT_EQ(last.info1, 2);
    EXPECT_EQ(last.info2, 3);
    EXPECT_EQ(last.kind, 4);
    EXPECT_EQ(last.streamType, 1);
    EXPECT_EQ(last.flags, 6);
    EXPECT_EQ(last.info3, 7);
}

// Without worker threads the packets reach the engine inside the call itself, so the record can be
// read at once, without running the loop.
TEST(ChatEngineMedia, ReceiveOnTheWorkerWithoutThreads) {
    Call c;
    ChatEngine& b = *c.bridge;
    audio_packet_t audio;
    audio.uid = 5;
    audio.payload.assign(kBytes, kBytes + 4);
    EXPECT_EQ(b.onAudioPacket(audio), 0);
    video_packet_t video;
    video.uid = 5;
    video.payload.assign(kBytes, kBytes + 3);
    video.info2 = 3;
    // Bit 0x02 is cleared in the caller's packet before delivery, turning 0x07 into 0x05; the
    // other bits stay.
    video.flags = 0x07;
    EXPECT_EQ(b.onVideoPacket(video), 0);
    EXPECT_EQ(video.flags, 0x05);  // the peer's packet flag is not the engine's
    // The same packet again: the codec is already 6, so the expected list has one setCodec but two
    // deliverFrame entries.
    EXPECT_EQ(b.onVideoPacket(video), 0);
    EXPECT_EQ(b.onVideoRtcp(5, "abc"), 0);
    EXPECT_EQ(c.f.engine.take(),
              (Calls{"deliverPacket(5,4)", "setCodec(6)", "deliverFrame(5)", "deliverFrame(5)", "deliverRtcp(5,3)"}));
    EXPECT_EQ(b.videoCodecType(), 6);
}

TEST(ChatEngineMedia, ExtraByteKeepsTheDecoderAndNoVideoEngineIsMinusSeven) {
    {
        Call c;
        video_packet_t video;
        video.uid = 5;
        video.info2 = 3;
        // The same info2 as in the test before, where it led to setCodec(6). A nonzero info3
        // suppresses that, and the frame is delivered with the codec left as it was.
        video.info3 = 1;
        c.bridge->onVideoPacket(video);
        EXPECT_EQ(c.f.engine.take(), (Calls{"deliverFrame(5)"}));
    }
    Call audioOnly(false);
    EXPECT_EQ(audioOnly.bridge->onVideoRtcp(5, "abc"), -7);
}

// With the master key set, received packets are handed to the audio and video threads, and the
// observer is asked there. The bridge's immediate answer is therefore 0 even for a packet that is
// dropped later.
TEST(ChatEngineMedia, ReceiveThroughWorkerThreadsFiltersThere) {
    Call c(true, true);
    ChatEngine& b = *c.bridge;
    ASSERT_NE(b.audioThread(), nullptr);
    ASSERT_NE(b.videoThread(), nullptr);
    // The chain passes the packet on at once; the observer drops it later, on
    // the audio thread, and the engine never sees it.
    for (uint32_t seq : {7u, 8u}) {
        audio_packet_t audio;
        audio.uid = 5;
        audio.seq = seq;
        // The payload is as long as the sequence number, so deliverPacket(5,7) can only be the
        // dropped packet and deliverPacket(5,8) the other.
        audio.payload.assign(kBytes, kBytes + seq);
        // A stale value on purpose: the 0 expected below shows that the bridge writes the field
        // rather than leaving it.
        audio.deliveryResult = 99;
        EXPECT_EQ(b.onAudioPacket(audio), 0);
        EXPECT_EQ(audio.deliveryResult, 0u);
    }
    // Sequence 8 was handed over last, so once it is delivered the fate of 7 is settled and its
    // absence means something.
    Calls seen = c.waitForCall("deliverPacket(5,8)");
    EXPECT_FALSE(BridgeFixture::has(seen, "deliverPacket(5,7)"));
    EXPECT_EQ(c.observer().audioSeen.load(), 2);

    video_packet_t video;
    video.uid = 6;
    video.seq = 7;
    EXPECT_EQ(b.onVideoPacket(video), 0);
    video.seq = 9;
    EXPECT_EQ(b.onVideoPacket(video), 0);
    EXPECT_EQ(b.onVideoRtcp(6, "abcd"), 0);
    // The RTCP data went in after both frames, so both have been handled when it arrives. Their
    // calls would look alike, hence the count of one instead of a search.
    seen = c.waitForCall("deliverRtcp(6,4)");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "deliverFrame(6)"), 1);
}

// Every field gets a value of its own, so that a swapped field shows up in the report. The six
// from decodedFrames to droppedPackets run from 11 to 16, which makes their sums easy to
// recognise.
orvex::media::JitterRecord jitterRecord() {
    orvex::media::JitterRecord r;
    r.delayMs = 100;
    r.framesLost = 3;
    r.jitter = 0x10005;
    r.maxLostBurst = 2;
    // The start is wider than 16 bits and the end lies past a 16-bit wrap: 0x0010 - 0xFFF0 modulo
    // 0x10000 gives the expected length 0x20.
    r.rangeStart = 0x0001FFF0;
    r.rangeEnd = 0x0010;
    r.decodedFrames = 11;
    r.ageMs = 40;
    r.concealedFrames = 12;
    r.decodeMicrosAvg = 13;
    r.decodeMicrosMax = 14;
    r.bufferedFrames = 15;
    r.droppedPackets = 16;
    return r;
}

// has_slots disconnects on destruction. The tests declare the sink after the Call, so it goes
// first, while the signal still exists.
struct ReportSink : sigslot::has_slots<> {
    void onReport(const orvex::rtc::protocol::PAudioReport_v4& report) {
        orvex::commons::packer p;
        // pack() works on a copy, so the report the signal passes as const stays untouched.
        orvex::rtc::protocol::PAudioReport_v4 copy = report;
        copy.pack(p);
        packed.push_back(p.str());
        reports.push_back(report);
    }
    std::vector<orvex::rtc::protocol::PAudioReport_v4> reports;
    std::vector<std::string> packed;
};

TEST(ChatEngineReports, AudioReportFromTheJitterRecord) {
    Call c;
    ChatEngine& b = *c.bridge;
    c.f.call->cid = 7;
    c.f.call->uid = 9;
    // An odd value, so that the integer division shows: 61 / 2 is 30, and 100 + 30 + 20 makes 150.
    c.f.call->minRttMs = 61;
    c.peers().onlinePeer(42);
    ASSERT_TRUE(c.peers().setPeerDelay(42, 20));
    ReportSink sink;
    c.f.call->audioReportSignal.connect(&sink, &ReportSink::onReport);
    const orvex::media::JitterRecord record = jitterRecord();
    orvex::media::JitterRecord silent = record;
    silent.jitter = 0;
    int results[4] = {};
    c.onEngineThread([&] {
        results[0] = b.onJitterStatistics(42, record);
        results[1] = b.onJitterStatistics(42, silent);  // nothing at all
        results[2] = b.onJitterStatistics(43, record);  // no peer delay: timings only
    });
    c.f.call->linkUp = false;
    c.onEngineThread([&] { results[3] = b.onJitterStatistics(42, record); });
    // The result does not tell whether a report was made: the silent record and the one without a
    // peer delay answer 0 as well. The sink's single report shows the difference.
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(results[3], -3);
    c.drain();
    ASSERT_EQ(sink.reports.size(), 1u);
    const auto& report = sink.reports[0];
    EXPECT_EQ(report.rtt, 150);  // 100 + 61 / 2 + 20
    EXPECT_EQ(report.jitter, 5);
    EXPECT_EQ(report.frameLost, 3);
    EXPECT_EQ(report.maxLost, 2);
    EXPECT_EQ(report.stat.rangeStart, 0x0001FFF0u);
    EXPECT_EQ(report.stat.rangeLength, 0x20);
    EXPECT_EQ(report.stat.ageMs, 40);
    // The length is given explicitly because the text contains zero bytes, at which a plain
    // conversion would stop.
    const std::string prefix("\x2A\x00\x01\x00\x23\x00\x07\x00\x00\x00\x09\x00\x00\x00\x2A\x00\x00\x00", 18);
    ASSERT_EQ(sink.packed[0].size(), 42u);
    EXPECT_EQ(sink.packed[0].substr(0, 18), prefix);
    // Both reportable records added their timings, in record order.
    const orvex::rtc::AudioPerfRecord& perf = c.manager().callStat->audioPerf;
    // The records for 42 and 43 are added up, 11 + 11 = 22 to 16 + 16 = 32. The silent record and
    // the unconnected one add nothing. The span is summed too, 40 + 40.
    const uint16_t expected[6] = {22, 24, 26, 28, 30, 32};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(perf.values[i], expected[i]) << i;
    EXPECT_EQ(perf.span, 80);
}

TEST(ChatEngineReports, VideoRtcpIsOneBroadcastOrRefused) {
    Call c;
    ChatEngine& b = *c.bridge;
    std::vector<uint8_t> big(70000, 0x55);
    int results[4] = {};
    // Each argument is wrong by itself: too long, no data with a positive length, and a negative
    // length with data. The first is an error, -2; the other two are ignored with 0.
    c.onEngineThread([&] {
        results[0] = b.sendVideoRtcp(0, big.data(), int(big.size()));
        results[1] = b.sendVideoRtcp(0, nullptr, 10);
        results[2] = b.sendVideoRtcp(0, big.data(), -1);
    });
    EXPECT_EQ(results[0], -2);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 0);
    // Read without running the loop first, so a job posted by mistake would still be in the queue.
    EXPECT_EQ(b.videoQueue()->size(), 0u);
    c.f.call->linkUp = false;
    c.onEngineThread([&] { results[3] = b.sendVideoRtcp(0, big.data(), 4); });
    EXPECT_EQ(results[3], -3);
    EXPECT_EQ(b.videoQueue()->size(), 0u);
}

struct VideoStatsSink : sigslot::has_slots<> {
    void onStats(const orvex::rtc::PVideoStats& s) { stats.push_back(s); }
    void onFirst(bool local, uint32_t uid, int w, int h, int elapsed) {
        // Written as local, uid, size and elapsed time, so one string comparison checks them all.
        first.push_back(std::to_string(local) + "," + std::to_string(uid) + "," + std::to_string(w) + "x" +
                        std::to_string(h) + "," + std::to_string(elapsed));
    }
    void onDecoded(uint32_t uid, int, int, int elapsed) {
        decoded.push_back(std::to_string(uid) + "," + std::to_string(elapsed));
    }
    std::vector<orvex::rtc::PVideoStats> stats;
    std::vector<std::string> first;
    std::vector<std::string> decoded;
};

// Marks a known peer as sending with the packet flag, as its video does.
void peerVideo(orvex::rtc::PeerManager& peers, uint32_t uid, uint8_t flags) {
    video_packet_t packet;
    packet.uid = uid;
    packet.flags = flags;
    packet.payload.assign(kBytes, kBytes + 2);
    // The arrival time is what the bridge later measures the age of the peer's video from, so it
    // has to come from the test's clock.
    packet.receiveTime = orvex::commons::tick_ms();
    static_cast<orvex::rtc::VideoPacketFilter&>(peers).onVideoPacket(packet);
}

TEST(ChatEngineNotify, VideoStatsRecord) {
    Call c;
    ChatEngine& b = *c.bridge;
    c.peers().onlinePeer(5);
    peerVideo(c.peers(), 5, 0x02);
    VideoStatsSink sink;
    c.f.call->videoStatsSignal.connect(&sink, &VideoStatsSink::onStats);
    orvex::media::LocalVideoStat local;
    // Each word tells its own index, so an expected value names its source: localTimes[7] is 117,
    // thus word 17, and the interval is word 25 with 125 ms.
    for (uint32_t i = 0; i < 29; ++i) local.words[i] = 100 + i;
    local.words[3] = 8000;  // bytes
    local.words[4] = 29;    // frames
    orvex::media::RemoteVideoStat remotes[3];
    for (auto& r : remotes) {
        for (uint32_t i = 0; i < 16; ++i) r.words[i] = 200 + i;
        r.words[9] = 1;
        r.words[4] = 0xFFFF;  // the 16-bit sums wrap
    }
    remotes[0].words[0] = 5;
    remotes[1].words[0] = 0;  // skipped
    remotes[2].words[0] = 6;  // unknown: removed on the worker
    remotes[2].words[13] = 0;
    const auto run = [&](const orvex::media::RemoteVideoStat* r, int count) {
        c.onEngineThread([&] { b.onVideoStat(local, r, count); });
        c.drain();
    };
    run(remotes, 3);
    ASSERT_EQ(sink.stats.size(), 1u);
    const orvex::rtc::PVideoStats& s = sink.stats[0];
    // 8000 * 8 / 125 is 512. The rate below is expected from 30 frames, one more than the 29 in
    // word 4: 30 * 1000 / 125 = 240.
    EXPECT_EQ(s.localBitrateA, 8000u * 8 / 125);
    EXPECT_EQ(s.localRateA, 30u * 1000 / 125);
    EXPECT_EQ(s.localShortA, 100);
    EXPECT_EQ(s.localTimes[7], 117);
    // Of the three entries, uid 0 is skipped and uid 6 is removed as unknown, which leaves the
    // online peer 5.
    ASSERT_EQ(s.remoteEntries.size(), 1u);
    EXPECT_EQ(s.remoteEntries[0].uid, 5u);
    EXPECT_EQ(s.remoteEntries[0].flag, 3u);
    EXPECT_EQ(s.remoteEntries[0].rawBytes, 203u);
    // Word 3 holds the bytes and word 13 the interval: 203 * 8 / 213 is 7 in integers.
    EXPECT_EQ(s.remoteEntries[0].bitrate, 203u * 8 / 213);
    const orvex::rtc::CallStat& stat = *c.manager().callStat;
    // Both taken entries summed, the span from the last one taken.
    EXPECT_EQ(stat.videoDecoderPerf.values[0], uint16_t(0xFFFF * 2));
    EXPECT_EQ(stat.videoDecoderPerf.values[1], 2 * 208);
    EXPECT_EQ(stat.videoDecoderPerf.span, 0u);
    EXPECT_EQ(stat.videoEncoderPerf.values[8], 110);
    EXPECT_EQ(stat.videoEncoderPerf.span, 125u);

    // An interval of 0: every rate 0, copied words kept. A null array with a
    // count, and a negative count, are no entries.
    local.words[25] = 0;
    run(nullptr, 3);
    run(remotes, -1);
    ASSERT_EQ(sink.stats.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        const orvex::rtc::PVideoStats& z = sink.stats[i];
        EXPECT_EQ(z.localBitrateA + z.localRateA + z.localRateB + z.localRateC + z.localRateD + z.localBitrateB, 0u);
        EXPECT_EQ(z.localValueA, 105u);
        EXPECT_EQ(z.localValueG, 128u);
        EXPECT_TRUE(z.remoteEntries.empty());
    }
}

TEST(ChatEngineNotify, FirstFramesOnlyWhileConnectedExceptTheLocalOne) {
    Call c;
    ChatEngine& b = *c.bridge;
    c.peers().onlinePeer(5);
    VideoStatsSink sink;
    c.f.call->firstVideoFrameSignal.connect(&sink, &VideoStatsSink::onFirst);
    c.f.call->firstRemoteVideoDecodedSignal.connect(&sink, &VideoStatsSink::onDecoded);
    c.f.call->joinStartMs = orvex::commons::tick_ms();
    c.f.clock.advance(250);
    c.f.call->linkUp = false;
    c.onEngineThread([&] {
        // Reported without a connection, because the local picture needs no peer. The two remote
        // notices that follow are lost rather than kept for later.
        b.onFirstLocalFrame(640, 480);
        b.onFirstRemoteFrame(0, 5, 320, 240);
        b.onFirstRemoteFrameDecoded(5, 320, 240);
    });
    c.drain();
    ASSERT_EQ(sink.first.size(), 1u);
    // Compares the first 11 characters, which leaves the elapsed time out.
    EXPECT_EQ(sink.first[0].substr(0, 11), "1,0,640x480");
    EXPECT_TRUE(sink.decoded.empty());
    c.f.call->linkUp = true;
    c.onEngineThread([&] {
        b.onFirstRemoteFrame(0, 5, 320, 240);
        b.onFirstRemoteFrameDecoded(5, 320, 240);
        b.onFirstRemoteFrameDecoded(6, 320, 240);  // unknown
    });
    c.drain();
    // 250 is the time from joinStartMs to now; the clock has not moved since it was advanced
    // above.
    EXPECT_EQ(sink.first.back(), "0,5,320x240,250");
    EXPECT_EQ(sink.decoded, (std::vector<std::string>{"5,250"}));
    // The decoded frame of the known peer also makes the bridge start rendering it.
    EXPECT_TRUE(BridgeFixture::has(c.f.engine.take(), "startRemoteRender(5)"));
}

TEST(ChatEngineNotify, ErrorsWarningsVolumeTextsAndEvents) {
    Call c;
    ChatEngine& b = *c.bridge;
    c.f.events();
    int volume[3] = {};
    const orvex::media::SpeakerVolume speakers[1] = {{3, 200}};
    c.onEngineThread([&] {
        // Raised as an error but passed on as a warning, unlike 1018 on the next line, which stays
        // an error.
        b.onEngineError(1019);
        b.onEngineError(1018);
        b.onEngineWarning(1500);
        // Events do not reach the application here. They are counted by code in the call reporter,
        // which is why 77 is expected there with 2.
        b.onEngineEvent(77);
        b.onEngineEvent(77);
        volume[0] = b.onVolumeIndication(nullptr, 0, 0);
        volume[1] = b.onVolumeIndication(nullptr, 4, 0);  // a count without speakers
        volume[2] = b.onVolumeIndication(speakers, 1, 0);
        b.onTextNotice1("hello", 1, 2);
        b.onTextNotice1("", 1, 2);
        b.onTextNotice2(nullptr, 1, 2);
        b.onTextNotice2("bye", 3, 4);
    });
    EXPECT_EQ(volume[0], -2);
    EXPECT_EQ(volume[1], -2);
    EXPECT_EQ(volume[2], 0);
    c.drain();
    // The order of arrival, not of the calls: the errors and warnings were raised first but come
    // after the volume and the texts. The empty and the null text leave no entry.
    EXPECT_EQ(c.f.events(), (std::vector<std::string>{"volume(1,0)", "hello", "message2(bye,3,4)", "warning(1019,null)",
                                                       "error(1018,null)", "warning(1500,null)"}));
    EXPECT_EQ(c.manager().callReporter->errorCounts().at(77), 2);
    EXPECT_EQ(b.checkVolumeArgs(1, 1), 0);
    EXPECT_EQ(b.checkVolumeArgs(0, 1), -2);
    EXPECT_EQ(b.checkVolumeArgs(1, 0), -2);
}

TEST(ChatEngineNotify, JitterInfoSaysWhetherVideoArrivedWithin25Seconds) {
    Call c;
    c.peers().onlinePeer(5);
    // Sets the arrival of the last video to now. The statistics then come 24 s and 30 s later, one
    // on each side of the 25 s limit.
    peerVideo(c.peers(), 5, 0);
    orvex::rtc::simple_receive_stat_data stats;
    stats.delay95 = 33;
    c.f.clock.advance(24000);
    c.f.call->audioReceiveStatSignal(5, stats);
    c.f.clock.advance(6000);
    c.f.call->audioReceiveStatSignal(5, stats);
    EXPECT_EQ(c.f.engine.take(),
              (Calls{"setParameters({\"audioEngine\":{\"jitterInfo\":{\"jitter\":33, \"uid\":5, \"videoReceived\":true}}})",
                     "setParameters({\"audioEngine\":{\"jitterInfo\":{\"jitter\":33, \"uid\":5, "
                     "\"videoReceived\":false}}})"}));
}

}  // namespace
