// The lesson's connection through ConnectManager, against the stand-in's
// socket.io 2.x server: handshake, open frames, keep-alive, every event of the
// channel, losses and reconnects, and every frame the manager sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "signalling_fixture.h"
#include "websocket_connect_testing.h"

namespace signalling {
namespace {

// The encoding of the user name in both addresses: every byte as %XX.
std::string everyByteEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned so that a byte from 0x80 up gives a table index from 8 to 15;
    // as a negative char, the shift would index before the table. The byte 0xE5, for example,
    // becomes %E5.
    for (unsigned char c : text) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
    return out;
}

// Matches frames that carry nothing a sender asked for: the ping 2, the upgrade 5 and
// five-character acknowledgements such as 431[]. The size is tested first because compare throws
// when its start lies past the end of a shorter frame.
bool isProbeOrPing(const std::string& frame) {
    return frame == "2" || frame == "5" || (frame.size() == 5 && frame.compare(3, 2, "[]") == 0);
}

class LessonConnectionTest : public SignallingTest {};

TEST_F(LessonConnectionTest, ReadsTheFrontEndTexts) {
    ConnectManager& m = manager();
    EXPECT_STREQ(kLessonUid, m.getCurrentLesson().uid.toString());
    EXPECT_STREQ(kUserName, m.getLoadBaseInfo().getData().name.toString());
    EXPECT_EQ(kMobile, m.mobile());
    EXPECT_EQ(kPassword, m.password());
    // Null texts read the stored ones again.
    EXPECT_EQ(0, m.setConnectInfo(nullptr, nullptr));
    EXPECT_STREQ(kLessonUid, m.getCurrentLesson().uid.toString());

    // The lesson text is the second argument, and the two texts are judged separately: a bad
    // lesson text gives -2 and keeps the old lesson, while a bad user text gives -3 although the
    // lesson beside it, L-2, is taken over.
    EXPECT_EQ(-2, m.setConnectInfo(userText().c_str(), "{not json"));
    EXPECT_STREQ(kLessonUid, m.getCurrentLesson().uid.toString());
    EXPECT_EQ(-3, m.setConnectInfo("nope", lessonText("L-2").c_str()));
    EXPECT_STREQ("L-2", m.getCurrentLesson().uid.toString());
    EXPECT_EQ(kMobile, m.mobile());  // unchanged by the rejected user text

    // Null is an error here, unlike in setConnectInfo. A good record text is read back through
    // getCurrentRecordLesson, and its teacher's mobile replaces the one from the user text.
    EXPECT_EQ(-1, m.setRecordConnectInfo(nullptr));
    EXPECT_EQ(0, m.setRecordConnectInfo(
                     "{\"uid\":\"R-1\",\"subject\":\"math\",\"teacher\":{\"_userData\":{"
                     "\"name\":\"T\",\"mobile\":\"13900000000\",\"password\":\"pw\"}}}"));
    EXPECT_STREQ("R-1", m.getCurrentRecordLesson().uid.toString());
    EXPECT_EQ("13900000000", m.mobile());
}

TEST_F(LessonConnectionTest, SocketAddressFollowsTheServerScheme) {
    ConnectManager& m = manager();
    // Only the start of the address is compared, so whatever follows the client version is left
    // open. The name has every byte escaped, while the password keeps its letters and digits, as
    // in p%26w%3D1%20%2B.
    const std::string secure = m.buildWebSocketUrl("https://127.0.0.1:9", "SID");
    EXPECT_EQ(0u, secure.find("wss://127.0.0.1:9/socket.io/?name=" + everyByteEncoded(kUserName) +
                              "&channel=tavira,orvex&mobile=13800000001"
                              "&password=p%26w%3D1%20%2B&lessonUID=L-1001&lessonType=regular"
                              "&role=teacher&lastIndex=-1&lastMessageIndex=-1&EIO=3"
                              "&transport=websocket&sid=SID&duration=45"
                              "&clientVersion=ZOzovIzizuv_1.0.1.1"))
        << secure;
    // http turns into ws as https turned into wss. An ftp address and an empty one both yield an
    // empty string, so a caller has to check for that before connecting.
    EXPECT_EQ(0u, m.buildWebSocketUrl("http://127.0.0.1:9", "S").find("ws://127.0.0.1:9/socket.io/?"));
    EXPECT_EQ("", m.buildWebSocketUrl("ftp://127.0.0.1:9", "S"));
    EXPECT_EQ("", m.buildWebSocketUrl("", "S"));
}

TEST_F(LessonConnectionTest, HandshakeThenUpgradeThenOpenFrames) {
    const std::string sid = connect();
    ASSERT_FALSE(sid.empty());
    EXPECT_TRUE(manager().isConnected());

    const Json::Value fetch = standin_.requests("/api/load-balancing/fetch-server");
    ASSERT_EQ(1u, fetch.size());
    EXPECT_EQ(kLessonUid, fetch[0]["json"]["lessonUID"].asString());

    const Json::Value socketRequests = standin_.requests("/socket.io/");
    ASSERT_EQ(2u, socketRequests.size());
    const Json::Value& polling = socketRequests[0];
    // The raw query shows the escaping as it was sent; the decoded fields further down show that
    // the server gets the original name and password back.
    const std::string pollingQuery = polling["rawQuery"].asString();
    EXPECT_FALSE(polling.isMember("upgrade"));
    EXPECT_NE(std::string::npos, pollingQuery.find("name=" + everyByteEncoded(kUserName) + "&"));
    EXPECT_NE(std::string::npos,
              pollingQuery.find("&EIO=3&transport=polling&t=&duration=45"
                                "&clientVersion=ZOzovIzizuv_1.0.1.1"))
        << pollingQuery;
    EXPECT_EQ(kUserName, polling["query"]["name"].asString());
    EXPECT_EQ(kPassword, polling["query"]["password"].asString());
    EXPECT_EQ("tavira,orvex", polling["query"]["channel"].asString());

    const Json::Value& upgrade = socketRequests[1];
    EXPECT_TRUE(upgrade["upgrade"].asBool());
    EXPECT_EQ("websocket", upgrade["query"]["transport"].asString());
    // The upgrade has to carry the session id that the polling handshake handed out, or the server
    // could not join the two requests into one session.
    EXPECT_EQ(sid, upgrade["query"]["sid"].asString());
    EXPECT_EQ(kUserName, upgrade["query"]["name"].asString());
    EXPECT_EQ(kPassword, upgrade["query"]["password"].asString());
    EXPECT_EQ("-1", upgrade["query"]["lastIndex"].asString());

    // Waiting for the second opening frame makes the two reads by position below valid. The 5
    // completes the upgrade; 431[] is an acknowledgement with id 1 and an empty array.
    ASSERT_GE(waitFrame(sid, "431[]"), 0);
    const auto got = frames(sid);
    EXPECT_EQ("5", got.at(0));
    EXPECT_EQ("431[]", got.at(1));
    EXPECT_EQ(1, listener_.count(0));
    EXPECT_EQ(1u, clientCount());
}

TEST_F(LessonConnectionTest, PingsAtTheIntervalOfTheHandshake) {
    Json::Value settings;
    settings["pingInterval"] = 500;  // five ticks of 100 ms
    settings["pingTimeout"] = 60000;  // the server keeps a slow test's client
    ASSERT_TRUE(configure(settings));
    WebSocketConnect& socket = manager().webSocketConnect();
    // Both settings are made before connecting, so that apart from the ping at open the test alone
    // drives the keep-alive, tick by tick, and the counts do not depend on timing.
    WebSocketConnectTesting::setManualKeepAliveTick(socket);
    WebSocketConnectTesting::setLinkCheck(socket, 1h, 1h);  // only the handshake's interval here
    const std::string sid = connect();
    EXPECT_EQ(500, socket.pingInterval());
    auto pings = [&] {
        const auto sent = sentSoFar(sid, socket);
        return std::count(sent.begin(), sent.end(), "2");
    };
    // One ping goes out at open: its answer follows the catch-ups.
    ASSERT_TRUE(WebSocketConnectTesting::tickKeepAlive(socket, 4));
    EXPECT_EQ(1, pings());
    ASSERT_TRUE(WebSocketConnectTesting::tickKeepAlive(socket, 1));
    EXPECT_EQ(2, pings());
    ASSERT_TRUE(WebSocketConnectTesting::tickKeepAlive(socket, 4));
    EXPECT_EQ(2, pings());
    // With 500 ms at 100 ms a tick, a ping is due every fifth tick. Nine ticks have passed here,
    // so six more cross the tenth and the fifteenth: two pings, which with the one at open and the
    // one at tick five make four.
    ASSERT_TRUE(WebSocketConnectTesting::tickKeepAlive(socket, 6));
    EXPECT_EQ(4, pings());
    // The pongs changed nothing for the listener.
    for (const auto& call : listener_.calls()) EXPECT_EQ(0, call.slot);
}

TEST_F(LessonConnectionTest, EveryEventReachesItsSlot) {
    const std::string sid = connect();
    // Each row gives an event, its argument array as JSON, the listener slot it must reach and the
    // listener's summary of what was decoded. Some rows show fallbacks: a lesson start that is not
    // a number reads as -1, and a video drag ignores its width, so 640 is reported as 0.
    const struct {
        const char* event;
        const char* args;
        int slot;
        const char* summary;
    } cases[] = {
        {"chat message",
         "[{\"nickname\":\"N\",\"mobile\":\"m\",\"roule\":\"teacher\",\"text\":\"hi \\\"x\\\"\","
         "\"timestamp\":1700000000123}]",
         2, "N|m|teacher|hi \"x\"|1700000000123"},
        {"chat message catch up events", "[[{\"text\":\"a\"},{\"text\":\"b\"}]]", 3, "2|a"},
        {"user connect", "[{\"name\":\"N\",\"mobile\":\"m\",\"role\":\"student\",\"socketId\":\"s1\"}]",
         5, "N|m|student|s1"},
        {"user disconnect", "[{\"name\":\"N\",\"mobile\":\"m\",\"role\":\"student\",\"socketId\":\"s1\"}]",
         4, "N|m|student|s1"},
        {"user leave room", "[{\"id\":\"s1\",\"mobile\":\"m\",\"role\":\"r\"}]", 6, "s1|m|r"},
        {"whiteboard data", "[[1.5,2,3,\"brush\",[4,\"#ff0000\"],true]]", 8,
         "brush|1.5,2|3|end|4|'#ff0000'"},
        {"lesson start", "[1700000000000]", 13, "1700000000000"},
        {"lesson start", "[\"soon\"]", 13, "-1"},
        {"whiteboard catch up data", "[[[1,2,3,\"brush\",[4,\"#00ff00\"]],[5.5,6,3,true]]]", 9,
         "2|brush|1,2|3|more|4|'#00ff00'"},
        {"receive voice file", "[{\"fileName\":\"v.mp3\",\"type\":\"close\"}]", 11, "v.mp3|3|0"},
        {"receive voice file", "[{\"url\":\"u.mp3\",\"type\":\"dragtime\",\"dragtime\":12.5}]", 11,
         "u.mp3|4|12.5"},
        {"image receiver",
         "[{\"message\":\"m\",\"lessonUID\":\"L\",\"fileName\":\"f.png\",\"slideHash\":\"h\","
         "\"mobile\":\"1\"}]",
         16, "f.png|h|L"},
        {"update device", "[{\"mobile\":\"m\",\"voiceid\":\"v\",\"videoid\":\"c\"}]", 17, "m|v|c"},
        {"audio channel", "[{\"name\":\"orvex\",\"others\":[\"tavira\"]}]", 18, "1|1"},
        {"message",
         "[{\"to\":\"a\",\"from\":\"b\",\"sid\":\"1\",\"roomType\":\"video\",\"type\":\"offer\","
         "\"prefix\":\"web\",\"payload\":{\"type\":\"offer\",\"sdp\":\"v=0\"}}]",
         19, "offer|b|v=0"},
        {"clients",
         "[{\"users\":[{\"id\":\"u1\",\"mobile\":\"m1\",\"role\":\"teacher\"}],"
         "\"clients\":{\"u1\":{\"screen\":false,\"video\":true,\"audio\":true}}}]",
         20, "1|1|m1"},
        {"user join room", "[{\"id\":\"i\",\"mobile\":\"m\",\"role\":\"r\",\"channel\":[\"orvex\",\"tavira\"]}]",
         21, "i|m|r|2"},
        {"turnservers", "[[{\"url\":\"turn:127.0.0.1:3478\",\"username\":\"u\",\"credential\":\"c\"}]]",
         23, "1|turn:127.0.0.1:3478|u|c"},
        {"stunservers", "[[{\"url\":\"stun:127.0.0.1:3478\",\"expiry\":60}]]", 24,
         "1|stun:127.0.0.1:3478|60"},
        {"go debug lesson", "[{\"uid\":\"u1\"}]", 25, "u1"},
        {"record check", "[]", 26, ""},
        {"record start", "[1700000000001]", 27, "1700000000001"},
        {"connect type", "[\"tavira\"]", 29, "tavira"},
        {"user kicked", "[{\"name\":\"n\",\"mobile\":\"m\",\"role\":\"teacher\",\"socketId\":\"s\"}]",
         28, "n|m|teacher|s"},
        {"receive video file", "[{\"fileName\":\"v.mp4\",\"type\":\"upload\",\"width\":640,\"height\":480}]",
         12, "v.mp4|0|0|640|480"},
        {"receive video file", "[{\"url\":\"v.mp4\",\"type\":\"dragtime\",\"dragtime\":2.5,\"width\":640}]",
         12, "v.mp4|3|2.5|0|0"},
        {"lesson end", "[]", 15, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + c.args);
        // Several rows share a slot, so the wait is relative to the count before the event: the
        // second lesson start waits for two calls on slot 13.
        const int before = listener_.count(c.slot);
        ASSERT_TRUE(emit(sid, c.event, c.args));
        ASSERT_TRUE(listener_.waitCount(c.slot, before + 1));
        EXPECT_EQ(c.summary, listener_.last(c.slot));
    }
    // The catch-up list comes after its begin.
    const auto calls = listener_.calls();
    // The list is in call order, so the entry just before slot 9 must be slot 10. The index is
    // unsigned, and the check that i is above 0 keeps i - 1 from wrapping round.
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].slot == 9) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(10, calls[i - 1].slot);
        }
    }
    for (int unused : {7, 14, 22}) EXPECT_EQ(0, listener_.count(unused));
}

