// The classroom window as far as the main window uses it: it is created once
// and shown for each lesson, listens to the lesson's channel (answering a
// loss with a fresh connect), frees the RTC events posted to it, and on its
// close gives the channel up and hands control back to the main window.
#pragma once

#include <atomic>

#include "connect_manager.h"
#include "soui/soui.h"

namespace SOUI {

class SCefWebView;

// Messages between the classroom and the main window.
constexpr UINT kMsgShowMainWnd = 1134;    // classroom -> main: show yourself again
constexpr UINT kMsgLessonClosed = 1150;   // classroom -> main: 1 reload the page, 0 leave the room
constexpr UINT kMsgLogout = 1151;         // main -> classroom: the user logged out
constexpr UINT kRtcClassroomFirst = 2025;  // RTC event codes the classroom takes
constexpr UINT kRtcClassroomLast = 2323;

class CWhiteBoardDlg : public SHostWnd, public WebSocketConnect::WebSockectListener {
public:
    CWhiteBoardDlg();

    // Set by the main window right after creating the window.
    ConnectManager* m_pConnectManager = nullptr;
    HWND m_hMainWnd = nullptr;
    SCefWebView* m_pMainWebView = nullptr;
    LessonListNode::Lesson m_lesson;
    RecordLessonListNode::RecordLesson m_recordLesson;
    bool m_bRecordMode = false;

    void InitLesson();
    void InitRecordLesson();
    void PreviewRecord();
    void ReRecord(int again);

    // What the lesson calls were given, for the window's later parts.
    int InitLessonCount() const { return initLessons_; }
    int InitRecordLessonCount() const { return initRecordLessons_; }
    int PreviewRecordCount() const { return previews_; }
    int LastReRecord() const { return reRecord_; }
    bool IsLoggedOut() const { return loggedOut_; }
    int RtcEventCount() const { return rtcEvents_.load(); }
    // Fresh connects started for reported losses.
    int ReconnectCount() const { return reconnects_.load(); }

    // Listener slot 1, on the socket client's threads: -1 reports a loss.
    void onDisconnected(int how) override;

    BEGIN_MSG_MAP_EX(CWhiteBoardDlg)
    MSG_WM_INITDIALOG(OnInitDialog)
    MSG_WM_CLOSE(CloseLesson)
    MESSAGE_HANDLER_EX(kMsgLogout, OnLogout)
    MESSAGE_RANGE_HANDLER_EX(kRtcClassroomFirst, kRtcClassroomLast, OnRtcEvent)
    CHAIN_MSG_MAP(SHostWnd)
    END_MSG_MAP()

    EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btn_close", CloseLesson)
    EVENT_MAP_END()

private:
    BOOL OnInitDialog(HWND, LPARAM);
    LRESULT OnLogout(UINT, WPARAM, LPARAM);
    LRESULT OnRtcEvent(UINT code, WPARAM, LPARAM record);
    void CloseLesson();
    void ShowSubject(const char* subject);

    int initLessons_ = 0;
    int initRecordLessons_ = 0;
    int previews_ = 0;
    int reRecord_ = 0;
    bool loggedOut_ = false;
    std::atomic<int> rtcEvents_{0};
    std::atomic<int> reconnects_{0};
};

}  // namespace SOUI
