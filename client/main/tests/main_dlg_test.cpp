// The main window: initialisation, the page's messages, lesson entry against
// the stand-in, the classroom's messages back, and the RTC event routing.
#include "main_fixture.h"
#include "notice_windows.h"

namespace mainwnd {
namespace {

using namespace SOUI;

TEST_F(MainWindowTest, InitialisationReadsTheConfigurationAndPreparesBothDialogs) {
    config["url"] = standin.baseUrl() + "/configured";
    // The configured address does not answer; the SLB address does.
    update["slb_addr"] = standin.baseUrl();
    std::string first;
    // The callback runs before the UI thread handles anything posted, so first holds the address
    // from config.json before the resolve result can replace it.
    CreateMain([&] { first = main->GetConnectManager()->hostUrl(); });
    EXPECT_EQ(first, standin.baseUrl() + "/configured");
    ASSERT_TRUE(PumpUntil([&] { return !Loads().empty(); }));
    EXPECT_EQ(standin.requests("/storage/cplus/cplusupdate.json").size(), 1u);
    const std::vector<std::string> calls = orvexfake::Calls();
    EXPECT_EQ(Count(calls, "Orvex_Init"), 1);
    ASSERT_NE(main->GetDeviceDlg(), nullptr);
    EXPECT_TRUE(main->GetDeviceDlg()->IsWindow());
    EXPECT_FALSE(main->GetDeviceDlg()->IsWindowVisible());
    ASSERT_NE(main->GetProgressDlg(), nullptr);
    EXPECT_TRUE(main->GetProgressDlg()->IsWindow());
    EXPECT_FALSE(main->GetProgressDlg()->IsWindowVisible());
    // The classroom is not prepared at start-up like the two dialogs; it does not exist until a
    // page message needs it.
    EXPECT_EQ(main->GetClassroom(), nullptr);
    EXPECT_EQ(Count(Scripts(), "window.isCplusNativeClient=true"), 1);
    // The server is chosen on the resolve thread, so that thread is joined before its result is
    // read.
    main->JoinResolveThread();
    EXPECT_EQ(main->ChosenServer(), standin.baseUrl());
}

// One row per page message, each on a fresh main window.
TEST_F(MainWindowTest, PageMessages) {
    const std::string recordName = "lesson-rec.mp3";
    // args are the strings the page passes to NativeLogin. before prepares the started window, and
    // what the browser was told during it is cleared before the message is sent; check then sees
    // the effects of the message alone.
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> before;
        std::function<void()> check;
    };
    // Looks main up at call time, because each row replaces the window. A classroom not yet
    // created counts as not shown.
    auto classroomShown = [&] { return main->GetClassroom() && main->GetClassroom()->IsWindowVisible(); };
    auto enterLive = [&] {
        // The failure text lists message boxes and lesson-info requests because a classroom that
        // is refused five times closes itself, which would otherwise look like an entry that never
        // happened. The assertion leaves just this lambda, not the test.
        NativeLogin({LessonText("L-table"), kUser});
        ASSERT_TRUE(classroomShown()) << ::testing::PrintToString(BoxTexts()) << " lesson-info requests: "
                                      << standin.requests("/api/lesson/before-start-process").size();
    };
    // Declared ahead of the rows because a check captures it by reference; the loop sets it
    // shortly before it sends the message.
    size_t boxesAtStart = 0;
    const Row rows[] = {
        {"deviceTest shows the filled dialog", {"deviceTest"}, nullptr,
         [&] {
             EXPECT_TRUE(main->GetDeviceDlg()->IsWindowVisible());
             EXPECT_TRUE(main->GetDeviceDlg()->ListsLoaded());
         }},
        {"deviceTest during a lesson does nothing", {"deviceTest"}, enterLive,
         [&] {
             // Neither shown nor filled: the message is turned away before the lists are loaded.
             EXPECT_FALSE(main->GetDeviceDlg()->IsWindowVisible());
             EXPECT_FALSE(main->GetDeviceDlg()->ListsLoaded());
         }},
        {"logout without a classroom does nothing", {"logout"}, nullptr,
         [&] { EXPECT_EQ(main->GetClassroom(), nullptr); }},
        {"logout closes a shown classroom", {"logout"}, enterLive,
         [&] {
             EXPECT_FALSE(main->GetClassroom()->IsWindowVisible());
             EXPECT_TRUE(main->GetClassroom()->IsLoggedOut());
             EXPECT_EQ(Count(Scripts(), "window.LM.Lesson.Room.CplusLeaveRoom()"), 1);
         }},
        {"fullscreen maximises", {"fullscreen"}, nullptr,
         [&] {
             EXPECT_TRUE(main->IsZoomed());
             EXPECT_TRUE(main->FindChildByName(u"btn_restore")->IsVisible());
             EXPECT_FALSE(main->FindChildByName(u"btn_max")->IsVisible());
         }},
        {"fullscreen restores a maximised window", {"fullscreen"},
         [&] { main->SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE); },
         [&] {
             EXPECT_FALSE(main->IsZoomed());
             EXPECT_FALSE(main->FindChildByName(u"btn_restore")->IsVisible());
             EXPECT_TRUE(main->FindChildByName(u"btn_max")->IsVisible());
         }},
        {"fullscreen without its buttons does nothing", {"fullscreen"},
         [&] {
             // Takes the button out of the window tree, so the handler's lookup by name finds
             // nothing.
             SWindow* max = main->FindChildByName(u"btn_max");
             max->GetParent()->DestroyChild(max);
         },
         [&] { EXPECT_FALSE(main->IsZoomed()); }},
        {"uploadFile with 3 arguments keeps the sign-in", {"uploadFile", recordName, "13800000001"},
         [&] { testsupport::writeFile(folder.path() + "/roaming/Tavira/" + recordName, "mp3"); },
         [&] {
             // Nobody is signed in: the upload fails at its sign-in and says so.
             ASSERT_TRUE(PumpUntil([&] { return driver->MessageBoxes().size() > boxesAtStart; }));
             EXPECT_EQ(driver->MessageBoxes().back().caption, u"上传文件");
             // With three arguments the mobile number is not stored as a sign-in, so it stays
             // empty and no recording reaches the push address.
             EXPECT_EQ(main->GetConnectManager()->mobile(), "");
             EXPECT_TRUE(standin.requests("/api/audio-event/push_audio").empty());
         }},
        {"uploadFile with 4 arguments signs in first", {"uploadFile", recordName, "13800000001", "teacher-psw"},
         [&] { testsupport::writeFile(folder.path() + "/roaming/Tavira/" + recordName, "mp3"); },
         [&] {
             // The upload runs asynchronously, so the request is awaited. Its arrival shows that
             // the sign-in made from the third and fourth arguments worked.
             ASSERT_TRUE(PumpUntil([&] { return standin.requests("/api/audio-event/push_audio").size() == 1; }));
             EXPECT_EQ(main->GetConnectManager()->mobile(), "13800000001");
             EXPECT_EQ(main->GetConnectManager()->password(), "teacher-psw");
         }},
        {"login runs both scripts and maximises", {"login"}, nullptr,
         [&] {
             const std::vector<std::string> scripts = Scripts();
             // Stops here on a wrong count, since the next lines index both entries. The start-up
             // script was cleared from the list, so the first entry comes from login itself.
             ASSERT_EQ(scripts.size(), 2u);
             EXPECT_EQ(scripts[0], "window.isCplusNativeClient=true");
             EXPECT_EQ(scripts[1], "LM.Lesson.Selection.chenckUnEndedLesson()");
             EXPECT_TRUE(main->IsZoomed());
         }},
        {"an unnamed call enters the lesson live", {LessonText("L-7", "physics"), kUser}, nullptr,
         [&] {
             ASSERT_TRUE(classroomShown());
             EXPECT_STREQ(main->GetClassroom()->m_lesson.uid.toString(), "L-7");
             EXPECT_FALSE(main->GetClassroom()->m_bRecordMode);
             EXPECT_EQ(main->GetClassroom()->InitLessonCount(), 1);
             EXPECT_EQ(main->GetClassroom()->FindChildByName(u"txt_subject")->GetWindowText(), u"physics");
         }},
        {"pingSever names no lesson: nothing is entered", {"pingSever", kUser}, nullptr,
         [&] {
             // The classroom object is created all the same, but it stays hidden and no lesson is
             // set in it.
             ASSERT_NE(main->GetClassroom(), nullptr);
             EXPECT_FALSE(main->GetClassroom()->IsWindowVisible());
             EXPECT_EQ(main->GetClassroom()->InitLessonCount(), 0);
         }},
        {"recordPreView enters in record mode and previews", {"recordPreView", kRecord}, nullptr,
         [&] {
             ASSERT_TRUE(classroomShown());
             EXPECT_TRUE(main->GetClassroom()->m_bRecordMode);
             EXPECT_STREQ(main->GetClassroom()->m_recordLesson.uid.toString(), "R-1");
             EXPECT_EQ(main->GetClassroom()->InitRecordLessonCount(), 1);
             // Preview and record-anew share the same entry. They differ in this count, which is 1
             // here and 0 for recordAgain, and in LastReRecord, which is 1 for recordAgain.
             EXPECT_EQ(main->GetClassroom()->PreviewRecordCount(), 1);
             EXPECT_TRUE(main->GetConnectManager()->isRecordLesson());
         }},
        {"recordAgain records anew", {"recordAgain", kRecord}, nullptr,
         [&] {
             ASSERT_TRUE(classroomShown());
             EXPECT_EQ(main->GetClassroom()->LastReRecord(), 1);
             EXPECT_EQ(main->GetClassroom()->PreviewRecordCount(), 0);
         }},
        {"recordBegin enters in record mode only", {"recordBegin", kRecord}, nullptr,
         [&] {
             ASSERT_TRUE(classroomShown());
             EXPECT_EQ(main->GetClassroom()->InitRecordLessonCount(), 1);
             EXPECT_EQ(main->GetClassroom()->LastReRecord(), 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A reset also forgets the scripted lesson answer, so KnowEveryLesson has to follow it and
        // come before a lesson is entered.
        ASSERT_TRUE(standin.reset());
        KnowEveryLesson();
        StartOnServerRoad();
        if (row.before) row.before();
        Pump();
        // Cleared after the pump, so that page loads and scripts from start-up or from before do
        // not count as effects of the message.
        engine->ClearCalls();
        boxesAtStart = driver->MessageBoxes().size();
        NativeLogin(row.args);
        row.check();
        // Handles what the message left in the queue while the window still exists. The pump after
        // the reset clears the rest before the next row builds its window.
        Pump();
        main->DestroyWindow();
        main.reset();
        Pump();
    }
}

TEST_F(MainWindowTest, LiveLessonAgainstTheStandin) {
    StartOnServerRoad();
    NativeLogin({LessonText("L-live"), kUser});
    CWhiteBoardDlg* classroom = main->GetClassroom();
    ASSERT_NE(classroom, nullptr);
    EXPECT_TRUE(classroom->IsWindowVisible());
    auto inRoom = [&](const std::string& room) {
        // The named copy keeps the JSON alive while the loops refer into it; iterating over a
        // member of the temporary would leave them with a dangling reference.
        const Json::Value all = SocketClients();
        for (const Json::Value& client : all["clients"])
            for (const Json::Value& r : client["rooms"])
                if (r.asString() == "lesson:" + room) return true;
        return false;
    };
    ASSERT_TRUE(PumpUntil([&] { return inRoom("L-live"); })) << SocketClients().toStyledString();
    // The data was set twice; one connect, besides those the classroom started
    // for losses reported meanwhile (none on a quiet machine).
    auto connectsOf = [&](const std::string& uid) {
        int n = 0;
        // Counts the server requests that carry this lesson's uid. Each connect asks for a server
        // first, so the number stands for connects started.
        for (const Json::Value& r : standin.requests("/api/load-balancing/fetch-server"))
            n += r["json"]["lessonUID"].asString() == uid;
        return n;
    };
    auto expectOneConnect = [&](const std::string& uid, int reconnectsBefore) {
        // Reconnects since the given count widen the upper limit. With none the count must be
        // exactly 1; with two it may be anything from 1 to 3. The earlier count is passed in
        // because the classroom keeps counting across lessons.
        const int connects = connectsOf(uid);
        EXPECT_GE(connects, 1);
        EXPECT_LE(connects, 1 + classroom->ReconnectCount() - reconnectsBefore);
    };
    expectOneConnect("L-live", 0);

    // A second entry while the lesson is shown changes nothing.
    NativeLogin({LessonText("L-other"), kUser});
    // Both the classroom and the connect manager must keep the first lesson. If just one of them
    // switched, the window and the channel would belong to different lessons.
    EXPECT_STREQ(classroom->m_lesson.uid.toString(), "L-live");
    EXPECT_STREQ(main->GetConnectManager()->getCurrentLesson().uid.toString(), "L-live");
    EXPECT_EQ(classroom->InitLessonCount(), 1);
    EXPECT_EQ(connectsOf("L-other"), 0);

    // A loss reported by the socket client (listener slot 1) makes the
    // classroom connect afresh.
    const std::string sid = SocketClients()["clients"][0]["sid"].asString();
    ASSERT_FALSE(standin.control("POST", "socket/close", "{\"sid\":\"" + sid + "\"}").empty());
    // (Loss reports repeat while the socket is down, so more than one connect may start.)
    ASSERT_TRUE(PumpUntil([&] { return standin.requests("/api/load-balancing/fetch-server").size() >= 2; }));
    ASSERT_TRUE(PumpUntil([&] { return inRoom("L-live") && main->GetConnectManager()->isConnected(); }));

    // The classroom's close: the channel goes, the main window comes back and
    // the page leaves the room.
    main->ShowWindow(SW_HIDE);
    engine->ClearCalls();
    // The classroom asks first (its notice's page 3); the answer is yes.
    int asked = 0;
    // Registered before the click, because the click opens the modal notice and something has to
    // answer it from within.
    driver->WhenModal([&](SOUI::SHostDialog& dlg) {
        auto& notice = static_cast<COverLessonDlg&>(dlg);
        ++asked;
        EXPECT_EQ(notice.m_type, 3);
        // The panel index differs from the type: the notice of type 3 has its button in panel 4.
        SOUI::SWindow* page = notice.m_pPanels[4];
        SOUI::SWindow* sure = page ? page->FindChildByName(u"btnSure") : nullptr;
        ASSERT_NE(sure, nullptr);
        driver->ClickAt(notice.m_hWnd, sure->GetWindowRect().CenterPoint());
    });
    ASSERT_TRUE(driver->Click(classroom->m_hWnd, u"btn_close"));
    Pump();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(classroom->IsWindowVisible());
    EXPECT_TRUE(main->IsWindowVisible());
    // Compares the whole list, so a second leave script or another script since ClearCalls would
    // fail here too.
    EXPECT_EQ(Scripts(), std::vector<std::string>{"window.LM.Lesson.Room.CplusLeaveRoom()"});
    // The channel is given up (the server notices the closed socket in its own time).
    EXPECT_FALSE(main->GetConnectManager()->isConnected());

    // The same classroom takes the next lesson, with one connect.
    const int reconnectsBefore = classroom->ReconnectCount();
    NativeLogin({LessonText("L-next"), kUser});
    EXPECT_EQ(main->GetClassroom(), classroom);
    ASSERT_TRUE(PumpUntil([&] { return inRoom("L-next"); })) << SocketClients().toStyledString();
    expectOneConnect("L-next", reconnectsBefore);

    // 1150 with 1 reloads the page.
    engine->ClearCalls();
    main->SendMessage(1150, 1, 0);
    EXPECT_EQ(Calls("reload").size(), 1u);
    EXPECT_TRUE(Scripts().empty());
}

// Checks two ways to the same state, message 1155 and the box itself, and then the caption buttons
// in an order where each needs the window state left by the one before.
TEST_F(MainWindowTest, StickAndCaptionCommands) {
    StartOnServerRoad();
    SWindow* stick = main->FindChildByName(u"btn_stick");
    ASSERT_NE(stick, nullptr);
    // The values run against intuition: 0 ticks the box and puts the window on top, 1 takes both
    // back.
    EXPECT_EQ(main->SendMessage(1155, 0, 0), 1);
    EXPECT_TRUE(stick->IsChecked());
    EXPECT_TRUE(main->IsTopmost());
    // Another value is still answered with 1 but leaves the state as it was.
    EXPECT_EQ(main->SendMessage(1155, 7, 0), 1);
    EXPECT_TRUE(main->IsTopmost());
    EXPECT_EQ(main->SendMessage(1155, 1, 0), 1);
    EXPECT_FALSE(stick->IsChecked());
    EXPECT_FALSE(main->IsTopmost());

    // The box itself (shown for the click) ticks and unticks.
    stick->SetVisible(true);
    Pump();
    ASSERT_TRUE(driver->Click(main->m_hWnd, u"btn_stick"));
    EXPECT_TRUE(main->IsTopmost());
    ASSERT_TRUE(driver->Click(main->m_hWnd, u"btn_stick"));
    EXPECT_FALSE(main->IsTopmost());

    engine->ClearCalls();
    ASSERT_TRUE(driver->Click(main->m_hWnd, u"btnRefresh"));
    EXPECT_EQ(Calls("reload").size(), 1u);
    ASSERT_TRUE(driver->Click(main->m_hWnd, u"btn_max"));
    EXPECT_TRUE(main->IsZoomed());
    // The restore button takes the place of the maximise button, so the size change is handled
    // before it is clicked.
    Pump();
    ASSERT_TRUE(driver->Click(main->m_hWnd, u"btn_restore"));
    EXPECT_FALSE(main->IsZoomed());
    Pump();
    ASSERT_TRUE(driver->Click(main->m_hWnd, u"btn_min"));
    EXPECT_TRUE(main->IsIconic());
    // The window is brought back from its minimised state before the close button is clicked.
    main->SendMessage(WM_SYSCOMMAND, SC_RESTORE);
    Pump();
    ASSERT_TRUE(driver->Click(main->m_hWnd, u"btn_close"));
    Pump();
    // The window is gone but the main object remains. TearDown asks IsWindow first and so does not
    // destroy it a second time.
    EXPECT_FALSE(main->IsWindow());
}

// Sends events with codes inside and outside the two routed ranges, at three stages: before a
// classroom exists, with one, and after the main window has gone. Raise is expected to return true
// even for dropped events, so the routing shows in the count and the bar.
TEST_F(MainWindowTest, RtcEventsReachTheirWindowOrAreFreed) {
    StartOnServerRoad();
    // No classroom yet: dropped.
    ASSERT_TRUE(orvexfake::Raise(2031, 5));
    Pump();

    NativeLogin({LessonText("L-rtc"), kUser});
    CWhiteBoardDlg* classroom = main->GetClassroom();
    ASSERT_NE(classroom, nullptr);
    // 2025 and 2323 are the two ends of the classroom's range; 2024 and 2324, raised further down,
    // lie just outside it.
    for (int code : {2025, 2031, 2034, 2040, 2323}) ASSERT_TRUE(orvexfake::Raise(code, 1));
    // Exactly 5 also shows that the 2031 raised before the classroom existed was not kept for it.
    ASSERT_TRUE(PumpUntil([&] { return classroom->RtcEventCount() == 5; }));

    // The volume goes to the device dialog, which shows and frees it.
    ASSERT_TRUE(orvexfake::Raise(2325, 42));
    // The device dialog has been neither shown nor filled here, yet its bar takes the level,
    // because the dialog is prepared with the main window.
    auto* bar = main->GetDeviceDlg()->FindChildByName2<SProgress>(u"progress");
    ASSERT_TRUE(PumpUntil([&] { return bar->GetValue() == 42; }));
    // The upper end of the device dialog's range, which starts at 2325; 2424 is already outside.
    ASSERT_TRUE(orvexfake::Raise(2423, 1));
    // Outside both ranges: dropped and freed.
    for (int code : {2324, 2024, 2424, 9}) ASSERT_TRUE(orvexfake::Raise(code, 1));
    Pump();
    // Still 5: neither the dialog's codes nor the dropped ones were routed to the classroom.
    EXPECT_EQ(classroom->RtcEventCount(), 5);

    // After the main window has gone, everything is dropped and freed.
    main->DestroyWindow();
    // The wrapper's fake outlives the window, so the events raised next must not reach the
    // destroyed object.
    main.reset();
    ASSERT_TRUE(orvexfake::Raise(2031, 1));
    ASSERT_TRUE(orvexfake::Raise(2325, 1));
}

TEST_F(MainWindowTest, LessonListMessages) {
    StartOnServerRoad();
    // Sets the sign-in directly, with no page message, before the list is requested.
    main->GetConnectManager()->setLoadInfo("13800000001", "teacher-psw");
    EXPECT_EQ(main->SendMessage(1125, 0, 0), 1);
    ASSERT_TRUE(PumpUntil([&] { return standin.requests().size() > 0 && !standin.requests("/api/lesson/list").empty(); }))
        << standin.requests().toStyledString();
    // Unlike 1125, this message returns 0.
    EXPECT_EQ(main->SendMessage(1126, 0, 0), 0);
}

}  // namespace
}  // namespace mainwnd