TEST_F(LessonConnectionTest, LessonEndIsReportedOncePerLessonUid) {
    const std::string sid = connect();
    ASSERT_TRUE(emit(sid, "lesson end", "[]"));
    ASSERT_TRUE(emit(sid, "lesson end", "[]"));
    // The marker follows both ends on the same connection; once it has been reported, the ends
    // before it have been handled and the count of one is final.
    ASSERT_TRUE(emit(sid, "connect type", "[\"marker\"]"));
    ASSERT_TRUE(listener_.waitCount(29, 1));
    EXPECT_EQ(1, listener_.count(15));

    // A refused connect still names the lesson that the next end is compared with.
    EXPECT_EQ(-2, manager().webSocketConnect().startConnect("wss://127.0.0.1:1/socket.io/", false,
                                                            "L-other"));
    ASSERT_TRUE(emit(sid, "lesson end", "[]"));
    ASSERT_TRUE(listener_.waitCount(15, 2));
}

TEST_F(LessonConnectionTest, FramesWithoutAnArrayOrAKnownNameAreIgnored) {
    const std::string sid = connect();
    // No array, an empty or unknown name, or a number in place of the name gives no report. The
    // acknowledgement 431 with a named array is decoded like an event and reaches slot 26; the
    // connect type frame comes last as the marker.
    for (const char* frame : {"4hello", "40", "3", "42[\"\",1]", "42[\"nope\",{}]", "42[1,2]",
                              "431[\"record check\"]", "42[\"connect type\",\"end\"]"}) {
        ASSERT_TRUE(raw(sid, frame)) << frame;
    }
    ASSERT_TRUE(listener_.waitCount(29, 1));
    std::vector<int> slots;
    for (const auto& call : listener_.calls()) slots.push_back(call.slot);
    // Only the acknowledgement with an array and the marker were decoded.
    EXPECT_EQ((std::vector<int>{0, 26, 29}), slots);
}

