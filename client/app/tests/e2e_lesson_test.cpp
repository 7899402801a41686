// A lesson end to end, as two people on two machines would hold it: the demo
// teacher and the demo student, each with an LmClient of their own (own PID
// namespace, own data, runtime and home folders, own device file) on an X
// server of their own, against the stand-in and its front-end. Input is
// synthesized with xdotool at the classroom's control positions; the screens
// are read from the X servers and kept as pictures (PPM) in
// <build>/e2e_lesson/<test>.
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
        const std::string missing = MissingForLesson({"xdotool", "xmodmap", "ffmpeg", "ffprobe", "unshare"});
        if (!missing.empty()) GTEST_SKIP() << missing;
        // A folder of each test's own: CTest runs the two side by side.
        pictures_ = fs::current_path().string() + "/e2e_lesson/" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(pictures_);
        for (const auto& e : fs::directory_iterator(pictures_))
            if (e.path().extension() == ".ppm" || e.path().extension() == ".png") fs::remove(e.path());
        ASSERT_TRUE(StartStandInAndMachines());
    }

    void TearDown() override {
        teacher_.reset();
        student_.reset();
    }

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
    ASSERT_TRUE(TeacherKnowsTheStudent(true)) << "the teacher did not hear of the student";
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

// The teacher ends a running lesson with "结束课程": the question asks twice
// and only the second answer sends "lesson end"; the room's answer brings the
// teacher's evaluation form (the student gets one too), and once the teacher's
// summary is taken the classroom closes and the teacher leaves the room.
TEST_F(LessonEndToEnd, TheTeacherEndsTheLessonInTwoSteps) {
    ASSERT_TRUE(teacher_->Start());
    ASSERT_TRUE(student_->Start());
    const std::string teacherRoom = SignInAndEnter(*teacher_, kTeacherMobile, "teacher-psw", true);
    ASSERT_FALSE(teacherRoom.empty()) << stuck_ << teacher_->Log();
    const std::string studentRoom = SignInAndEnter(*student_, kStudentMobile, "student-psw", false);
    ASSERT_FALSE(studentRoom.empty()) << stuck_ << student_->Log();
    ASSERT_TRUE(WaitFor([&] { return teacher_->Geometry(teacherRoom).width == classroomat::kScreenWidth; }))
        << "the classroom is not maximised";
    const std::string arrival = std::string("onUserConnect ") + kStudentMobile + ":" + SocketOf(kStudentMobile) + " inserted";
    ASSERT_TRUE(WaitFor([&] {
        const std::string log = testsupport::readFile(teacher_->dir() + "/app/bin/log/websocket.log");
        const size_t at = log.find(arrival);
        return at != std::string::npos && log.find("onWebRTCUserJoinRoom", at) != std::string::npos;
    })) << "the teacher did not hear of the student";
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kStartLesson.cx(), classroomat::kStartLesson.cy()));
    const auto tools = [](const unsigned char* p) { return p[0] == 0xf7 && p[1] == 0xf7 && p[2] == 0xf7; };
    const Box toolBar{0, classroomat::kDrawPanel.bottom, classroomat::kDrawPanel.right, classroomat::kScreenHeight};
    const int toolArea = (toolBar.right - toolBar.left) * (toolBar.bottom - toolBar.top);
    ASSERT_TRUE(WaitFor([&] { return teacher_->Capture("started").count(toolBar, tools) > toolArea / 2; }))
        << "the lesson did not start\n" << teacher_->Log();
    const std::string teacherSid = SocketOf(kTeacherMobile);
    const auto endSent = [&] { return Frames("\"lesson end\"").find(teacherSid + " in ") != std::string::npos; };

    // 1. The first answer only turns the question to its warning page.
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kOverLearn.cx(), classroomat::kOverLearn.cy()));
    const std::string ask = teacher_->WaitWindow("^OverLesson$");
    ASSERT_FALSE(ask.empty()) << "the end button asked nothing\n" << (teacher_->Capture("end-button"), "");
    const WindowGeometry at = teacher_->Geometry(ask);
    const Box dialog{at.x, at.y, at.x + at.width, at.y + at.height};
    const auto looks = [&](const Frame& f) {
        std::string out;
        for (int y = dialog.top; y < dialog.bottom; ++y)
            out.append(reinterpret_cast<const char*>(f.at(dialog.left, y)), static_cast<size_t>(dialog.right - dialog.left) * 3);
        return out;
    };
    // A page shows once its text is drawn (dark on the light dialog).
    const auto drawn = [&](const std::string& rgb) {
        int dark = 0;
        for (size_t i = 0; i + 2 < rgb.size(); i += 3)
            if (static_cast<unsigned char>(rgb[i]) < kDark && static_cast<unsigned char>(rgb[i + 1]) < kDark &&
                static_cast<unsigned char>(rgb[i + 2]) < kDark)
                ++dark;
        return dark > 100;
    };
    std::string first;
    ASSERT_TRUE(WaitFor([&] { return drawn(first = looks(teacher_->Screen())); })) << "the question shows nothing";
    teacher_->Capture("end-first");
    ASSERT_TRUE(teacher_->Click(ask, classroomat::kNoticeConfirm.cx(), classroomat::kNoticeConfirm.cy()));
    ASSERT_TRUE(WaitFor([&] {
        const std::string now = looks(teacher_->Screen());
        return now != first && drawn(now);
    })) << "the question did not turn its page";
    teacher_->Capture("end-second");
    EXPECT_FALSE(teacher_->VisibleWindow("^OverLesson$").empty());
    EXPECT_FALSE(endSent()) << Frames("lesson end");

    // 2. The second sends the end; the room's answer reaches both sides. The
    // click lands apart from the first, so it is no double click.
    ASSERT_TRUE(teacher_->Click(ask, classroomat::kNoticeConfirm.cx() - 30, classroomat::kNoticeConfirm.cy()));
    ASSERT_TRUE(WaitFor(endSent)) << "no lesson end on the wire\n" << (teacher_->Capture("end-sent"), "");
    const auto form = [](Machine& m) {
        std::istringstream ids(m.Tool("search --onlyvisible --name '^Tavira '"));
        for (std::string id; std::getline(ids, id);) {
            const WindowGeometry g = m.Geometry(id);
            if (g.width == 600 && g.height == 360) return id;
        }
        return std::string();
    };
    std::string teacherForm, studentForm;
    ASSERT_TRUE(WaitFor([&] { return !(teacherForm = form(*teacher_)).empty(); }))
        << "no evaluation form for the teacher\n" << teacher_->Log() << (teacher_->Capture("no-form"), "");
    EXPECT_TRUE(WaitFor([&] { return !(studentForm = form(*student_)).empty(); }))
        << "no evaluation form for the student\n" << (student_->Capture("no-form"), "");
    teacher_->Capture("form");
    EXPECT_TRUE(InRoom(kTeacherMobile));

    // 3. The teacher's summary goes to the platform, the answer's box is
    // closed, and the classroom with it.
    const auto comments = [&] {
        size_t n = 0;
        for (const Json::Value& r : standin_.requests())
            if (r["path"].asString().find("add_teacher_comment") != std::string::npos) ++n;
        return n;
    };
    ASSERT_TRUE(teacher_->Click(teacherForm, 300, 190));
    teacher_->Type("fractions");
    ASSERT_TRUE(teacher_->Click(teacherForm, 300, 328));
    ASSERT_TRUE(WaitFor([&] { return comments() == 1; })) << "no teacher comment\n" << (teacher_->Capture("comment"), "");
    const std::string box = teacher_->WaitWindow("^课程评价$");
    ASSERT_FALSE(box.empty()) << "no answer to the comment\n" << (teacher_->Capture("no-box"), "");
    ASSERT_TRUE(teacher_->Click(box, 322, 143));
    ASSERT_TRUE(WaitFor([&] { return teacher_->VisibleWindow("^课堂$").empty() && !InRoom(kTeacherMobile); }))
        << "the classroom did not close\n" << (teacher_->Capture("closing"), "");
    EXPECT_TRUE(teacher_->Running());
}

}  // namespace
}  // namespace clienttest
