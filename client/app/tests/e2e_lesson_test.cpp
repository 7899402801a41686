// A lesson end to end, as two people on two machines would hold it: the demo
// teacher and the demo student, each with an LmClient of their own (own PID
// namespace, own data, runtime and home folders, own device file) on an X
// server of their own, against the stand-in and its front-end. Input is
// synthesized with xdotool at the classroom's control positions; the screens
// are read from the X servers and kept as pictures (PPM) in <build>/e2e_lesson.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "lesson_machine.h"

namespace clienttest {
namespace {

class LessonEndToEnd : public LessonTest {
protected:
    void SetUp() override {
        if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
        for (const char* tool : {"xdotool", "xmodmap", "ffmpeg", "ffprobe", "unshare"})
            if (Command(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
        if (Command("unshare --pid --fork --mount-proc true 2>&1; echo $?") != "0\n")
            GTEST_SKIP() << "no PID namespace can be made here";
        pictures_ = fs::current_path().string() + "/e2e_lesson";
        fs::create_directories(pictures_);
        for (const auto& e : fs::directory_iterator(pictures_))
            if (e.path().extension() == ".ppm" || e.path().extension() == ".png") fs::remove(e.path());
        ASSERT_TRUE(standin_.start()) << standin_.error();
        standin_.putStorageFile("cplus/cplusupdate.json",
                                "{\"code\":0,\"ver\":\"" + Version() + "\",\"updateMsg\":[],\"fullUpdateUrl\":\"" +
                                    standin_.storageUrl() + "cplus/none.exe\",\"slide_addr\":\"" +
                                    standin_.baseUrl() + "\",\"slb_addr\":\"\",\"direct_addr\":\"\"}");
        teacher_ = std::make_unique<Machine>("teacher", dir_.path() + "/teacher", pictures_);
        student_ = std::make_unique<Machine>("student", dir_.path() + "/student", pictures_);
        for (auto* m : {teacher_.get(), student_.get()}) {
            std::string error;
            // "url" ends in "/": the page address keeps the port.
            ASSERT_TRUE(m->Prepare("{\"url\":\"" + standin_.baseUrl() +
                                       "/\",\"audiochannel\":[\"orvex\",\"tavira\"],\"level\":2,\"direct\":0}",
                                   &error))
                << error;
        }
    }

    void TearDown() override {
        teacher_.reset();
        student_.reset();
    }


    std::unique_ptr<Machine> teacher_, student_;
};

TEST_F(LessonEndToEnd, TeacherAndStudentHoldALesson) {
    // The image the teacher will share: solid blue.
    const std::string blue = dir_.path() + "/blue.png";
    ASSERT_EQ(Command("ffmpeg -loglevel error -y -f lavfi -i color=c=0x0000ff:s=640x360 -frames:v 1 '" + blue +
                      "' </dev/null 2>&1; echo $?"),
              "0\n");
    ASSERT_TRUE(teacher_->Start({"SOUI_FILE_DIALOG_ANSWERS=" + blue}));
    ASSERT_TRUE(student_->Start());

    // 1. Both sign in and enter; the teacher starts once the student is there.
    const std::string teacherRoom = SignInAndEnter(*teacher_, kTeacherMobile, "teacher-psw", true);
    ASSERT_FALSE(teacherRoom.empty()) << stuck_ << teacher_->Log();
    const std::string studentRoom = SignInAndEnter(*student_, kStudentMobile, "student-psw", false);
    ASSERT_FALSE(studentRoom.empty()) << stuck_ << student_->Log();
    for (auto* m : {teacher_.get(), student_.get()}) {
        const std::string room = m == teacher_.get() ? teacherRoom : studentRoom;
        ASSERT_TRUE(WaitFor([&] {
            const WindowGeometry g = m->Geometry(room);
            return g.x == 0 && g.y == 0 && g.width == classroomat::kScreenWidth &&
                   g.height == classroomat::kScreenHeight;
        })) << "the classroom is not maximised";
    }
    // The teacher's socket thread hands the student's arrival to the UI
    // thread before it takes the next event, the student's joining of the
    // call: once that is in the teacher's log the arrival is queued ahead of
    // any click, and the teacher may start.
    const std::string arrival = std::string("onUserConnect ") + kStudentMobile + ":" + SocketOf(kStudentMobile) + " inserted";
    ASSERT_TRUE(WaitFor([&] {
        const std::string log = testsupport::readFile(teacher_->dir() + "/app/bin/log/websocket.log");
        const size_t at = log.find(arrival);
        return at != std::string::npos && log.find("onWebRTCUserJoinRoom", at) != std::string::npos;
    })) << "the teacher did not hear of the student";
    teacher_->Capture("entered");
    student_->Capture("entered");
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kStartLesson.cx(), classroomat::kStartLesson.cy()));
    // Both boards get their tools once the lesson runs.
    const auto tools = [](const unsigned char* p) { return p[0] == 0xf7 && p[1] == 0xf7 && p[2] == 0xf7; };
    const Box toolBar{0, classroomat::kDrawPanel.bottom, classroomat::kDrawPanel.right, classroomat::kScreenHeight};
    const int toolArea = (toolBar.right - toolBar.left) * (toolBar.bottom - toolBar.top);
    for (auto* m : {teacher_.get(), student_.get()})
        ASSERT_TRUE(WaitFor([&] { return m->Capture("started").count(toolBar, tools) > toolArea / 2; }))
            << "the lesson did not start\n"
            << m->Log();