TEST_F(LessonConnectionTest, ServerSideCloseIsAnsweredByAFreshConnect) {
    ConnectManager& m = manager();
    listener_.onLoss = [&m](int) { m.startConnect(false); };  // as the classroom does
    const std::string first = connect();
    ASSERT_TRUE(closeFromServer(first));
    ASSERT_TRUE(listener_.waitCount(1, 1));
    EXPECT_EQ("-1", listener_.last(1));
    ASSERT_TRUE(listener_.waitCount(0, 2));
    EXPECT_TRUE(m.isConnected());
    const std::string second = m.getSocktId();
    EXPECT_NE(first, second);
    EXPECT_TRUE(eventually([&] { return clientCount() == 1; }));
    ASSERT_GE(waitFrame(second, "431[]"), 0);
    EXPECT_EQ("5", frames(second).at(0));
    // A reconnect asks for a server again instead of reusing the first answer, hence two requests.
    EXPECT_EQ(2u, standin_.requests("/api/load-balancing/fetch-server").size());
    // The handler starts a new connect on each loss; taken away here, it cannot do so while the
    // test is being torn down.
    listener_.onLoss = nullptr;
}

// The id is handed out as a bare pointer to readers on other threads: a
// reconnect must publish a new one, never rewrite the one they may be reading.
TEST_F(LessonConnectionTest, TheSocketIdCanBeReadWhileAReconnectReplacesIt) {
    ConnectManager& m = manager();
    listener_.onLoss = [&m](int) { m.startConnect(false); };
    const std::string first = connect();
    std::atomic<bool> stop{false};
    std::set<std::string> seen;
    // The reader alone touches the set until it is joined, so the set needs no lock; the stop flag
    // is written by one thread and read by the other, so it is atomic.
    std::thread reader([&] {
        while (!stop) seen.insert(m.getSocktId());
    });
    ASSERT_TRUE(closeFromServer(first));
    ASSERT_TRUE(listener_.waitCount(0, 2));
    const std::string second = m.getSocktId();
    stop = true;
    reader.join();
    EXPECT_NE(first, second);
    // Every id read has to be one of the two in full. A half-replaced id fails here, and so would
    // an empty one handed out between the two connections.
    for (const std::string& id : seen) EXPECT_TRUE(id == first || id == second) << id;
    listener_.onLoss = nullptr;
}

