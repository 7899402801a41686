// A lesson on the classroom's own sound and picture path ("audio channel"
// "tavira", the stand-in's default): each LmClient's peer library makes a
// real connection to the other, with the test's coturn as the TURN server
// the stand-in hands out. Each machine's microphone is the monitor of a null
// sink of its own that a tone plays into, its speaker another null sink; its
// camera is the synthetic moving bar (this machine has none).
#include <memory>
#include <string>
#include <vector>

#include "far_media.h"
#include "turn_server.h"

namespace clienttest {
namespace {

// The far picture: the synthetic bar is light on grey, so a panel that
// shows it holds both, and the bar moves.
bool ShowsFarPicture(const Frame& f, const Box& panel) {
    if (!f.valid()) return false;
    const int light = f.count(panel, [](const unsigned char* p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; });
    const int grey = f.count(panel, [](const unsigned char* p) {
        return std::abs(p[0] - 128) < 24 && std::abs(p[1] - 128) < 24 && std::abs(p[2] - 128) < 24;
    });
    const int area = (panel.right - panel.left) * (panel.bottom - panel.top);
    return light > area / 50 && grey > area / 3;
}

struct Side {
    Machine* machine;
    int tone;
    std::string mouth, ear;  // null sinks: what the microphone hears, what the speaker plays
    std::vector<std::string> modules;
};

class TaviraLesson : public LessonTest {
protected:
    void SetUp() override {
        if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
        for (const char* tool : {"xdotool", "xmodmap", "unshare", "pactl", "parec"})
            if (Command(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
        if (!testsupport::TurnServer::installed()) GTEST_SKIP() << "coturn is not installed";
        if (Command("unshare --pid --fork --mount-proc true 2>&1; echo $?") != "0\n")
            GTEST_SKIP() << "no PID namespace can be made here";
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";
        pictures_ = fs::current_path().string() + "/e2e_lesson_tavira";
        fs::create_directories(pictures_);
        for (const auto& e : fs::directory_iterator(pictures_))
            if (e.path().extension() == ".ppm") fs::remove(e.path());

        turn_ = std::make_unique<testsupport::TurnServer>("pupil", "chalk", "lesson.test");
        ASSERT_TRUE(turn_->ready()) << "coturn did not start";
        ASSERT_TRUE(standin_.start()) << standin_.error();
        standin_.putStorageFile("cplus/cplusupdate.json",
                                "{\"code\":0,\"ver\":\"" + Version() + "\",\"updateMsg\":[],\"fullUpdateUrl\":\"" +
                                    standin_.storageUrl() + "cplus/none.exe\",\"slide_addr\":\"" +
                                    standin_.baseUrl() + "\",\"slb_addr\":\"\",\"direct_addr\":\"\"}");
        ASSERT_FALSE(standin_
                         .control("POST", "socket/ice-servers",
                                  "{\"turn\":[{\"url\":\"" + turn_->url() + "\",\"username\":\"" + turn_->user() +
                                      "\",\"credential\":\"" + turn_->password() + "\"}],\"stun\":[]}")
                         .empty());
        teacher_ = std::make_unique<Machine>("teacher", dir_.path() + "/teacher", pictures_);
        student_ = std::make_unique<Machine>("student", dir_.path() + "/student", pictures_);
        sides_ = {{teacher_.get(), 440, "", "", {}}, {student_.get(), 660, "", "", {}}};
        for (Side& side : sides_) {
            const std::string tag = "e2e_tavira_" + std::to_string(side.tone) + "_" + std::to_string(getpid());
            side.mouth = tag + "_mouth";
            side.ear = tag + "_ear";
            for (const std::string& module :
                 {"module-null-sink sink_name=" + side.mouth, "module-null-sink sink_name=" + side.ear,
                  "module-sine sink=" + side.mouth + " frequency=" + std::to_string(side.tone)}) {
                std::string id = Command("pactl load-module " + module + " 2>/dev/null");
                while (!id.empty() && id.back() == '\n') id.pop_back();
                ASSERT_FALSE(id.empty()) << "pactl load-module " << module;
                side.modules.push_back(id);
            }
            std::string error;
            ASSERT_TRUE(side.machine->Prepare("{\"url\":\"" + standin_.baseUrl() +
                                                  "/\",\"audiochannel\":[\"orvex\",\"tavira\"],\"level\":2,\"direct\":0}",
                                              &error))
                << error;
        }
    }

    void TearDown() override {
        teacher_.reset();
        student_.reset();
        for (const Side& side : sides_)
            for (auto it = side.modules.rbegin(); it != side.modules.rend(); ++it)
                Command("pactl unload-module " + *it + " 2>&1");
        turn_.reset();
    }

    // The real peer library (no device file), the machine's own sinks, the
    // synthetic camera.
    static std::vector<std::string> Extras(const Side& side) {
        return {"TANDEMA_DEVICES=", "TANDEMA_SYNTHETIC_MEDIA=camera", "PULSE_SINK=" + side.ear,
                "PULSE_SOURCE=" + side.mouth + ".monitor"};
    }

    std::unique_ptr<testsupport::TurnServer> turn_;
    std::unique_ptr<Machine> teacher_, student_;
    std::vector<Side> sides_;
};

TEST_F(TaviraLesson, TeacherAndStudentHearAndSeeEachOtherMuteAndLeave) {
    for (const Side& side : sides_) ASSERT_TRUE(side.machine->Start(Extras(side)));
    const std::string teacherRoom = SignInAndEnter(*teacher_, kTeacherMobile, "teacher-psw", true);
    ASSERT_FALSE(teacherRoom.empty()) << stuck_ << teacher_->Log();
    const std::string studentRoom = SignInAndEnter(*student_, kStudentMobile, "student-psw", false);
    ASSERT_FALSE(studentRoom.empty()) << stuck_ << student_->Log();
    const std::string arrival = std::string("onUserConnect ") + kStudentMobile + ":" + SocketOf(kStudentMobile) + " inserted";
    ASSERT_TRUE(WaitFor([&] {
        const std::string log = testsupport::readFile(teacher_->dir() + "/app/bin/log/websocket.log");
        const size_t at = log.find(arrival);
        return at != std::string::npos && log.find("onWebRTCUserJoinRoom", at) != std::string::npos;
    })) << "the teacher did not hear of the student";
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kStartLesson.cx(), classroomat::kStartLesson.cy()));