    // 2. The teacher opens the slides' board (the student follows it), then
    // a stroke from each side shows on both boards.
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kSlidesTab.cx(), classroomat::kSlidesTab.cy()));
    teacher_->Drag(classroomat::kTeacherStroke);
    ASSERT_TRUE(WaitFor([&] { return InkAlong(student_->Capture("teacher-stroke"), classroomat::kTeacherStroke); }))
        << "the teacher's stroke did not reach the student\n"
        << Frames("whiteboard") << (teacher_->Capture("teacher-stroke"), "");
    student_->Drag(classroomat::kStudentStroke);
    ASSERT_TRUE(WaitFor([&] { return InkAlong(teacher_->Capture("student-stroke"), classroomat::kStudentStroke); }))
        << "the student's stroke did not reach the teacher";
    for (auto* m : {teacher_.get(), student_.get()}) {
        const Frame f = m->Capture("strokes");
        EXPECT_TRUE(InkAlong(f, classroomat::kTeacherStroke));
        EXPECT_TRUE(InkAlong(f, classroomat::kStudentStroke));
        // Between the strokes the board stays white.
        const Box between{classroomat::kTeacherStroke.x0, classroomat::kTeacherStroke.y0 + 50,
                          classroomat::kTeacherStroke.x1, classroomat::kStudentStroke.y0 - 50};
        EXPECT_EQ(f.count(between, [](const unsigned char* p) { return p[0] < kDark; }), 0);
    }

    // The call between them is up in both peer libraries.
    for (auto* m : {teacher_.get(), student_.get()})
        EXPECT_TRUE(WaitFor([&] { return m->PeerConnected(); }))
            << "no connected peer in " << m->dir() << ":\n" << m->PeerState().toStyledString();