TEST_F(LessonConnectionTest, AFirstConnectThatFailsIsReportedOnceAPeriodLater) {
    Json::Value failure;
    failure["method"] = "POST";
    failure["path"] = "/api/load-balancing/fetch-server";
    failure["status"] = 500;
    failure["times"] = 0;
    ASSERT_TRUE(standin_.script(failure));
    WebSocketConnect& socket = manager().webSocketConnect();
    const auto period = socket.lossReportPeriod();
    ASSERT_EQ(1000ms, period);
    // Taken before the connect starts, so the measured delay includes the failed request. With the
    // 1000 ms period the report must come after at least 1 second and before 8.
    const auto start = std::chrono::steady_clock::now();
    manager().startConnect(false);
    ASSERT_TRUE(listener_.waitCount(1, 1));
    const auto after = listener_.calls().front().at - start;
    EXPECT_GE(after, period);
    // Not ten periods (the rest is room for a busy machine).
    EXPECT_LT(after, 8 * period);
    // Nothing repeats it: no keep-alive thread runs without an open socket. A
    // second report would come a period after the first.
    std::this_thread::sleep_for(period + period / 2);
    EXPECT_EQ(1, listener_.count(1));
    EXPECT_EQ(0, listener_.count(0));
    EXPECT_FALSE(socket.isKeepAliveRunning());
}