    // 1. Each library is real and connected, with the stand-in's TURN server
    // (the test's coturn) as its ICE server.
    for (const Side& side : sides_) {
        EXPECT_TRUE(WaitFor([&] { return side.machine->PeerConnected(); }))
            << "no connected peer in " << side.machine->dir() << ":\n"
            << side.machine->PeerState().toStyledString();
        const Json::Value state = side.machine->PeerState();
        EXPECT_EQ(state["module"]["backend"].asString(), "real");
        bool named = false;
        for (const Json::Value& server : state["ice_servers"]) named = named || server["url"].asString() == turn_->url();
        EXPECT_TRUE(named) << state["ice_servers"].toStyledString();
    }

    // 2. The far picture moves in each small panel; the far tone is in each speaker.
    for (const Side& side : sides_) {
        ASSERT_TRUE(WaitFor([&] { return ShowsFarPicture(side.machine->Screen(), classroomat::kSmallVideo); }))
            << side.machine->dir() << ": no far picture" << (side.machine->Capture("no-picture"), "");
        const std::string before = PanelPixels(side.machine->Capture("picture"), classroomat::kSmallVideo);
        EXPECT_TRUE(WaitFor([&] { return PanelPixels(side.machine->Screen(), classroomat::kSmallVideo) != before; }))
            << side.machine->dir() << ": the far picture does not move";
    }
    for (size_t i = 0; i < sides_.size(); ++i) {
        std::string why;
        EXPECT_TRUE(WaitFor([&] { return (why = FarToneIn(sides_[i].ear, sides_[1 - i].tone, sides_[i].tone)).empty(); }))
            << sides_[i].machine->dir() << ": " << why;
    }

    // 3. The teacher switches the microphone off: the student's speaker goes
    // quiet while the teacher still hears the student on the same connection.
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kMicrophoneSwitch.cx(), classroomat::kMicrophoneSwitch.cy()));
    EXPECT_TRUE(WaitFor([&] { return teacher_->PeerState()["mutes"]["local_audio"].asBool(); }))
        << "the switch did not mute" << (teacher_->Capture("mute"), "");
    int peak = -1;
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<int16_t> heard = RecordSink(sides_[1].ear, 1);
        return !heard.empty() && (peak = Peak(heard)) < 200;
    })) << "the student still hears the teacher: peak " << peak;
    EXPECT_EQ(FarToneIn(sides_[0].ear, sides_[1].tone, sides_[0].tone), "");
    EXPECT_TRUE(teacher_->PeerConnected() && student_->PeerConnected());

    // 4. The teacher leaves the classroom (the close button asks first): the
    // teacher's library stops, and the student's closes its connection to the
    // teacher without a failure, staying in the lesson.
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kCloseButton.cx(), classroomat::kCloseButton.cy()));
    const std::string leave = teacher_->WaitWindow("^OverLesson$");
    ASSERT_FALSE(leave.empty()) << "leaving asked nothing";
    ASSERT_TRUE(teacher_->Click(leave, classroomat::kNoticeConfirm.cx(), classroomat::kNoticeConfirm.cy()));
    EXPECT_TRUE(WaitFor([&] {
        const Json::Value state = teacher_->PeerState();
        return !state["module"]["running"].asBool() && state["peers"].empty();
    })) << "the teacher's library did not stop:\n" << teacher_->PeerState().toStyledString();
    EXPECT_TRUE(WaitFor([&] { return student_->PeerState()["peers"].empty(); }))
        << "the student kept its connection:\n" << student_->PeerState().toStyledString();
    EXPECT_TRUE(InRoom(kStudentMobile));
    for (const Side& side : sides_)
        EXPECT_TRUE(side.machine->Running()) << side.machine->dir() << " ended\n" << side.machine->Log();
}

}  // namespace
}  // namespace clienttest
