// A lesson's link cut for real: the teacher reaches the stand-in through an
// impairment proxy that holds every byte (no FIN, no RST) and later passes
// them on. A silent link is noticed within seconds and the lesson comes back
// on a fresh connection; what the teacher drew or typed meanwhile reaches the
// peer and the room once, and the teacher's own views (the catch-up and what
// the listener is given again after it) hold it once too.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "board_listener.h"
#include "impairment_proxy.h"
#include "signalling_fixture.h"

namespace signalling {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

struct Side {
    std::unique_ptr<ConnectManager> manager;
    BoardListener listener;
    ~Side() {
        if (manager) manager->setWebSockectListener(nullptr);
        manager.reset();
    }
};

std::string user(const char* name, const char* role, const char* mobile) {
    return std::string("{\"_userData\":{\"name\":\"") + name + "\",\"role\":\"" + role +
           "\",\"mobile\":\"" + mobile + "\",\"password\":\"pw\",\"qq\":\"1\"}}";
}

// A pen stroke of three actions with the given id.
std::vector<WhiteBoardDataAction> stroke(int id, float x) {
    WhiteBoardDataAction start(x, 10, id, "brush", false);
    WhiteBoardDataAction::Param width;
    width.setInt(3);
    start.addParam(width);
    WhiteBoardDataAction::Param color;
    color.setString("#204080");
    start.addParam(color);
    return {start, WhiteBoardDataAction(x + 5, 20, id, "", false),
            WhiteBoardDataAction(x + 9, 30, id, "", true)};
}

class LinkTest : public SignallingTest {
protected:
    void SetUp() override {
        SignallingTest::SetUp();
        proxy_ = std::make_unique<platformstandin::ImpairmentProxy>(standin_.port());
        ASSERT_TRUE(proxy_->ok());
        // These tests emit what they expect: no "audio channel" at connection.
        for (const char* uid : {kLessonUid, "L-cut"})
            standin_.control("POST", "socket/audio-channel",
                             std::string("{\"lessonUID\":\"") + uid + "\",\"name\":\"\"}");
    }
    void TearDown() override {
        sides_.clear();
        proxy_.reset();
        SignallingTest::TearDown();
    }

    // A user in the lesson, through the proxy or straight to the stand-in;
    // every loss is answered by a connect, as the classroom does.
    Side& join(const std::string& user, bool throughProxy, const std::string& lessonUid) {
        sides_.push_back(std::make_unique<Side>());
        Side& side = *sides_.back();
        const std::string base = throughProxy
                                     ? "https://127.0.0.1:" + std::to_string(proxy_->port())
                                     : standin_.baseUrl();
        side.manager = std::make_unique<ConnectManager>(base.c_str());
        ConnectManager* manager = side.manager.get();
        side.listener.onLoss = [manager] { manager->startConnect(false); };
        manager->setWebSockectListener(&side.listener);
        EXPECT_EQ(0, manager->setConnectInfo(user.c_str(), lessonText(lessonUid).c_str()));
        manager->startConnect(false);
        EXPECT_TRUE(eventually([&] { return side.listener.opened.load() > 0; }))
            << "never connected";
        return side;
    }