TEST_F(LessonConnectionTest, ARefusedUpgradeIsReportedAtOnce) {
    Json::Value settings;
    settings["refuseUpgrades"] = 1;
    ASSERT_TRUE(configure(settings));
    // A report a period later would not come within the wait.
    WebSocketConnectTesting::setKeepAliveTick(manager().webSocketConnect(), 10s);
    // The period is ten ticks, so ticks of 10 s make it 100 s. The wait below ends after 60 s and
    // can succeed only on a report that does not wait for the period.
    ASSERT_EQ(100s, manager().webSocketConnect().lossReportPeriod());
    manager().startConnect(false);
    ASSERT_TRUE(listener_.waitCount(1, 1, 60s));
    EXPECT_EQ(0, listener_.count(0));
    EXPECT_FALSE(manager().isConnected());
}

TEST_F(LessonConnectionTest, StopConnectDropsAConnectThatIsStillOnItsWay) {
    ConnectManager& m = manager();
    // Put in place before the connect, so that draining it waits for the connect's work; the
    // checks that nothing is open could otherwise pass simply by being early.
    const auto queue = useOwnPoolQueue();
    m.startConnect(false);
    m.stopConnect();
    ASSERT_TRUE(drain(*queue)) << "the connect did not finish";
    EXPECT_NE(WebSocketConnect::kConnecting, m.webSocketConnect().connectStatus());
    EXPECT_FALSE(m.isConnected());
    // No websocket stays open (the polling session of the handshake may linger).
    EXPECT_TRUE(eventually([&] {
        const Json::Value clients = control("GET", "socket/clients")["clients"];
        for (const Json::Value& client : clients)
            if (client["transport"].asString() == "websocket") return false;
        return true;
    }));
    EXPECT_EQ(0, listener_.count(0));
    // The next lesson entry connects as usual.
    connect();
    EXPECT_TRUE(m.isConnected());
    EXPECT_EQ(1, listener_.count(0));
}

