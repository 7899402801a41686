/*
 * Runs the audio engine end to end on configured tone microphones with null or file playouts, and
 * checks what it sends, receives, plays and reports. The fixture joins two engines: A records and
 * sends once its call starts, the transport hands the packets to B, and B decodes them into a file
 * and reports to the statistics sink. The tests after the fixture's run one engine at a time,
 * using the transport as a recorder of outgoing packets or calling deliverPacket directly. The
 * engines work on their own time, so the tests poll with waitFor and mostly compare counters
 * against an earlier reading. Transports and sinks are attached before init and have to outlive
 * the engine.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "audio_helpers.h"

namespace {

using namespace audiotest;

constexpr unsigned kFarUid = 7;
// Has to equal the tone_hz of A's microphone in SetUp.
constexpr double kFarToneHz = 523.0;

// A's tone into B's file playout, through a transport that delivers to B.
class AudioCall : public ::testing::Test {
protected:
    // The null checks are fatal because the lines after them dereference both engines. The
    // receiver and uid are filled in before the transport is attached, so the first packet already
    // has somewhere to go.
    void SetUp() override {
        // The two microphones get different tones, so B's own 440 Hz turning up in its playout
        // file could not pass for A's 523 Hz.
        a = create("{\"microphones\":[{\"id\":\"a-mic\",\"name\":\"A\",\"tone_hz\":523}],\"playout\":\"null\"}", aFile);
        b = create("{\"microphones\":[{\"id\":\"b-mic\",\"name\":\"B\",\"tone_hz\":440}],\"playout\":\"file:" +
                       playoutDir.path() + "\"}",
                   bFile);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        transport.receiver = b->getAudioEngine();
        transport.uid = kFarUid;
        EXPECT_EQ(a->getAudioEngine()->attachTransport(&transport), 0);
        EXPECT_EQ(b->getAudioEngine()->attachJitterStatistics(&statistics), 0);
    }
    // gtest calls this even after a fatal failure in SetUp, when either pointer may still be null.
    // Releasing here, before the fixture's members are destroyed, means the observer, transport
    // and statistics still exist while the engines shut down.
    void TearDown() override {
        for (IChatEngine* chat : {a, b}) {
            if (chat != nullptr) chat->release();
        }
    }
    // The DeviceFile exists only while createChatEngine runs, so A and B each get their own
    // description. `file` is null again on return.
    IChatEngine* create(const std::string& json, std::unique_ptr<DeviceFile>& file) {
        file = std::make_unique<DeviceFile>(json);
        IChatEngine* chat = engine.createChatEngine(nullptr, nullptr);
        file.reset();
        return chat;
    }
    // Only A starts a call; B plays what arrives after init alone. A failed ASSERT leaves this
    // helper but not the test that called it.
    void startBoth() {
        ASSERT_EQ(a->init(&observer), 0);
        ASSERT_EQ(b->init(&observer), 0);
        ASSERT_EQ(a->startCall(), 0);
    }
    // B's file: the only one in its folder.
    std::string playoutFile() {
        // The test does not choose the file's name, so the folder is searched; names starting with
        // a dot are skipped, which covers the "." and ".." entries. The result is empty if the
        // folder cannot be opened or holds no file yet.
        std::string found;
        if (DIR* dir = opendir(playoutDir.path().c_str())) {
            while (dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') found = playoutDir.file(entry->d_name);
            }
            closedir(dir);
        }
        return found;
    }
    // Waits until B decoded `frames` more audio frames.
    bool waitDecoded(uint32_t frames) {
        // Counted from the moment of the call, so frames decoded earlier do not satisfy the wait.
        const uint32_t start = counters(b)[26];
        return waitFor([&] { return counters(b)[26] >= start + frames; });
    }

    // Members are destroyed in reverse order, so the library, declared first, goes last. The raw
    // pointers a and b are owned by the fixture and given back in TearDown.
    EngineLibrary engine;
    NullObserver observer;
    testsupport::TempDir playoutDir;
    std::unique_ptr<DeviceFile> aFile, bFile;
    IChatEngine* a = nullptr;
    IChatEngine* b = nullptr;
    Transport transport;
    Statistics statistics;
};

TEST_F(AudioCall, TheFarToneReachesThePlayoutFileAtFiftyFramesASecond) {
    startBoth();
    // Half a second of audio shows that the whole path runs before anything is measured. It also
    // means packets have passed through the transport, which lastWord relies on: back() of an
    // empty snapshot is undefined.
    ASSERT_TRUE(waitDecoded(25)) << "B decodes nothing";
    // The sender's time stamps (48 kHz) give the media time A produced; its
    // loops run on absolute deadlines and catch up on up to a second of
    // periods a busy machine made them miss, so against the wall clock each
    // side may lag by up to that much at either end of the window.
    // A busy machine can hold the test up between any two lines, so each
    // reading is compared with wall time only over the span its readings
    // were taken in: a value read within [from, to] of the window's start.
    auto lastWord = [&] { return transport.snapshot().back().word; };
    const auto t0 = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    const uint32_t decoded0 = counters(b)[26];
    const uint32_t word0 = lastWord();
    const double word0To = since();
    const double file0From = since();
    const size_t fileBytes0 = testsupport::readFile(playoutFile()).size();
    const double file0To = since();
    const size_t records0 = statistics.recordsCopy().size();
    ASSERT_TRUE(waitFor([&] { return since() >= 5.0; }));
    const double word1From = since();
    const uint32_t decoded1 = counters(b)[26];
    const uint32_t word1 = lastWord();
    const double word1To = since();
    const double file1From = since();
    const size_t fileBytes1 = testsupport::readFile(playoutFile()).size();
    const double file1To = since();
    const auto records = statistics.recordsCopy();
    const double seconds = since();
    // Unsigned subtraction keeps the difference right if the 32-bit time stamp wraps between the
    // readings. An advance of 240000 is 5 seconds.
    const double mediaSeconds = static_cast<uint32_t>(word1 - word0) / 48000.0;
    // For 5 media seconds this expects 250 frames, give or take one second's worth.
    EXPECT_NEAR(decoded1 - decoded0, mediaSeconds * 50.0, 50.0) << "B decodes the frames A made, 50 a second of them";
    // The shortest time that can lie between the two readings, less the second of allowed lag:
    // with word0 read by 0.2 s and word1 from 5.0 s on, at least 3.8 s of media must have been
    // made.
    EXPECT_GE(mediaSeconds, word1From - word0To - 1.0) << "A keeps real time; read at " << word0To << ", " << word1From;
    EXPECT_LE(mediaSeconds, word1To + 1.0) << "A keeps real time; read by " << word1To;
    // One 20 ms frame is 960 mono samples of 2 bytes, or 1920 bytes. Taking the difference of two
    // sizes cancels whatever the file held before the window.
    const double playedFrames = (fileBytes1 - fileBytes0) / 1920.0;
    // With the first size read by 0.1 s and the second from 5.1 s on, 5 s must have passed, so at
    // least 250 - 50 = 200 frames are due. The upper bound uses the outer ends of the same spans.
    EXPECT_GE(playedFrames, (file1From - file0To) * 50.0 - 50.0) << "played frames; read by " << file0To << ", from " << file1From;
    EXPECT_LE(playedFrames, (file1To - file0From) * 50.0 + 50.0) << "played frames; read from " << file0From << ", by " << file1To;

    const std::vector<int16_t> played = readPcm(playoutFile());
    EXPECT_NEAR(dominantHz(played, 2.0), kFarToneHz, 2.0);

    // One record a second for the far user, never two within a second, in the
    // layout the SDK reads (a tick a busy machine delayed carries more frames,
    // the next fewer).
    const size_t inWindow = records.size() - records0;
    EXPECT_GE(inWindow, 3u);
    // Records at least a second apart fit at most once more than the whole seconds in the window:
    // 5.3 s can hold 6.
    EXPECT_LE(inWindow, static_cast<size_t>(seconds) + 1) << "in " << seconds << " s";
    for (size_t i = records0 + 1; i < records.size(); ++i) {
        const auto& [uid, r] = records[i];
        EXPECT_EQ(uid, kFarUid);
        EXPECT_EQ(r.jitter & 0xFFFF0000u, 0x10000u);
        EXPECT_EQ(r.framesLost, 0);
        EXPECT_NE(r.rangeStart, 0xFFFFFFFFu);
        // The cast keeps the distance right when the 16-bit sequence wraps: from 65530 to 44 is
        // 50.
        EXPECT_NEAR(static_cast<uint16_t>(r.rangeEnd - r.rangeStart), 50, 50);
        EXPECT_NEAR(r.decodedFrames, 50, 50);
        EXPECT_LT(r.ageMs, 1000);
        EXPECT_LE(r.delayMs, 1000);
    }

    // A's packets as sent: kind 1, source 1, 16-bit sequence, first-sample time.
    const std::vector<Packet> sent = transport.snapshot();
    ASSERT_GT(sent.size(), 100u);
    for (size_t i = 1; i < sent.size(); ++i) {
        ASSERT_EQ(sent[i].kind, 1);
        ASSERT_EQ(sent[i].source, 1);
        // The cast makes the step from 65535 to 0 count as 1. Together with the 960-sample step
        // below, this shows one 20 ms frame per packet and no gap.
        ASSERT_EQ(static_cast<uint16_t>(sent[i].seq - sent[i - 1].seq), 1);
        ASSERT_EQ(sent[i].word - sent[i - 1].word, 960u);
    }

    // The same packets decode to the same tone in an ordinary decoder.
    testsupport::TempDir work;
    {
        // The inner block closes the stream, so the file is complete on disk before the script
        // opens it.
        std::ofstream out(work.file("packets.bin"), std::ios::binary);
        for (const Packet& p : sent) {
            // Raw packets carry no length of their own, so each is preceded by its size in two
            // bytes, low byte first: 300 is written as 0x2C 0x01.
            const uint8_t length[2] = {static_cast<uint8_t>(p.data.size()), static_cast<uint8_t>(p.data.size() >> 8)};
            out.write(reinterpret_cast<const char*>(length), 2);
            out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
        }
    }
    const std::string script = std::string(MEDIAENGINE_TEST_DIR) + "/opus_ogg.py";
    ASSERT_EQ(std::system(("python3 " + script + " " + work.file("packets.bin") + " " + work.file("a.ogg")).c_str()), 0);
    // The output is headerless 16-bit mono at 48 kHz, the same form readPcm is given for B's
    // playout, so both checks measure the tone alike.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + work.file("a.ogg") + " -f s16le -ac 1 -ar 48000 " +
                           work.file("a.raw"))
                              .c_str()),
              0);
    EXPECT_NEAR(dominantHz(readPcm(work.file("a.raw")), 2.0), kFarToneHz, 2.0);
}

TEST_F(AudioCall, LostPacketsAreCountedAndConcealed) {
    // Set before the engines start, so the losses run from the beginning of the stream.
    transport.dropEvery = 10;
    startBoth();
    ASSERT_TRUE(waitFor([&] { return statistics.recordsCopy().size() >= 5; }));
    uint32_t lost = 0;
    uint32_t decoded = 0;
    const auto records = statistics.recordsCopy();
    // The first record may hold the start of the stream.
    for (size_t i = 1; i < records.size(); ++i) {
        lost += records[i].second.framesLost;
        decoded += records[i].second.decodedFrames;
        // A record spans about 50 packets, so with one in ten dropped it cannot miss a loss.
        EXPECT_GE(records[i].second.maxLostBurst, 1);
    }
    ASSERT_GT(lost + decoded, 0u);
    // Four records with 5 frames lost and 45 decoded in each give 20 / 200 = 0.10.
    EXPECT_NEAR(static_cast<double>(lost) / (lost + decoded), 0.10, 0.03);
    EXPECT_GT(counters(b)[27], 0u) << "lost frames are concealed";
}

TEST_F(AudioCall, VolumeIndicationsNameTheLocalAndTheFarUser) {
    EXPECT_EQ(b->setIntParameter("che.audio.volume_indication", 200), 0);
    startBoth();
    // Early calls may come before the far user is heard, so this waits for one that lists two
    // speakers with the far one audible. The local user is first in the list, under uid 0.
    ASSERT_TRUE(waitFor([&] {
        for (const VolumeCall& call : statistics.volumesCopy()) {
            if (call.speakers.size() == 2 && call.speakers[1].uid == kFarUid && call.speakers[1].volume > 0) return true;
        }
        return false;
    }));
    const auto calls = statistics.volumesCopy();
    EXPECT_EQ(calls.back().speakers.front().uid, 0u);
    EXPECT_GT(calls.back().speakers.front().volume, 0u);
    EXPECT_GT(calls.back().total, 0);
    EXPECT_EQ(b->setIntParameter("che.audio.volume_indication", 0), 0);
}

// Packets the transport gets while the far end is silent, over 100 periods.
size_t packetsOfSilence(EngineLibrary& engine, int dtx) {
    DeviceFile file("{\"microphones\":[{\"id\":\"m\",\"name\":\"M\",\"tone_hz\":0}],\"playout\":\"null\"}");
    NullObserver observer;
    Transport transport;
    // Declared after the observer and the transport, so it is destroyed before them and the engine
    // never outlives what it was given.
    EnginePtr engineHandle(engine.createChatEngine(nullptr, nullptr));
    IChatEngine* chat = engineHandle.get();
    chat->getAudioEngine()->attachTransport(&transport);
    EXPECT_EQ(chat->getAudioEngine()->setDtx(dtx), 0);
    chat->init(&observer);
    chat->startCall();
    // Both baselines are taken after the call starts, so periods recorded before it do not enter
    // the count.
    const uint32_t start = counters(chat)[21];
    const size_t before = transport.count();
    EXPECT_TRUE(waitFor([&] { return counters(chat)[21] >= start + 100; }));
    return transport.count() - before;
}

TEST(AudioDtx, ASilentDeviceSendsFewerPackets) {
    EngineLibrary engine;
    const size_t without = packetsOfSilence(engine, 0);
    const size_t with = packetsOfSilence(engine, 1);
    // Without DTX about one packet a period is expected, so 100 periods may fall short by 10. With
    // DTX, 96 packets here would allow at most 31.
    EXPECT_GE(without, 90u);
    EXPECT_LT(with, without / 3);
}

TEST(AudioPacketization, FramesPerPacketSetTheOpusFrameLength) {
    EngineLibrary engine;
    DeviceFile file("{\"microphones\":[{\"id\":\"m\",\"name\":\"M\"}],\"playout\":\"null\"}");
    NullObserver observer;
    Transport transport;
    EnginePtr engineHandle(engine.createChatEngine(nullptr, nullptr));
    IChatEngine* chat = engineHandle.get();
    IAudioEngine* audio = chat->getAudioEngine();
    struct Case {
        int frames;
        int interleaves;
        int result;
    };
    // Frame counts outside 1 to 3 and negative interleaves are refused with -2, the rest accepted,
    // all before init.
    for (const Case& c : {Case{0, 0, -2}, Case{4, 0, -2}, Case{-1, 0, -2}, Case{1, -1, -2}, Case{2, 0, 0},
                          Case{3, 1, 0}, Case{1, 0, 0}}) {
        EXPECT_EQ(audio->setPacketization(c.frames, c.interleaves), c.result) << c.frames << "/" << c.interleaves;
    }
    audio->attachTransport(&transport);
    chat->init(&observer);
    chat->startCall();
    for (int frames : {1, 2, 3}) {
        ASSERT_EQ(audio->setPacketization(frames, 0), 0);
        // The packet being gathered may still have the old length.
        const size_t from = transport.count() + 1;
        ASSERT_TRUE(waitFor([&] { return transport.count() >= from + 4; }));
        const auto packets = transport.snapshot();
        // With 10 packets sent so far, `from` is 11 and the wait is for 15, so indexes 13 and 14
        // are checked. Index 10 may have the old length; the time step also depends on the length
        // of the packet before, which is why checking starts well past it.
        for (size_t i = from + 2; i < from + 4; ++i) {
            const Packet& p = packets[i];
            // Reads the duration from the packet's own header without decoding: 3 frames must come
            // as 2880 samples, or 60 ms.
            EXPECT_EQ(opus_packet_get_nb_samples(p.data.data(), static_cast<opus_int32>(p.data.size()), 48000),
                      960 * frames);
            EXPECT_EQ(p.word - packets[i - 1].word, 960u * frames);
        }
    }
}

TEST(AudioReceive, BadPacketsAreDroppedAndCounted) {
    EngineLibrary engine;
    DeviceFile file("{\"playout\":\"null\"}");
    NullObserver observer;
    EnginePtr engineHandle(engine.createChatEngine(nullptr, nullptr));
    IChatEngine* chat = engineHandle.get();
    IAudioEngine* audio = chat->getAudioEngine();
    chat->init(&observer);

    // A valid 20 ms packet: one frame of silence from a real encoder.
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    ASSERT_EQ(error, OPUS_OK);
    int16_t silence[960] = {};
    uint8_t good[400];
    const int goodLength = opus_encode(encoder, silence, 960, good, sizeof good);
    opus_encoder_destroy(encoder);
    ASSERT_GT(goodLength, 0);

    std::vector<uint8_t> oversize(1501, 0x08);
    const uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00};  // code 3 with an impossible frame count
    struct Case {
        const char* name;
        const uint8_t* data;
        int length;
    };
    // The empty and negative cases point at valid bytes, so only the length can be the reason for
    // refusing them.
    for (const Case& c : {Case{"null", nullptr, 10}, Case{"empty", good, 0}, Case{"negative", good, -5},
                          Case{"oversize", oversize.data(), static_cast<int>(oversize.size())},
                          Case{"garbage", garbage, static_cast<int>(sizeof garbage)}}) {
        const uint32_t dropped = counters(chat)[25];
        EXPECT_NE(audio->deliverPacket(1, c.data, c.length, 1, 0, 1), 0) << c.name;
        // Exactly one more: a refused packet is counted once.
        EXPECT_EQ(counters(chat)[25], dropped + 1) << c.name;
    }
    // A jump far beyond the buffer after a packet of the stream.
    EXPECT_EQ(audio->deliverPacket(2, good, goodLength, 1, 0, 100), 0);
    EXPECT_NE(audio->deliverPacket(2, good, goodLength, 1, 0, 30000), 0);

    // Users are bounded: the 65th new uid is refused, the known ones still go in.
    for (unsigned uid = 100; uid < 100 + 64; ++uid) audio->deliverPacket(uid, good, goodLength, 1, 0, 1);
    const uint32_t dropped = counters(chat)[25];
    EXPECT_NE(audio->deliverPacket(5000, good, goodLength, 1, 0, 1), 0);
    EXPECT_EQ(counters(chat)[25], dropped + 1);
    // Sequence 101 follows the 100 accepted earlier for uid 2, so this also shows that the refused
    // jump to 30000 did not move the stream's position, and that a full user table does not shut
    // out a known user.
    EXPECT_EQ(audio->deliverPacket(2, good, goodLength, 1, 960, 101), 0);
}

TEST(AudioReceive, ABurstNeverBuffersMoreThanTheMaximumDelay) {
    EngineLibrary engine;
    DeviceFile file("{\"playout\":\"null\"}");
    NullObserver observer;
    Statistics statistics;
    EnginePtr engineHandle(engine.createChatEngine(nullptr, nullptr));
    IChatEngine* chat = engineHandle.get();
    IAudioEngine* audio = chat->getAudioEngine();
    audio->attachJitterStatistics(&statistics);
    ASSERT_EQ(audio->setMinPlayoutDelay(0), 0);
    ASSERT_EQ(audio->setMaxPlayoutDelay(200), 0);
    // The minimum is 0 at this point, so 10 is not refused for lying below it.
    EXPECT_EQ(audio->setMaxPlayoutDelay(10), -2);
    EXPECT_EQ(audio->setMinPlayoutDelay(-1), -2);

    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    ASSERT_EQ(error, OPUS_OK);
    int16_t silence[960] = {};
    uint8_t packet[400];
    const int length = opus_encode(encoder, silence, 960, packet, sizeof packet);
    opus_encoder_destroy(encoder);
    ASSERT_GT(length, 0);
    // Two seconds of audio at once, before playout takes any of it: the
    // newest 200 ms stay, the rest is dropped and counted.
    for (uint16_t seq = 1; seq <= 100; ++seq) audio->deliverPacket(3, packet, length, 1, seq * 960u, seq);
    // 200 ms holds 10 frames of 20 ms, so at least 90 of the 100 packets have to go.
    EXPECT_GE(counters(chat)[25], 90u);

    // Started only after the burst, so the first record covers it, drops included.
    chat->init(&observer);
    ASSERT_TRUE(waitFor([&] { return !statistics.recordsCopy().empty(); }));
    const JitterRecord record = statistics.recordsCopy().front().second;
    EXPECT_LE(record.delayMs, 200);
    EXPECT_LE(record.bufferedFrames, 10);
    EXPECT_GE(record.droppedPackets, 90);
    // Packets 1 to 100 give a difference of 100 rather than 99, so one end of the range lies just
    // outside the packets seen.
    EXPECT_EQ(static_cast<uint16_t>(record.rangeEnd - record.rangeStart), 100) << "every packet was seen";
}

TEST(AudioSend, ATransportRefusingPacketsIsCounted) {
    EngineLibrary engine;
    DeviceFile file("{\"microphones\":[{\"id\":\"m\",\"name\":\"M\"}],\"playout\":\"null\"}");
    NullObserver observer;
    Transport transport;
    transport.answer = -3;
    EnginePtr engineHandle(engine.createChatEngine(nullptr, nullptr));
    IChatEngine* chat = engineHandle.get();
    chat->getAudioEngine()->attachTransport(&transport);
    chat->init(&observer);
    // Recording runs from init on, so ten recorded periods without a packet show that it is the
    // call that opens sending.
    EXPECT_TRUE(waitFor([&] { return counters(chat)[21] >= 10; }));
    EXPECT_EQ(transport.count(), 0u) << "nothing goes out before the call";
    chat->startCall();
    EXPECT_TRUE(waitFor([&] { return counters(chat)[24] >= 5; }));
    EXPECT_EQ(counters(chat)[23], 0u);
    // Muted: nothing goes out.
    EXPECT_EQ(chat->setBoolParameter("che.audio.mute_me", true), 0);
    const uint32_t recorded = counters(chat)[21];
    // Five periods let packets already on their way pass before the baseline is taken; the next
    // ten must add none. Muting at period 100 compares the count at 105 with that at 115.
    EXPECT_TRUE(waitFor([&] { return counters(chat)[21] >= recorded + 5; }));
    const size_t muted = transport.count();
    EXPECT_TRUE(waitFor([&] { return counters(chat)[21] >= recorded + 15; }));
    EXPECT_EQ(transport.count(), muted);
}

}  // namespace