    std::unique_ptr<platformstandin::ImpairmentProxy> proxy_;
    std::vector<std::unique_ptr<Side>> sides_;
};

TEST_F(LinkTest, ASilentLinkIsNoticedWithinSecondsAndTheLessonComesBackOnAFreshConnection) {
    Side& teacher = join(userText(), true, kLessonUid);
    const std::string first = teacher.manager->getSocktId();

    proxy_->hold();
    const auto cut = Clock::now();
    ASSERT_TRUE(eventually([&] { return teacher.listener.losses.load() > 0; }, 60s));
    const long long noticed = msSince(cut);
    // The link check's period and answer deadline, and room for a loaded
    // machine; the handshake's window alone would be 30 s.
    EXPECT_LT(noticed, 10000);
    // Attempts go on while the link is down (each held by the proxy).
    ASSERT_TRUE(eventually([&] { return teacher.listener.losses.load() >= 3; }, 60s));
    EXPECT_EQ(1, teacher.listener.opened.load());

    proxy_->pass();
    const auto back = Clock::now();
    ASSERT_TRUE(eventually([&] { return teacher.listener.opened.load() >= 2; }, 60s));
    const long long recovered = msSince(back);
    EXPECT_TRUE(teacher.manager->isConnected());
    EXPECT_NE(first, teacher.manager->getSocktId());
    std::printf("silent link noticed after %lld ms; open again %lld ms after it came back\n",
                noticed, recovered);
}

struct CutCase {
    const char* name;
    int serverPingInterval;  // the stand-in's window: interval + timeout
    int serverPingTimeout;
    std::chrono::milliseconds cut;
    bool serverClosesDuringCut;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class CutTest : public LinkTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutTest, WhatWasSentIntoTheCutLinkReachesEveryViewOnce) {
    const CutCase& c = GetParam();
    Json::Value settings;
    settings["pingInterval"] = c.serverPingInterval;
    settings["pingTimeout"] = c.serverPingTimeout;
    ASSERT_TRUE(configure(settings));
    const std::string lesson = "L-cut";
    Side& teacher = join(user("Teacher", "teacher", "13800000001"), true, lesson);
    Side& peer = join(user("Student", "student", "13800000002"), false, lesson);
    ConnectManager& t = *teacher.manager;
    ConnectManager& p = *peer.manager;

    const auto before = stroke(1, 100);
    for (const auto& a : before) ASSERT_TRUE(t.sendWhiteBoardData(a));
    ASSERT_TRUE(eventually([&] { return peer.listener.board().size() == 3; }));

    proxy_->hold();
    const auto cut = Clock::now();
    const auto during = stroke(2, 200);
    const auto peerDuring = stroke(50, 300);
    for (size_t i = 0; i < during.size(); ++i) {
        EXPECT_TRUE(t.sendWhiteBoardData(during[i]));
        EXPECT_TRUE(p.sendWhiteBoardData(peerDuring[i]));
    }
    EXPECT_TRUE(t.sendChatMessage("teacher: 断线时写的"));
    teacher.listener.sent("teacher: 断线时写的");
    EXPECT_TRUE(p.sendChatMessage("student: meanwhile"));
    peer.listener.sent("student: meanwhile");
    if (c.serverClosesDuringCut) {
        Json::Value body;
        body["sid"] = t.getSocktId();
        ASSERT_TRUE(control("POST", "socket/close", body)["ok"].asBool());
    }
    ASSERT_TRUE(eventually([&] { return teacher.listener.losses.load() > 0; }, 60s));
    // The rest of the cut: while it lasts the teacher's link stays silent.
    const auto left = c.cut - std::chrono::milliseconds(msSince(cut));
    if (left.count() > 0) std::this_thread::sleep_for(left);
    // Still kept: nothing the teacher sent into the cut is known to have arrived.
    EXPECT_GE(t.webSocketConnect().keptFrameCount(), 4u);
    proxy_->pass();

    // Everything the teacher kept is confirmed on the new connection.
    ASSERT_TRUE(eventually([&] {
        return teacher.listener.opened.load() >= 2 && t.isConnected() &&
               t.webSocketConnect().keptFrameCount() == 0;
    }, 60s));
    ASSERT_TRUE(eventually([&] {
        return peer.listener.board().size() == 6 && peer.listener.chat().size() == 2;
    }));

    std::map<std::string, int> all;
    for (const auto* s : {&before, &during, &peerDuring})
        for (const auto& a : *s) all[describe(a)] = 1;
    std::map<std::string, int> peerSees;
    for (const auto* s : {&before, &during})
        for (const auto& a : *s) peerSees[describe(a)] = 1;
    const std::map<std::string, int> bothLines{{"teacher: 断线时写的", 1}, {"student: meanwhile", 1}};

    // A late one finds the room holding each action and line once.
    Side& late = join(user("Guest", "student", "13800000003"), false, lesson);
    ASSERT_TRUE(eventually([&] { return late.listener.board().size() >= all.size(); }));
    ASSERT_TRUE(eventually([&] { return late.listener.chat().size() >= 2; }));
    EXPECT_EQ(all, late.listener.board());
    EXPECT_EQ(bothLines, late.listener.chat());
    // The peer got the teacher's actions and line once each.
    EXPECT_EQ(peerSees, peer.listener.board());
    EXPECT_EQ(bothLines, peer.listener.chat());
    // The teacher's rebuilt board and chat show everything once.
    EXPECT_EQ(all, teacher.listener.board());
    EXPECT_EQ(bothLines, teacher.listener.chat());
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutTest,
    ::testing::Values(
        // The held frames still reach the old socket when the link returns.
        CutCase{"ShortCut", 25000, 5000, 6s, false},
        // The server gave the old socket up during the cut (shortened window:
        // at most 5 s after the teacher's last ping). The window also bounds
        // every other client's handshake-to-first-ping, so it leaves a loaded
        // machine room there; 1 s + 1 s once refused the student's upgrade.
        CutCase{"PastTheServersWindow", 2000, 3000, 10s, false},
        CutCase{"ServerClosesDuringCut", 25000, 5000, 6s, true}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace signalling