TEST_F(LessonConnectionTest, SendersRefuseWhileTheSocketIsClosed) {
    ConnectManager& m = manager();
    std::atomic<int> started{0};
    // Senders tell of the closed socket with -1 or false. startLesson leaves its callback
    // uncalled, and sendDevices still returns true, so its result must not be read as a frame
    // sent.
    EXPECT_EQ(-1, m.joinRoom());
    EXPECT_EQ(-1, m.goDebugLesson("u1"));
    EXPECT_EQ(-1, m.goDebugLesson(""));
    EXPECT_EQ(-1, m.goDebugLesson(nullptr));
    EXPECT_EQ(-1, m.supportAudioRecord());
    EXPECT_FALSE(m.sendChatMessage("hi"));
    EXPECT_FALSE(m.sendMessage("42[\"x\"]"));
    EXPECT_FALSE(m.sendWhiteBoardData(WhiteBoardDataAction(1, 2, 3, "brush", true)));
    WebRTCMessageNode offer;
    offer.type = "offer";
    offer.sdp = "v=0";
    EXPECT_EQ(-1, m.sendWebRTCMessage(offer));
    m.startLesson([&started](int) { ++started; });
    m.endLesson();
    EXPECT_TRUE(m.sendDevices(SendDeviceNode("n", "q", true)));
    m.sendAudioStatus("a.mp3", ConnectManager::AUDIO_OPERATOR_PLAY, 0);
    EXPECT_EQ(-1, m.stopConnect());
    // There is no event to wait for when nothing should happen, so background work gets 300 ms to
    // show itself; after that neither the callback nor a request to deduct points may have
    // occurred.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0, started.load());
    EXPECT_TRUE(standin_.requests("/api/lesson/deduct-points").empty());
}

