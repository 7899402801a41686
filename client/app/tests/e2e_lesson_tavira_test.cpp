// A lesson on the classroom's own sound and picture path ("audio channel"
// "tavira", the stand-in's default): each LmClient's peer library makes a
// real connection to the other, with the test's coturn as the TURN server
// the stand-in hands out. Each machine's microphone is the monitor of a null
// sink of its own that a tone plays into, its speaker another null sink; its
// camera is the synthetic moving bar (this machine has none).
#include <memory>
#include <string>
#include <tuple>
#include <utility>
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
    std::unique_ptr<MachineSound> sound;
};

class TaviraLesson : public LessonTest {
protected:
    void SetUp() override {
        const std::string missing = MissingForLesson({"xdotool", "xmodmap", "unshare", "pactl", "parec"});
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!testsupport::TurnServer::installed()) GTEST_SKIP() << "coturn is not installed";
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";
        pictures_ = fs::current_path().string() + "/e2e_lesson_tavira";
        fs::create_directories(pictures_);
        for (const auto& e : fs::directory_iterator(pictures_))
            if (e.path().extension() == ".ppm") fs::remove(e.path());

        turn_ = std::make_unique<testsupport::TurnServer>("pupil", "chalk", "lesson.test");
        ASSERT_TRUE(turn_->ready()) << "coturn did not start";
        ASSERT_TRUE(StartStandInAndMachines());
        ASSERT_FALSE(standin_
                         .control("POST", "socket/ice-servers",
                                  "{\"turn\":[{\"url\":\"" + turn_->url() + "\",\"username\":\"" + turn_->user() +
                                      "\",\"credential\":\"" + turn_->password() + "\"}],\"stun\":[]}")
                         .empty());
        for (auto [machine, tone] : {std::pair{teacher_.get(), 440}, std::pair{student_.get(), 660}}) {
            const std::string tag = "e2e_tavira_" + std::to_string(tone) + "_" + std::to_string(getpid());
            sides_.push_back({machine, std::make_unique<MachineSound>(tag, tone)});
            ASSERT_EQ(sides_.back().sound->failed(), "");
        }
    }

    void TearDown() override {
        teacher_.reset();
        student_.reset();
        sides_.clear();
        turn_.reset();
    }

    // The real peer library (no device file), the machine's own sinks, the
    // synthetic camera.
    static std::vector<std::string> Extras(const Side& side) {
        return {"TANDEMA_DEVICES=", "TANDEMA_SYNTHETIC_MEDIA=camera", "PULSE_SINK=" + side.sound->speaker(),
                "PULSE_SOURCE=" + side.sound->microphone()};
    }

    std::unique_ptr<testsupport::TurnServer> turn_;
    std::vector<Side> sides_;
};

TEST_F(TaviraLesson, TeacherAndStudentHearAndSeeEachOtherMuteAndLeave) {
    for (const Side& side : sides_) ASSERT_TRUE(side.machine->Start(Extras(side)));
    const std::string teacherRoom = SignInAndEnter(*teacher_, kTeacherMobile, "teacher-psw", true);
    ASSERT_FALSE(teacherRoom.empty()) << stuck_ << teacher_->Log();
    const std::string studentRoom = SignInAndEnter(*student_, kStudentMobile, "student-psw", false);
    ASSERT_FALSE(studentRoom.empty()) << stuck_ << student_->Log();
    ASSERT_TRUE(TeacherKnowsTheStudent(true)) << "the teacher did not hear of the student";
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
        EXPECT_TRUE(WaitFor([&] { return (why = FarToneIn(sides_[i].sound->speaker(), sides_[1 - i].sound->tone(), sides_[i].sound->tone())).empty(); }))
            << sides_[i].machine->dir() << ": " << why;
    }

    // 3. The teacher switches the microphone off: the student's speaker goes
    // quiet while the teacher still hears the student on the same connection.
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kMicrophoneSwitch.cx(), classroomat::kMicrophoneSwitch.cy()));
    EXPECT_TRUE(WaitFor([&] { return teacher_->PeerState()["mutes"]["local_audio"].asBool(); }))
        << "the switch did not mute" << (teacher_->Capture("mute"), "");
    int peak = -1;
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<int16_t> heard = RecordSink(sides_[1].sound->speaker(), 1);
        return !heard.empty() && (peak = Peak(heard)) < 200;
    })) << "the student still hears the teacher: peak " << peak;
    EXPECT_EQ(FarToneIn(sides_[0].sound->speaker(), sides_[1].sound->tone(), sides_[0].sound->tone()), "");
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
