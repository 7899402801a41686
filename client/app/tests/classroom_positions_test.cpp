// The classroom's layout, maximised on the headless 1920 x 1080 screen: every
// control the two-client lesson test clicks or looks at is where that test
// expects it.
#include <gtest/gtest.h>

#include <string>

#include "classroom_positions.h"
#include "soui/headless.h"
#include "soui/soui.h"

namespace {

using namespace SOUI;

// The classroom's own controls stand here as plain windows: only their
// boxes are asked for.
#define PLACEHOLDER(cls, base, name)  \
    class cls : public base {         \
        SOUI_CLASS_NAME(base, name)   \
    };
PLACEHOLDER(WebViewBox, SWindow, u"cef3")
PLACEHOLDER(DrawPanelBox, SWindow, u"drawpanel")
PLACEHOLDER(TabBox, STabCtrl, u"LmTabCtrl")
PLACEHOLDER(CaptionBox, SCaption, u"lmcaption")
PLACEHOLDER(ButtonBox, SButton, u"lmBtn")
#undef PLACEHOLDER

TEST(ClassroomPositions, TheMaximisedLayoutPutsEveryControlWhereTheLessonTestLooks) {
    SApplication app(BackendKind::Headless);
    auto* res = new SResProviderFiles;
    ASSERT_TRUE(res->Init(CLIENT_RES));
    ASSERT_TRUE(app.AddResProvider(res)) << GetLastUiError();
    res->Release();
    app.RegisterWindowClass<WebViewBox>();
    app.RegisterWindowClass<DrawPanelBox>();
    app.RegisterWindowClass<TabBox>();
    app.RegisterWindowClass<CaptionBox>();
    app.RegisterWindowClass<ButtonBox>();

    SHostWnd room(u"LAYOUT:XML_WHITEBOARD");
    ASSERT_NE(room.Create(nullptr), nullptr) << GetLastUiError();
    room.ShowWindow(SW_SHOW);
    room.SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    CRect window;
    room.GetWindowRect(&window);
    EXPECT_EQ(window, CRect(0, 0, classroomat::kScreenWidth, classroomat::kScreenHeight));

    for (const classroomat::NamedBox& expected : classroomat::kControls) {
        SWindow* control = room.FindChildByName(expected.name);
        const std::string name = SStringW(expected.name).ToUtf8();
        ASSERT_NE(control, nullptr) << name;
        const CRect box = control->GetWindowRect();
        EXPECT_EQ(box, CRect(expected.box.left, expected.box.top, expected.box.right, expected.box.bottom)) << name;
    }
    // The slides' tab.
    auto* tabs = room.FindChildByName2<STabCtrl>(u"tab_main");
    ASSERT_NE(tabs, nullptr);
    ASSERT_GE(tabs->GetItemCount(), 2);
    EXPECT_EQ(tabs->GetItem(0)->GetTitle(), u"幻灯片");
    CRect draft;
    ASSERT_TRUE(tabs->GetItemRect(0, draft));
    const auto& d = classroomat::kSlidesTab;
    EXPECT_EQ(draft, CRect(d.left, d.top, d.right, d.bottom));
    EXPECT_EQ(tabs->HitTest(CPoint(d.cx(), d.cy())), 0);

    // The strokes stay on the board, apart from each other.
    for (const auto& s : {classroomat::kTeacherStroke, classroomat::kStudentStroke}) {
        EXPECT_TRUE(classroomat::kDrawPanel.contains(s.x0, s.y0));
        EXPECT_TRUE(classroomat::kDrawPanel.contains(s.x1, s.y1));
    }
    EXPECT_GT(classroomat::kStudentStroke.y0 - classroomat::kTeacherStroke.y0, 100);
    room.DestroyWindow();

    // The upload palette: the teacher's page, its second button.
    SHostWnd tips(u"LAYOUT:XML_LmTips");
    ASSERT_NE(tips.Create(nullptr), nullptr) << GetLastUiError();
    SWindow* page = tips.FindChildByName(u"upload_window");
    ASSERT_NE(page, nullptr);
    SWindow* image = page->FindChildByName(u"BtnUpload2");
    ASSERT_NE(image, nullptr);
    const auto& i = classroomat::kImageUpload;
    EXPECT_EQ(image->GetWindowRect(), CRect(i.left, i.top, i.right, i.bottom));
    tips.DestroyWindow();

    // The questions of leaving a running lesson and of ending a recording.
    SHostWnd notice(u"LAYOUT:OverLessonXml");
    ASSERT_NE(notice.Create(nullptr), nullptr) << GetLastUiError();
    for (const char16_t* page : {u"quiteLessonWinddow", u"overRecordWindow"}) {
        SWindow* panel = notice.FindChildByName(page);
        ASSERT_NE(panel, nullptr);
        SWindow* sure = panel->FindChildByName(u"btnSure");
        ASSERT_NE(sure, nullptr);
        const auto& n = classroomat::kNoticeConfirm;
        EXPECT_EQ(sure->GetWindowRect(), CRect(n.left, n.top, n.right, n.bottom)) << SStringW(page).ToUtf8();
    }
    notice.DestroyWindow();
}

}  // namespace