TEST_F(LessonConnectionTest, EverySenderFrameAsTheServerSawIt) {
    Json::Value deduct;
    deduct["method"] = "POST";
    deduct["path"] = "/api/lesson/deduct-points";
    deduct["json"]["code"] = 0;
    ASSERT_TRUE(standin_.script(deduct));
    ConnectManager& m = manager();
    const std::string sid = connect();
    // The frames counted here belong to the opening and are skipped below. Opening frames that
    // come later are dropped by isProbeOrPing, so the count need not be complete.
    const size_t opening = frames(sid).size();

    // Starts at a value other than the scripted code 0, so that the check for 0 at the end can
    // only pass once the startLesson callback has delivered it.
    std::atomic<int> deducted{-100};
    EXPECT_EQ(0, m.joinRoom());
    EXPECT_EQ(0, m.goDebugLesson("dbg\"1"));
    WebRTCMessageNode candidate;
    candidate.to = "peer";
    candidate.sid = "123";
    candidate.type = "candidate";
    candidate.roomType = "video";
    candidate.prefix = "windows_native";
    candidate.candidate = "candidate:1";
    candidate.sdpMid = "0";
    candidate.sdpMLineIndex = 0;
    EXPECT_EQ(0, m.sendWebRTCMessage(candidate));
    WebRTCMessageNode formless;  // a type without a form writes nothing and sends nothing
    formless.type = "bogus";
    EXPECT_EQ(-1, m.sendWebRTCMessage(formless));
    m.startLesson([&deducted](int code) { deducted = code; });
    m.endLesson();
    EXPECT_EQ(0, m.supportAudioRecord());
    EXPECT_TRUE(m.sendChatMessage("say \"hi\"\n"));
    EXPECT_TRUE(m.sendMessage("42[\"raw\",1]"));
    EXPECT_TRUE(m.sendWhiteBoardData(WhiteBoardDataAction(1, 2, 3, "", true)));
    m.sendAudioStatus("", ConnectManager::AUDIO_OPERATOR_PLAY, 0);  // nothing
    // The values 0 to 4 give upload, play, pause, dragtime and close in the expected list. These
    // are the sender's numbers: the listener's summaries for received voice files show close as 3
    // and dragtime as 4.
    for (int op = 0; op <= 5; ++op)  // 5 has no frame
        m.sendAudioStatus("a.mp3", static_cast<ConnectManager::_AudioOperatorType>(op), 12.5);
    // The size goes out only with the upload and the time only with the drag, though every call
    // passes both. The drag also names the file as url and writes 2.25 as 2.250000.
    for (int op = 0; op <= 4; ++op)
        m.sendVideoStatus("v.mp4", static_cast<ConnectManager::_VideoOperatorType>(op), 2.25, 640,
                          480);
    // One call makes two frames: 12 and the ratio 0.75 go into the load action, 3 into the switch
    // action that follows. Both are also reported to the local listener.
    m.sendLoadSlides("hash1", "deck.pptx", 12, 3, 0.75);
    SendDeviceNode devices("Zhang", "555", true);
    devices.addVoiceDevice("mic", "m1");
    EXPECT_TRUE(m.sendDevices(devices));

    // The 21 frames in call order, without the device report. After 42, which marks an event, a
    // further digit is the acknowledgement id, so 423 asks for an answer with id 3.
    const std::vector<std::string> expected = {
        "420[\"join\",\"signal L-1001\"]",
        "420[\"go debug lesson\",{\"uid\":\"dbg\\\"1\"}]",
        "42" + std::string(WebRTCMessageNode(candidate).toJsonString()),
        "42[\"lesson start\"]",
        "42[\"lesson end\"]",
        "42[\"record check\", {}]",
        std::string("423[\"chat message\",{\"nickname\":\"") + kUserName +
            "\", \"mobile\":\"13800000001\", \"roule\":\"teacher\", \"text\":\"say \\\"hi\\\"\\n\"}]",
        "42[\"raw\",1]",
        "42" + WhiteBoardDataAction(1, 2, 3, "", true).toJsonString(),
        "423[\"receive voice file\", {\"fileName\":\"a.mp3\",\"type\":\"upload\"}]",
        "423[\"receive voice file\", {\"fileName\":\"a.mp3\",\"type\":\"play\"}]",
        "423[\"receive voice file\", {\"fileName\":\"a.mp3\",\"type\":\"pause\"}]",
        "423[\"receive voice file\", {\"url\": \"a.mp3\",\"type\":\"dragtime\",\"dragtime\":12.500000}]",
        "423[\"receive voice file\", {\"fileName\":\"a.mp3\",\"type\":\"close\"}]",
        "423[\"receive video file\", {\"fileName\":\"v.mp4\",\"type\":\"upload\",\"width\":640,\"height\":480}]",
        "423[\"receive video file\", {\"fileName\":\"v.mp4\",\"type\":\"play\"}]",
        "423[\"receive video file\", {\"fileName\":\"v.mp4\",\"type\":\"pause\"}]",
        "423[\"receive video file\", {\"url\": \"v.mp4\",\"type\":\"dragtime\",\"dragtime\":2.250000}]",
        "423[\"receive video file\", {\"fileName\":\"v.mp4\",\"type\":\"close\"}]",
        "42[\"whiteboard data\",[0,0,-1,\"!load-slides\",[\"hash1\",12,0.75,\"deck.pptx\"],true]]",
        "42[\"whiteboard data\",[0,0,-1,\"!switch-slide\",[3],true]]",
    };
    std::vector<std::string> sent;
    ASSERT_TRUE(eventually([&] {
        sent.clear();
        const auto all = frames(sid);
        for (size_t i = opening; i < all.size(); ++i)
            if (!isProbeOrPing(all[i])) sent.push_back(all[i]);
        // One more than the list, for the device report: 22 frames in all. Accepting more than
        // that lets a surplus frame end the wait and fail the exact count after it.
        return sent.size() >= expected.size() + 1;
    }));
    ASSERT_EQ(expected.size() + 1, sent.size());
    // What the user drew or typed waits, in its own order, until the new
    // link's catch-up is in (its first pong), while the other frames go at
    // once: each kind keeps its order, and nothing else moves.
    const auto userFrame = [](const std::string& f) {
        return f.rfind("423[\"chat message\"", 0) == 0 || f.rfind("42[\"whiteboard data\"", 0) == 0;
    };
    // The device report waits for two requests first: it may come anywhere.
    const auto reportAt = std::find_if(sent.begin(), sent.end(),
                                       [](const std::string& f) { return f.rfind("421[\"send device\"", 0) == 0; });
    ASSERT_NE(reportAt, sent.end());
    // The text is copied before the erase, because erasing invalidates the iterator it was found
    // through.
    const std::string report = *reportAt;
    sent.erase(reportAt);
    // Each pass filters both lists by kind and compares what is left in order: first the 17 other
    // frames, then the 4 user frames, which are the chat text and three whiteboard actions.
    for (const bool user : {false, true}) {
        std::vector<std::string> want, got;
        for (const std::string& f : expected)
            if (userFrame(f) == user) want.push_back(f);
        for (const std::string& f : sent)
            if (userFrame(f) == user) got.push_back(f);
        EXPECT_EQ(want, got) << (user ? "user frames" : "other frames");
    }
    EXPECT_NE(std::string::npos, report.find("Loopville,Loopback Net,127.0.0.1")) << report;

    EXPECT_TRUE(eventually([&] { return deducted.load() == 0; }));
    // The local board saw the courseware set too.
    ASSERT_EQ(2, listener_.count(8));
    // The count of two just checked makes the reads by index below valid. It also shows that the
    // action sent with sendWhiteBoardData was not reported back to the local listener; only the
    // slide set's two actions were.
    const auto calls = listener_.calls();
    std::vector<std::string> board;
    for (const auto& call : calls)
        if (call.slot == 8) board.push_back(call.text);
    EXPECT_EQ("!load-slides|0,0|-1|end|'hash1'|12|0.75|'deck.pptx'", board[0]);
    EXPECT_EQ("!switch-slide|0,0|-1|end|3", board[1]);
}