    // 3. A chat line with Chinese text, an apostrophe and markup, typed into
    // the teacher's input and sent with Return: the stand-in's frames show it
    // sent and delivered as typed, and it shows in the student's chat area
    // (dark text where there was none: status lines are grey).
    const auto text = [](const unsigned char* p) { return p[0] < 0x80 && p[1] < 0x80 && p[2] < 0x80; };
    const int textBefore = student_->Capture("chat-before").count(classroomat::kChatView, text);
    const std::string line = "你好，it's <b>bold</b>";
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kChatInput.cx(), classroomat::kChatInput.cy()));
    teacher_->TypeText(line);
    teacher_->Key("Return");
    const std::string teacherSid = SocketOf(kTeacherMobile), studentSid = SocketOf(kStudentMobile);
    ASSERT_TRUE(WaitFor([&] { return !ChatTexts(studentSid, "out").empty(); }))
        << "no chat line reached the student\n"
        << Frames("chat message") << (teacher_->Capture("chat-sent"), "");
    EXPECT_EQ(ChatTexts(teacherSid, "in"), std::vector<std::string>{line});
    EXPECT_EQ(ChatTexts(studentSid, "out"), std::vector<std::string>{line});
    EXPECT_TRUE(WaitFor([&] { return student_->Capture("chat").count(classroomat::kChatView, text) > textBefore + 40; }))
        << "the line did not show in the student's chat area";

    // 4. The teacher shares the blue picture as an image: the palette of the
    // upload button (shown while the pointer is on it), its second kind, the
    // file dialog answered from the environment. Both boards show blue.
    teacher_->Tool("mousemove --sync " + std::to_string(classroomat::kPaletteUpload.cx()) + " " +
                   std::to_string(classroomat::kPaletteUpload.cy()));
    const std::string palette = teacher_->WaitWindow("^LmTips$");
    ASSERT_FALSE(palette.empty()) << "the upload palette did not show";
    ASSERT_TRUE(teacher_->Click(palette, classroomat::kImageUpload.cx(), classroomat::kImageUpload.cy()));
    const auto blueBoard = [](const Frame& f) {
        return f.count(classroomat::kDrawPanel,
                       [](const unsigned char* p) { return p[0] < 40 && p[1] < 40 && p[2] > 215; }) > 20000;
    };
    for (auto* m : {teacher_.get(), student_.get()})
        EXPECT_TRUE(WaitFor([&] { return blueBoard(m->Capture("image")); }))
            << "no blue on the board\n" << Frames("image");

    // 5. The teacher leaves (the close button asks whether to leave the
    // running lesson), enters the recorded lesson from the front-end (the
    // button after the lesson's own), records and previews: the MP4 in the
    // teacher's data folder holds H.264 960x540 and AAC of about 5 s.
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio server to record from (scripts/test starts one)";
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kCloseButton.cx(), classroomat::kCloseButton.cy()));
    const std::string leave = teacher_->WaitWindow("^OverLesson$");
    ASSERT_FALSE(leave.empty()) << "leaving asked nothing";
    ASSERT_TRUE(teacher_->Click(leave, classroomat::kNoticeConfirm.cx(), classroomat::kNoticeConfirm.cy()));
    ASSERT_TRUE(WaitFor([&] { return teacher_->VisibleWindow("^课堂$").empty() && !InRoom(kTeacherMobile); }))
        << "the teacher did not leave\n" << (teacher_->Capture("leave"), "");
    const std::string main = teacher_->WaitWindow(kMainTitle);
    ASSERT_FALSE(main.empty());
    teacher_->Tool("windowfocus --sync " + main);
    // The lesson's button has the focus again; the next one enters the recording.
    ASSERT_TRUE(WaitFor([&] { return teacher_->PixelsOf(kFocusColour) > 50; }))
        << (teacher_->Capture("front-end"), "no focus on the front-end");
    teacher_->Capture("front-end");
    teacher_->Key("Tab");
    teacher_->Key("Return");
    const std::string recordRoom = teacher_->WaitWindow("^课堂$");
    ASSERT_FALSE(recordRoom.empty()) << "the recorded lesson did not open\n" << (teacher_->Capture("no-record"), "");
    ASSERT_TRUE(WaitFor([&] {
        const WindowGeometry g = teacher_->Geometry(recordRoom);
        return g.width == classroomat::kScreenWidth && g.height == classroomat::kScreenHeight;
    })) << "the recorded lesson is not maximised";
    teacher_->Capture("record-waiting");
    const std::string folder = teacher_->dir() + "/appdata/TaviraData/";
    const auto recording = [&] {
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ".mp4") return e.path().string();
        return std::string();
    };
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(teacher_->Click(recordRoom, classroomat::kStartRecord.cx(), classroomat::kStartRecord.cy()));
    std::string mp4;
    ASSERT_TRUE(WaitFor([&] { return !(mp4 = recording()).empty(); }))
        << "nothing is recorded\n" << teacher_->Log() << (teacher_->Capture("record-start"), "");
    // The recording runs once its file is made, after the devices opened (a
    // null sink's monitor can take seconds to open): the five seconds run
    // from then to the confirmation of the preview, whose question opens
    // meanwhile.
    const auto began = std::chrono::steady_clock::now();
    teacher_->Capture("recording");
    ASSERT_TRUE(teacher_->Click(recordRoom, classroomat::kPreviewRecord.cx(), classroomat::kPreviewRecord.cy()));
    const std::string ask = teacher_->WaitWindow("^OverLesson$");
    ASSERT_FALSE(ask.empty()) << "the preview asked nothing\n" << (teacher_->Capture("preview-ask"), "");
    std::this_thread::sleep_until(began + std::chrono::seconds(5));
    ASSERT_TRUE(teacher_->Click(ask, classroomat::kNoticeConfirm.cx(), classroomat::kNoticeConfirm.cy()));
    // The preview makes the window small once the recorder has written the file.
    ASSERT_TRUE(WaitFor([&] { return teacher_->Geometry(recordRoom).width == 1000; }))
        << "no preview\n" << (teacher_->Capture("preview"), "");
    // Whatever was recorded lies between the start's click and the preview
    // seen: on a busy machine the stop can come well after the confirmation.
    const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
    teacher_->Capture("preview");

    Json::Value probe;
    Json::Reader().parse(Output("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,duration "
                                "-of json '" + mp4 + "' 2>&1"),
                         probe);
    std::string video, audio;
    double seconds = 0;
    for (const Json::Value& st : probe["streams"]) {
        if (st["codec_type"].asString() == "video")
            video = st["codec_name"].asString() + " " + std::to_string(st["width"].asInt()) + "x" +
                    std::to_string(st["height"].asInt());
        if (st["codec_type"].asString() == "audio") {
            audio = st["codec_name"].asString();
            seconds = std::atof(st["duration"].asString().c_str());
        }
    }
    EXPECT_EQ(video, "h264 960x540") << probe.toStyledString();
    EXPECT_EQ(audio, "aac") << probe.toStyledString();
    // The sound runs in real time, so its length is the recording's: at
    // least the five seconds waited, at most what passed from the start's
    // click to the preview (and an AAC frame). What the recorder logged
    // explains a length out of bounds.
    std::string recorder;
    std::istringstream log(testsupport::readFile(teacher_->dir() + "/app/bin/log/websocket.log"));
    for (std::string l; std::getline(log, l);)
        if (l.find("CInterviewRecord") != std::string::npos || l.find("startrecord") != std::string::npos)
            recorder += l + "\n";
    EXPECT_GE(seconds, 4.0) << probe.toStyledString() << recorder;
    EXPECT_LE(seconds, window + 0.1) << probe.toStyledString() << recorder;
}

}  // namespace
}  // namespace clienttest
