// Data-stream messages between the engine's stream table and the transports
// in a running call, the commands that reach the call session, and the
// application's packet observer in a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data_streams.h"
#include "lifecycle_fixture.h"
#include "p2p_controller.h"
#include "packet_caches.h"
#include "rtc_packet_observer.h"

using namespace orvex::rtc;
using Kind = RecordingZebController::SendKind;

namespace {

// The data-stream sends as "msg stream seq 'payload'" and "sync stream counter last".
std::vector<std::string> streamSends(RecordingZebController& zeb) {
    std::vector<std::string> out;
    for (const auto& s : zeb.sends) {
        if (s.kind == Kind::Stream) {
            out.push_back("msg " + std::to_string(s.streamId) + " " + std::to_string(s.packet.seq) + " '" +
                          std::string(s.packet.payload.begin(), s.packet.payload.end()) + "'");
        } else if (s.kind == Kind::StreamSync) {
            out.push_back("sync " + std::to_string(s.streamId) + " " + std::to_string(s.packet.seq) + " " +
                          std::to_string(s.lastSeq) + (s.packet.payload.empty() ? "" : " with payload"));
        }
    }
    zeb.sends.clear();
    // The table does not keep its streams in order.
    std::sort(out.begin(), out.end());
    return out;
}

// Sends one admitted message as the engine's controller would.
void send(LifecycleFixture& f, uint16_t id, const std::string& text) {
    protocol::CmdStreamMessage command;
    command.streamId = id;
    ASSERT_EQ(f.context->dataStreams().admitMessage(id, uint32_t(text.size()), command.seq), 0);
    command.data = text;
    ASSERT_EQ(runStreamMessage(f.call, command), 0);
    EXPECT_EQ(command.data, text);  // handed back to the caller
}

TEST(CallDataStreams, MessagesGoOutAndEachStreamIsSynchronisedEverySecond) {
    LifecycleFixture f;
    DataStreamTable& table = f.context->dataStreams();
    const uint16_t a = table.createStream(true, true);
    table.createStream(false, false);  // a second stream, never written to
    f.joinAndConnect();
    f.zeb().sends.clear();
    // No message yet: no sync records.
    f.advance(5000);
    EXPECT_EQ(streamSends(f.zeb()), std::vector<std::string>{});
    EXPECT_EQ(f.manager().dataStreamTimer, nullptr);

    send(f, a, "one");
    send(f, a, "two");
    EXPECT_EQ(streamSends(f.zeb()), (std::vector<std::string>{"msg 49153 1 'one'", "msg 49153 2 'two'"}));
    EXPECT_EQ(f.manager().dataStreamPacketCache->size(), 2u);
    f.advance(CallManager::kDataStreamSyncPeriodMs);
    f.advance(CallManager::kDataStreamSyncPeriodMs);
    std::vector<uint32_t> counters;
    table.forEach([&](uint16_t, DataStreamTable::Stream& s) { counters.push_back(s.syncCounter); });
    EXPECT_EQ(counters, (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(streamSends(f.zeb()), (std::vector<std::string>{"sync 2 1 0", "sync 2 2 0", "sync 49153 1 2", "sync 49153 2 2"}));

    // The link drops: no sync while down; back up, the counters go on.
    f.zeb().dropLink(106);
    f.advance(3000);
    EXPECT_EQ(streamSends(f.zeb()), std::vector<std::string>{});
    f.manager().onLinkStateChanged(0, 0);
    f.advance(CallManager::kDataStreamSyncPeriodMs);
    counters.clear();
    table.forEach([&](uint16_t, DataStreamTable::Stream& s) { counters.push_back(s.syncCounter); });
    EXPECT_EQ(counters, (std::vector<uint32_t>{3, 3}));
    EXPECT_EQ(streamSends(f.zeb()), (std::vector<std::string>{"sync 2 3 0", "sync 49153 3 2"}));
}

TEST(CallDataStreams, SyncRecordsNameTheStreamAndItsLastMessage) {
    LifecycleFixture f;
    const uint16_t id = f.context->dataStreams().createStream(false, true);
    f.set(R"({"rtc.channel_mode":3})");
    f.joinAndConnect();
    // The direct path takes the sync records when it is ready.
    RecordingP2PController& p2p = f.p2p();
    p2p.answer = 0;
    send(f, id, "x");
    send(f, id, "y");
    f.advance(CallManager::kDataStreamSyncPeriodMs);
    ASSERT_EQ(p2p.taken.size(), 3u);
    const auto& sync = static_cast<const rtc_packet_t&>(p2p.taken[2]);
    EXPECT_EQ(sync.seq, 1u);
    EXPECT_TRUE(sync.payload.empty());
    EXPECT_EQ(streamSends(f.zeb()), std::vector<std::string>{});
}

TEST(CallDataStreams, LeaveClosesEveryStreamWithAnEmptyMessagePastItsLast) {
    LifecycleFixture f;
    DataStreamTable& table = f.context->dataStreams();
    const uint16_t a = table.createStream(false, false);
    const uint16_t b = table.createStream(false, false);
    f.joinAndConnect();
    send(f, a, "1");
    send(f, a, "2");
    send(f, b, "3");
    f.zeb().sends.clear();
    f.manager().flushStreams();
    EXPECT_EQ(streamSends(f.zeb()), (std::vector<std::string>{"msg 1 3 ''", "msg 2 2 ''"}));
    // The table's numbers stay as they were.
    uint32_t seq = 0;
    ASSERT_EQ(table.admitMessage(a, 1, seq), 0);
    EXPECT_EQ(seq, 3u);
}

TEST(CallDataStreams, ReceivedMessagesReachTheApplicationUnlessConsumed) {
    LifecycleFixture f;
    f.joinAndConnect();
    f.events();
    CallManager& m = f.manager();
    data_stream_packet_t fromPeer;
    fromPeer.uid = 5;
    fromPeer.streamId = 0xC001;
    fromPeer.payload = {'h', 'i'};
    m.onRecvStreamMessage(fromPeer);
    EXPECT_EQ(fromPeer.length, 2u);
    // Uid 0 is this side's own message: the peer table consumes it.
    data_stream_packet_t own = fromPeer;
    own.uid = 0;
    m.onRecvStreamMessage(own);
    // The retransmitted form with its payload, and one the peer table consumes.
    data_stream_sync_packet_t again;
    again.uid = 6;
    again.streamId = 2;
    again.payload = {'a', 'b', 'c'};
    m.onRecvStreamMessageSync(again);
    again.uid = 0;
    m.onRecvStreamMessageSync(again);
    ASSERT_NE(m.dataStreamReceiveChain, nullptr);
    EXPECT_EQ(m.dataStreamReceiveChain->size(), 1u);
    // The peer table notices each new sender.
    EXPECT_EQ(f.events(), (std::vector<std::string>{"userJoined(5,20)", "stream(5,49153,2)", "userJoined(6,20)",
                                                    "stream(6,2,3)"}));
}

TEST(CallDataStreams, CommandsThatFindNoCallOrNoContext) {
    LifecycleFixture f;
    const uint16_t id = f.context->dataStreams().createStream(false, false);
    protocol::CmdStreamMessage message;
    message.streamId = id;
    message.seq = 1;
    message.data = "m";
    protocol::CmdEchoTest echo;
    echo.start = 1;
    // The service stopped: no call context behind the queue.
    EXPECT_EQ(runJoinChannel(nullptr, LifecycleFixture::joinCommand()), -7);
    EXPECT_EQ(runLeaveChannel(nullptr, protocol::CmdLeaveChannel()), -7);
    EXPECT_EQ(runEchoTest(nullptr, echo), -7);
    EXPECT_EQ(runStreamMessage(nullptr, message), 113);
    // Outside a call, and in an echo test, a message is not sent.
    EXPECT_EQ(runStreamMessage(f.call, message), 113);
    ASSERT_EQ(runEchoTest(f.call, echo), 0);
    EXPECT_EQ(runStreamMessage(f.call, message), 113);
    echo.start = 0;
    ASSERT_EQ(runEchoTest(f.call, echo), 0);
    EXPECT_EQ(runEchoTest(f.call, echo), -5);
    ASSERT_EQ(runJoinChannel(f.call, LifecycleFixture::joinCommand()), 0);
    f.advance(RecordingZebController::kDefaultJoinDelayMs);
    EXPECT_EQ(runStreamMessage(f.call, message), 0);
    EXPECT_EQ(runLeaveChannel(f.call, protocol::CmdLeaveChannel()), 0);
}

// Lets everything pass and counts what it saw.
class CountingObserver final : public IPacketObserver {
public:
    bool onSendAudioPacket(Packet&) override { return ++seen, true; }
    bool onSendVideoPacket(Packet&) override { return ++seen, true; }
    bool onReceiveAudioPacket(Packet&) override { return ++seen, true; }
    bool onReceiveVideoPacket(Packet&) override { return ++seen, true; }
    int seen = 0;
};

TEST(CallDataStreams, ACallAppliesTheObserverRegisteredAtItsBeginUntilItIsUnregistered) {
    LifecycleFixture f;
    CountingObserver observer;
    f.context->setPacketObserver(&observer);
    f.joinAndConnect();
    IPacketObserverFilter* filter = f.manager().observerFilter();
    ASSERT_NE(filter, nullptr);
    video_packet_t video;
    video.uid = 9;
    video.payload = {1, 2, 3};
    EXPECT_EQ(filter->onVideoPacket(video), 0);
    EXPECT_EQ(observer.seen, 1);
    f.context->setPacketObserver(nullptr);
    EXPECT_EQ(filter->onVideoPacket(video), 0);
    EXPECT_EQ(observer.seen, 1);
}

}  // namespace