TEST_F(LessonConnectionTest, SendersReportASendTheOpenSocketRefuses) {
    ConnectManager& m = manager();
    const std::string sid = connect();
    // A text frame must be UTF-8: the socket refuses these and stays open.
    const std::string broken = "\xff\xfe";
    EXPECT_FALSE(m.sendChatMessage(broken.c_str()));
    EXPECT_FALSE(m.sendMessage(("42[\"raw\",\"" + broken + "\"]").c_str()));
    EXPECT_FALSE(m.sendWhiteBoardData(WhiteBoardDataAction(1, 2, 3, broken.c_str(), true)));
    EXPECT_TRUE(m.isConnected());
    // Nothing of them reached the server; the socket still carries frames.
    EXPECT_TRUE(m.sendMessage("42[\"raw\",\"fine\"]"));
    // Waiting for the good frame first makes sure the list read next is not empty merely because
    // the server has not caught up.
    EXPECT_GE(waitFrame(sid, "42[\"raw\",\"fine\"]"), 0);
    for (const std::string& frame : frames(sid))
        EXPECT_EQ(std::string::npos, frame.find(broken)) << frame;
}

TEST_F(LessonConnectionTest, DestroyingTheManagerWhileOpenOrConnectingNeverHangs) {
    const std::string sid = connect();
    manager().startConnect(false);  // a second connect on its way
    // The destruction waits for the server's close answer (kShutdownCloseGrace
    // at most) and for the second connect's requests in flight to the server.
    const auto start = std::chrono::steady_clock::now();
    manager_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The open socket was closed (the second connect's polling session may
    // linger on the server until it times out).
    EXPECT_TRUE(eventually([&] {
        const Json::Value clients = control("GET", "socket/clients")["clients"];
        for (const Json::Value& client : clients)
            if (client["sid"].asString() == sid) return false;
        return true;
    }));
}

}  // namespace
}  // namespace signalling
