// End to end: LmClient with headless Chromium and its page process against
// the stand-in and its front-end, driven by keyboard and mouse as a person
// would under a private X server.
#include "client_program.h"
#include "soui/soui.h"

namespace clienttest {
namespace {

// The title the classroom's layout gives its window.
std::string ClassroomTitle() {
    const std::string layout = testsupport::readFile(std::string(CLIENT_RES) + "/layout/whiteboard.xml");
    const size_t root = layout.find("<SOUI");
    const size_t end = layout.find('>', root);
    const size_t title = layout.find(" title=\"", root);
    if (root == std::string::npos || title == std::string::npos || title > end) return "";
    const size_t start = title + 8;
    return layout.substr(start, layout.find('"', start) - start);
}

TEST_F(ClientProgram, TheTeacherSignsInByKeyboardEntersTheLessonAndComesBack) {
    const std::string recording = dir_.path() + "/appdata/TaviraData/" + kRecording;
    testsupport::writeFile(recording, std::string(30000, 'v'));
    StartClient("client");
    if (IsSkipped()) return;
    const std::string mainWindow = WaitWindow(kMainTitle);
    ASSERT_FALSE(mainWindow.empty()) << Log("client");

    // The sign-in page is painted in the window.
    ASSERT_TRUE(WaitFor([&] { return PixelsOf(kFieldColour) > kScreenWidth * kScreenHeight / 5; }))
        << Log("client");
    EXPECT_EQ(Requests("/api/user/get-basic-info"), 0u);
    // The page shows before its script has run, and keys reach it only once
    // its first load has ended.
    ASSERT_TRUE(WaitFor([&] { return Log("client").find("first load ended") != std::string::npos; }))
        << Log("client");

    // A click beside the fields, the mobile, Tab, the password, Return.
    ASSERT_TRUE(Click(mainWindow, 640, 55));
    Type(kMobile);
    Key("Tab");
    Type(kPassword);
    Key("Return");
    ASSERT_TRUE(WaitFor([&] { return Requests("/frontend/record-lessons") == 1; })) << Log("client");
    const Json::Value signIn = RequestsTo("/api/user/get-basic-info");
    ASSERT_EQ(signIn.size(), 1u);
    EXPECT_EQ(signIn[0]["json"]["mobile"].asString(), kMobile);
    EXPECT_EQ(signIn[0]["json"]["password"].asString(), kPassword);
    EXPECT_EQ(Requests("/api/lesson/list"), 1u);
    // "login" maximises the window.
    EXPECT_TRUE(WaitFor([&] {
        const WindowGeometry g = Geometry(mainWindow);
        return g.width == kScreenWidth && g.height == kScreenHeight;
    }));

    // The first lesson's button has the focus (its ring shows): Return enters it.
    ASSERT_TRUE(WaitFor([&] { return PixelsOf(kFocusColour) > 50; }));
    Key("Return");
    ASSERT_TRUE(WaitFor([&] { return SocketInRoom(kDemoLesson); })) << Log("client");
    const std::string title = ClassroomTitle();
    ASSERT_FALSE(title.empty());
    const std::string classroom = WaitWindow("^" + title + "$");
    ASSERT_FALSE(classroom.empty()) << Log("client");

    // Its close asks first (the notice's "btnSure" at "270,240,@120,@36" in
    // the panel at "1,1"), then gives the room up and brings the list back,
    // focused again.
    ASSERT_TRUE(ClickClose(classroom));
    const std::string question = WaitWindow("^OverLesson$");
    ASSERT_FALSE(question.empty()) << Log("client");
    ASSERT_TRUE(Click(question, 1 + 270 + 60, 1 + 240 + 18));
    ASSERT_TRUE(WaitFor([&] { return VisibleWindow("^" + title + "$").empty() && !SocketInRoom(kDemoLesson); }));
    Command("xdotool mousemove --sync --window " + mainWindow + " 640 55 2>&1");
    ASSERT_TRUE(WaitFor([&] { return PixelsOf(kFocusColour) > 50; }));

    // The recording's upload: the fourth field after the lesson's button.
    Key("Tab Tab Tab Tab Return");
    ASSERT_TRUE(WaitFor([&] { return Requests("/api/audio-event/push_audio") == 1; })) << Log("client");
    const Json::Value upload = RequestsTo("/api/audio-event/push_audio")[0];
    bool sentFile = false;
    for (const Json::Value& part : upload["parts"])
        if (part["filename"].asString() == kRecording && part["size"].asInt() == 30000) sentFile = true;
    EXPECT_TRUE(sentFile) << upload.toStyledString();
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(recording); })) << "the uploaded recording was kept";
    // The page checked the recording again: its upload button is disabled now.
    EXPECT_TRUE(WaitFor([&] { return PixelsOf(0xaaaabb) > 200; }));

    // A click beside the buttons leaves no field focused; "设备检测" is the first.
    ASSERT_TRUE(Click(mainWindow, 640, 55));
    Key("Tab Return");
    EXPECT_FALSE(WaitWindow("^设备检测$").empty()) << Log("client");
}

TEST_F(ClientProgram, ANewerVersionLeadsThroughTheNoticeToTheUpdater) {
    // The notice's confirm button: "btnSure" at "110,240,@120,@36" in the
    // panel "updateWindow" at "1,1" of over_lesson.xml.
    const SOUI::CPoint sure(1 + 110 + 60, 1 + 240 + 18);
    PutUpdate("9.0.0.0");
    const std::string installer(150000, 'i');
    standin_.putStorageFile("cplus/LumoSetup-9.exe", installer);
    const std::string opened = dir_.file("opened");
    testsupport::writeFile(dir_.file("opener"), "#!/bin/sh\necho \"$@\" > '" + opened + ".tmp'; mv '" + opened +
                                                     ".tmp' '" + opened + "'\n");
    chmod(dir_.file("opener").c_str(), 0755);
    setenv("LM_OPEN_WITH", dir_.file("opener").c_str(), 1);

    StartClient("client");
    if (IsSkipped()) return;
    const std::string notice = WaitWindow("^OverLesson$");
    ASSERT_FALSE(notice.empty()) << Log("client");
    EXPECT_EQ(Requests("/"), 0u) << "the page was loaded on the update road";
    ASSERT_TRUE(Click(notice, sure.x, sure.y));

    int code = -1;
    ASSERT_TRUE(WaitExit("client", &code)) << Log("client");
    EXPECT_EQ(code, 0);
    EXPECT_NE(Log("client").find("shutting down cef..."), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return testsupport::exists(opened); })) << "the installer was not opened";
    const std::string target = dir_.path() + "/appdata/TaviraData/install/LumoSetup-9.exe";
    EXPECT_EQ(testsupport::readFile(opened), target + "\n");
    EXPECT_EQ(testsupport::readFile(target), installer);
    EXPECT_EQ(Requests("/storage/cplus/LumoSetup-9.exe"), 1u);
}

}  // namespace
}  // namespace clienttest
