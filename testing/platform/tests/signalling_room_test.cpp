// The stand-in's lesson room as the service library sees it: the other
// members hear who joins and leaves, a joiner hears who is there already,
// and a client joining late gets the room's chat so far in one catch-up
// event, in the order it was said.
// A peer-room member who leaves or goes is announced to the others. Shared
// sound and video commands reach the other members; a lesson image
// is announced to its uploader and served as the slide of its hash.
#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "signalling_fixture.h"

namespace {

using namespace signalling;

std::string UserText(const char* name, const char* role, const char* mobile) {
    return std::string("{\"_userData\":{\"name\":\"") + name + "\",\"role\":\"" + role +
           "\",\"mobile\":\"" + mobile + "\",\"password\":\"pw\",\"qq\":\"1\"}}";
}

// A second member of the lesson with a listener of its own.
struct Member {
    RecordingListener listener;
    std::unique_ptr<ConnectManager> connect;
    ~Member() {
        if (connect) connect->setWebSockectListener(nullptr);
    }
};

class SignallingRoom : public SignallingTest {
protected:
    std::unique_ptr<Member> Join(const char* name, const char* role, const char* mobile,
                                 const std::string& lesson = kLessonUid) {
        auto member = std::make_unique<Member>();
        member->connect = std::make_unique<ConnectManager>(standin_.baseUrl().c_str());
        member->connect->setWebSockectListener(&member->listener);
        EXPECT_EQ(0, member->connect->setConnectInfo(UserText(name, role, mobile).c_str(),
                                                      lessonText(lesson).c_str()));
        member->connect->startConnect(false);
        EXPECT_TRUE(member->listener.waitCount(0, 1)) << name << " never connected";
        return member;
    }
};

TEST_F(SignallingRoom, MembersHearWhoJoinsAndLeavesTheirLessonOnly) {
    connect();
    auto other = Join("Li Na \xE6\x9D\x8E", "student", "13800000002", "L-other");
    auto student = Join("Li Na \xE6\x9D\x8E", "student", "13800000002");
    const std::string studentSid = student->connect->getSocktId();
    ASSERT_TRUE(listener_.waitCount(5, 1));
    EXPECT_EQ(listener_.last(5),
              std::string("Li Na \xE6\x9D\x8E|13800000002|student|") + studentSid);
    // The joiner hears once of the member already in its lesson.
    ASSERT_TRUE(student->listener.waitCount(5, 1));
    EXPECT_EQ(student->listener.last(5), std::string(kUserName) + "|" + kMobile + "|teacher|" + manager().getSocktId());

    student->connect->stopConnect();
    ASSERT_TRUE(listener_.waitCount(4, 1));
    EXPECT_EQ(listener_.last(4),
              std::string("Li Na \xE6\x9D\x8E|13800000002|student|") + studentSid);
    // Neither a member of another lesson nor the joiner itself hears of it.
    EXPECT_EQ(listener_.count(5), 1);
    EXPECT_EQ(other->listener.count(5) + other->listener.count(4), 0);
    EXPECT_EQ(student->listener.count(5), 1);
}

// Whoever comes second learns who is in already: the student before the
// teacher, and not the joiner's own earlier socket still in the room.
TEST_F(SignallingRoom, AJoinerHearsOfEachMemberAlreadyInItsLesson) {
    auto student = Join("Li Na \xE6\x9D\x8E", "student", "13800000002");
    const std::string studentSid = student->connect->getSocktId();
    auto again = Join("Li Na \xE6\x9D\x8E", "student", "13800000002");
    connect();
    ASSERT_TRUE(listener_.waitCount(5, 2));
    std::set<std::string> heard;
    for (const auto& call : listener_.calls())
        if (call.slot == 5) heard.insert(call.text);
    const std::string li = "Li Na \xE6\x9D\x8E|13800000002|student|";
    EXPECT_EQ(heard, (std::set<std::string>{li + studentSid, li + again->connect->getSocktId()}));
    // The student's second socket hears of the teacher only (of its own
    // first socket it would have heard at its join, before).
    ASSERT_TRUE(again->listener.waitCount(5, 1));
    EXPECT_EQ(again->listener.count(5), 1);
    EXPECT_EQ(again->listener.last(5), std::string(kUserName) + "|" + kMobile + "|teacher|" + manager().getSocktId());
}

// A member of the lesson's peer room who says "leave", or whose link goes,
// is announced to the others, who close their connections to it; the
// leaver hears nothing of itself.
TEST_F(SignallingRoom, APeerRoomMemberWhoLeavesOrGoesIsAnnouncedToTheOthers) {
    connect();
    ASSERT_EQ(manager().joinRoom(), 0);
    const std::string li = "|13800000002|student";
    auto student = Join("Li Na", "student", "13800000002");
    ASSERT_EQ(student->connect->joinRoom(), 0);
    ASSERT_TRUE(listener_.waitCount(21, 1));
    ASSERT_TRUE(student->connect->sendMessage("42[\"leave\"]"));
    ASSERT_TRUE(listener_.waitCount(6, 1));
    EXPECT_EQ(listener_.last(6), student->connect->getSocktId() + li);

    auto again = Join("Li Na", "student", "13800000002");
    const std::string againSid = again->connect->getSocktId();
    ASSERT_EQ(again->connect->joinRoom(), 0);
    ASSERT_TRUE(listener_.waitCount(21, 2));
    again->connect->stopConnect();
    ASSERT_TRUE(listener_.waitCount(6, 2));
    EXPECT_EQ(listener_.last(6), againSid + li);
    EXPECT_EQ(student->listener.count(6), 0);
}

TEST_F(SignallingRoom, ALateJoinerCatchesUpOnTheRoomsChatInOrder) {
    connect();
    // A room without chat sends no catch-up.
    auto early = Join("Li Na", "student", "13800000002");
    const char* lines[] = {"first", "it's \"second\"", "third \xE4\xB8\x89"};
    for (const char* line : lines) ASSERT_TRUE(manager().sendChatMessage(line));
    // The room has kept every line once the early member heard them.
    ASSERT_TRUE(early->listener.waitCount(2, 3));
    EXPECT_EQ(early->listener.count(3), 0);

    auto late = Join("Wang Fang", "seller", "13800000003");
    ASSERT_TRUE(late->listener.waitCount(3, 1));
    EXPECT_EQ(late->listener.last(3), "3|first");

    // The whole list, in order, as a client decodes it.
    std::vector<std::string> texts;
    const std::string lateSid = late->connect->getSocktId();
    for (const std::string& frame : frames(lateSid, "out")) {
        if (frame.rfind("42[\"chat message catch up events\"", 0) != 0) continue;
        const ChatMsgList list(frame.substr(2));
        for (unsigned i = 0; i < list.getMsgCount(); ++i) {
            texts.push_back(list[i].getMsg());
            EXPECT_STREQ(list[i].getMobile(), kMobile);
            EXPECT_STREQ(list[i].getRole(), "teacher");
        }
    }
    EXPECT_EQ(texts, std::vector<std::string>(std::begin(lines), std::end(lines)));
}

TEST_F(SignallingRoom, SharedSoundAndVideoCommandsReachTheOtherMembersOnly) {
    connect();
    auto student = Join("Li Na", "student", "13800000002");
    ASSERT_TRUE(listener_.waitCount(5, 1));
    manager().sendAudioStatus("a \"1\".mp3", ConnectManager::AUDIO_OPERATOR_PLAY, 0);
    manager().sendVideoStatus("clip.mp4", ConnectManager::VIDEO_OPERATOR_UPLOAD, 0, 640, 360);
    ASSERT_TRUE(student->listener.waitCount(11, 1));
    ASSERT_TRUE(student->listener.waitCount(12, 1));
    EXPECT_EQ(student->listener.last(11).substr(0, 11), "a \"1\".mp3|1");
    EXPECT_EQ(student->listener.last(12), "clip.mp4|0|0|640|360");
    // A command from the student comes back to the teacher, never to its sender.
    student->connect->sendAudioStatus("b.mp3", ConnectManager::AUDIO_OPERATOR_PAUSE, 0);
    ASSERT_TRUE(listener_.waitCount(11, 1));
    EXPECT_EQ(student->listener.count(11), 1);
}

TEST_F(SignallingRoom, ALessonImageIsAnnouncedToItsUploaderAndServedAsASlide) {
    connect();
    auto student = Join("Li Na", "student", "13800000002");
    const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\0') + "end";
    const std::string path = folder_->path() + "/blue.png";
    testsupport::writeFile(path, image);
    // The upload's report comes on a worker: it holds its own counter, and the
    // test waits for it, so no report writes into a finished test.
    auto done = std::make_shared<std::atomic<int>>(0);
    manager().SetSildeAddr(standin_.baseUrl().c_str());
    manager().setLoadInfo(kMobile, "teacher-psw");  // the demo teacher signs in for its token
    ASSERT_EQ(manager().uploadFile(ConnectManager::UPLOAD_LESSON_IMAGE, path.c_str(),
                                   [done](int, ConnectManager::_UploadFileStatus status, unsigned, const char*,
                                          const char*) {
                                       if (status == ConnectManager::UPLOAD_STATUS_DONE) *done = 1;
                                   },
                                   0, 0, 0),
              0);
    ASSERT_TRUE(listener_.waitCount(16, 1)) << [&] {
        std::string paths;
        for (const Json::Value& r : standin_.requests()) paths += r["path"].asString() + " ";
        return paths;
    }();
    EXPECT_EQ(listener_.last(16), std::string("img-blue.png|img-hash-1|") + kLessonUid);
    for (const char* slide : {"/slides/img-hash-1/slide-0.png", "/slides/img-hash-1/slide-1.png"}) {
        std::ifstream in(standin_.storageDir() + slide, std::ios::binary);
        std::ostringstream got;
        got << in.rdbuf();
        EXPECT_EQ(got.str(), image) << slide;
    }
    EXPECT_EQ(student->listener.count(16), 0);
    EXPECT_TRUE(eventually([&] { return *done == 1; }));
}

}  // namespace
