// The classroom: the one window of a live or recorded lesson. It is created
// once by the main window, shown for each lesson and only hidden when the
// lesson closes. It listens to the lesson's signalling channel (its slots run
// on the service threads and reach the window only through posted or sent
// messages), receives the RTC wrapper's events, and hosts the whiteboard, the
// chat, the video panels and the tool palette.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connect_manager.h"
#include "tandema.h"
#include "soui/soui.h"
#include "on_help.h"
#include "upload_status_msg.h"
#include "window_mailbox.h"

class CLMDrawPanel;
class CTipsDlg;
class CLmButton;
class CPowerPointMgr;
class CPowerPoint;
class CNetMsgSend;
class WhiteBoardDataManager;
class CLessonNameTips;
class CProgressBarDlg;
class CCommonDlg;
class CVideo;
struct ChatLineRecord;

namespace SOUI {

class SCefWebView;
class SLmTableCtrl;
class CLMCaption;
class CAudioDlg;

// Messages between the classroom and the main window.
constexpr UINT kMsgShowMainWnd = 1134;    // classroom -> main: show yourself again
constexpr UINT kMsgLessonClosed = 1150;   // classroom -> main: 1 reload the page, 0 leave the room
constexpr UINT kMsgLogout = 1151;         // main -> classroom: the user logged out
constexpr UINT kRtcClassroomFirst = 2025;  // RTC event codes the classroom takes
constexpr UINT kRtcClassroomLast = 2323;

// The classroom's own messages (wParam / lParam as each handler documents).
constexpr UINT kMsgChatLine = 1127;          // heap ChatLineRecord*, freed by the classroom
constexpr UINT kMsgSendChat = 1128;          // Enter in "re-input"
constexpr UINT kMsgAvatar = 1129;            // heap std::string* path or null; lParam tag 1 or 2
constexpr UINT kMsgSlideCommand = 1131;      // sent: std::shared_ptr<CWhiteBoardPicCommand>*
constexpr UINT kMsgSlideCatchUp = 1135;      // sent: std::shared_ptr<CWhiteBoardSlideCmd>*
constexpr UINT kMsgUploadKind = 1136;        // upload kind 1 to 4
constexpr UINT kMsgConnected = 1142;         // the channel opened
constexpr UINT kMsgJumpPage = 1143;          // Enter in "switchEidit"
constexpr UINT kMsgLessonStarted = 1144;     // elapsed milliseconds (low 32 bits) or 0
constexpr UINT kMsgHelpAnswer = 1145;        // wParam 0 and heap std::string* in lParam
constexpr UINT kMsgAudioControl = 1149;      // operation, argument
constexpr UINT kMsgToolSelect = 1152;        // tool code 1 to 10
constexpr UINT kMsgUserKicked = 1153;        // posted; the login waits in KickedLogins()
constexpr UINT kMsgRepaintVideo = 1154;
constexpr UINT kMsgStayOnTop = 1155;         // 0 on top, 1 off
constexpr UINT kMsgPeerModuleReady = 1156;
constexpr UINT kMsgLeavePeer = 1157;         // close the peers, leave, stop the channel
constexpr UINT kMsgCloseDocument = 1158;     // the name tip's close button
constexpr UINT kMsgPaletteSkin = 1159;       // setting 1 to 4; heap char16_t[] skin name
constexpr UINT kMsgRemoteVideo = 1160;       // 1 show / 0 hide; heap record
constexpr UINT kMsgLessonInfo = 1161;
constexpr UINT kMsgCloseLessonAnswer = 1162; // posted; the answer waits in CloseAnswers()
constexpr UINT kMsgVideoControl = 1164;      // operation, argument
constexpr UINT kMsgUploadButton = 1166;      // 1 disable, 2 enable "BtnUploadClass"
constexpr UINT kMsgStartFailed = 1167;       // -1 or 0

// The hover event of the tool buttons.
constexpr int kEvtToolHover = 9000;
// The lesson clock's timer.
constexpr UINT_PTR kLessonClockTimer = 1;

// One of the three peer slots of the own audio/video path.
struct WebRtcPeerSlot {
    int _psid = 0;
    char sessionId[32] = {};   // the WebRTC session id used with this peer
    char clientId[64] = {};    // the remote client's signalling socket id
    bool used = false;
    bool createsOffer = false;  // this side sends the offer to that peer
};

// A STUN or TURN server the channel gave.
struct IceServerEntry {
    int kind = 0;  // 1 STUN, 2 TURN
    std::string user, credential, address;
};

// Video windows of the RTC wrapper's path, keyed 1 (small) and 2 (big).
struct SdkVideoWnd {
    unsigned int uid = 0;
    HWND hwnd = nullptr;
    bool used = false;
};

// Video windows of the own peer-connection path.
struct PeerVideoWnd {
    int peerId = 0;
    HWND hwnd = nullptr;
    char clientId[64] = {};
    bool used = false;
};

class CWhiteBoardDlg : public SHostWnd, public WebSocketConnect::WebSockectListener, public IMessageFilter {
public:
    CWhiteBoardDlg();
    ~CWhiteBoardDlg() override;

    // ---- Set by the main window ----
    ConnectManager* m_pConnectManager = nullptr;  // borrowed
    HWND m_hMainWnd = nullptr;
    SCefWebView* m_pMainWebView = nullptr;
    LessonListNode::Lesson m_lesson;
    RecordLessonListNode::RecordLesson m_recordLesson;
    bool m_bRecordMode = false;   // the lesson is a recorded interview lesson
    bool m_bReloadMainPage = false;

    // Lesson entry from the main window.
    void InitLesson();
    void InitRecordLesson();
    void PreviewRecord();
    void ReRecord(int again);

    // ---- Lesson data ----
    std::shared_ptr<WhiteBoardDataManager> m_ptrDataManager;  // from the first 1142 on
    std::shared_ptr<CNetMsgSend> m_ptrNetMsgSend;
    std::shared_ptr<CPowerPointMgr> m_ptrPowerPointMgr;
    std::string m_strMobile;     // the signed-in user's
    std::string m_strLessonUid;
    std::string m_strRole;
    std::string m_strSubject;
    // 0 teacher, 1 student, 2 seller, 3 recorded interview lesson; also read by
    // the channel's "connected" slot on its own thread.
    std::atomic<int> m_LoadType{1};
    int m_nLessonKind = 1;       // 1 formal, 2 debug, 3 test
    std::atomic<int> m_nStudentOnline{0};
    std::atomic<bool> m_bLeaveRoom{false};
    bool m_bDebugHandOver = false;
    std::string m_strDebugLessonUid;

    // ---- Audio/video state ----
    std::atomic<int> m_nAVChannelType{-1};  // -1: no path yet
    WebRtcPeerSlot m_wertcpeer[3];
    std::mutex m_peerLock;
    std::vector<std::unique_ptr<IceServerEntry>> m_stunServers;
    std::vector<std::unique_ptr<IceServerEntry>> m_turnServers;
    std::atomic<bool> m_bIceServersGiven{false};
    int m_nIceFilterMode = 1;
    std::atomic<bool> m_bPeerJoined{false};
    std::atomic<bool> m_bAllPeersLeft{false};
    std::atomic<bool> m_bPeerPathChosen{false};
    std::atomic<bool> m_bRecordCheck{false};
    std::map<int, SdkVideoWnd> m_sdkVideoWnds;
    std::map<int, PeerVideoWnd> m_peerVideoWnds;
    // mobile -> socket id; written by the presence slots on the message thread
    // and by "connected" and the kicked check on the UI thread.
    std::map<std::string, std::string> m_userTable;
    std::mutex m_userTableMutex;
    bool m_bKicked = false;

    // ---- Controls (borrowed, found in InitControls) ----
    SWindow* m_pLearnText = nullptr;
    SWindow* m_pTeachMode = nullptr;
    SWindow* m_pTeachTime = nullptr;
    SWindow* m_pWarning = nullptr;
    SWindow* m_pStaticAlarm = nullptr;
    SWindow* m_pPersonName = nullptr;
    SWindow* m_pPanelText = nullptr;
    SWindow* m_pTotalNums = nullptr;
    SWindow* m_pToolWindow = nullptr;
    SWindow* m_pTableWindow = nullptr;
    SWindow* m_pAddLesson = nullptr;
    SWindow* m_pLoadWindow = nullptr;
    SWindow* m_pLessonStudent = nullptr;
    SWindow* m_pWaitRecord = nullptr;
    SWindow* m_pUserInfoWindow = nullptr;
    SWindow* m_pWhiteBoardWindow = nullptr;
    SWindow* m_pTeacherPpt = nullptr;
    SWindow* m_pStudentPpt = nullptr;
    SWindow* m_pPreTeacherPpt = nullptr;
    SWindow* m_pSwitchEdit = nullptr;
    SWindow* m_pChatInput = nullptr;
    SLmTableCtrl* m_pTabMain = nullptr;
    CLMCaption* m_pCaption = nullptr;
    CLMDrawPanel* m_pDrawPanel = nullptr;
    SWindow* m_pBtnStartLesson = nullptr;
    SWindow* m_pBtnOverLearn = nullptr;
    SWindow* m_pBtnLessonIntroduce = nullptr;
    SWindow* m_pBtnPreviewRecord = nullptr;
    SWindow* m_pBtnReRecord = nullptr;
    SWindow* m_pBtnUploadClass = nullptr;
    SCheckBox* m_pBtnStick = nullptr;
    SCheckBox* m_pBtnVideo = nullptr;
    SCheckBox* m_pBtnAudio = nullptr;
    CLmButton* m_pToolButtons[10] = {};
    SWindow* m_pBtnPen = nullptr;
    SWindow* m_pBtnLeftSwitch = nullptr;
    SWindow* m_pBtnRightSwitch = nullptr;
    SWindow* m_pBtnLeft = nullptr;
    SWindow* m_pBtnRight = nullptr;
    SWindow* m_pBtnClosePPT = nullptr;
    SRealWnd* m_bigVedioPanle = nullptr;
    SRealWnd* m_smallVedioPanle = nullptr;
    SCefWebView* m_pChatView = nullptr;
    SCefWebView* m_pPreviewView = nullptr;

    // ---- Owned dialogs, kept for the process ----
    std::unique_ptr<CTipsDlg> m_pTipsDlg;
    std::unique_ptr<CLessonNameTips> m_pLessonNameTips;
    std::unique_ptr<CProgressBarDlg> m_pProgressDlg;
    std::unique_ptr<CCommonDlg> m_pCommonDlg;
    std::unique_ptr<CAudioDlg> m_pAudioDlg;
    std::unique_ptr<CVideo> m_pVideoDlg;

    // ---- Callbacks handed to the service client ----
    ConnectManager::UploadCallback m_fnUploadStatus;
    std::function<void(int, const char*)> m_fnOnlineHelp;
    std::function<void(const char*)> m_fnDebugLesson;
    std::function<void(int)> m_fnActionLog;
    std::function<void(int)> m_fnStartLesson;
    std::function<void(const CloseLessonInfo&)> m_fnCloseLesson;
    std::function<void(int)> m_fnLessonInfo;

    // ---- Misc ----
    std::u16string m_strClock = u"00:00:00";
    int m_nClockState = 0;
    bool m_bClockOvertime = false;
    // The overtime alarm's frames turn while it shows.
    static constexpr UINT_PTR kAlarmTimer = 4;
    static constexpr UINT kAlarmFrameMs = 250;
    static constexpr int kAlarmFrames = 4;
    int m_nAlarmFrame = 0;
    void ShowAlarmFrame(int frame);
    bool m_bClockAlert = false;
    int m_nLessonInfoRetries = 0;
    bool m_bLessonInfoLogged = false;
    int m_nChatIndex = -1;
    // UI thread: the chat messages shown in this lesson by sender's mobile and
    // text, with their counts; what of them a catch-up list has not matched yet.
    std::map<std::string, int> m_chatShown;
    std::map<std::string, int> m_chatUnmatched;
    // UI thread: a script run before the chat page has loaded would run in
    // the blank document before it and its line be lost; such scripts wait
    // here, in order, for the page's load end.
    bool m_chatPageReady = false;
    std::vector<std::string> m_chatPending;
    std::u16string m_strOwnAvatar;
    std::u16string m_strPeerAvatar;
    std::u16string m_strDefaultAvatar;  // "file:///..." address of html/default.jpg
    std::string m_strActionLogPath;
    std::string m_strRecordFileName;
    void* m_hSonrex = nullptr;  // voice recorder module
    void* m_hVidrex = nullptr;  // media recorder module
    int m_nVideoWidth = 1280;
    int m_nVideoHeight = 720;
    bool m_bMaxAllowed = true;
    int m_nHoverTab = -1;
    bool m_bInitialised = false;

    // ---- Operations other parts call (UI thread) ----
    void ShowTipBox(const std::u16string& text);
    // clearReceived false keeps the whiteboard's receive state (already
    // cleared for a new connection).
    void ResetDocumentTabs(bool clearReceived = true);
    void SetClockNormal();
    void SetClockOvertime();
    void ResetToolSkins();
    void AppendLessonEvent(const std::string& line);
    void UploadLessonEvents();
    void OnClose();
    // A function of a recorder module by name; null when the module or the
    // function is missing.
    void* RecorderFunction(void* module, const char* name) const;

    BOOL PreTranslateMessage(MSG* msg) override;

    // The one classroom of the process (set by OnInitDialog), for the
    // peer-connection library's callback.
    static CWhiteBoardDlg* Instance();

    // What the main window's tests read.
    int InitLessonCount() const { return initLessons_; }
    int InitRecordLessonCount() const { return initRecordLessons_; }
    int PreviewRecordCount() const { return previews_; }
    int LastReRecord() const { return reRecord_; }
    bool IsLoggedOut() const { return loggedOut_; }
    int RtcEventCount() const { return rtcEvents_.load(); }
    int ReconnectCount() const { return reconnects_.load(); }
    int InitDialogCount() const { return initDialogs_; }

    // ---- signalling listener and chat: defined in white_board_listener.cpp ----
    void onConnected() override;                                            // 0
    void onDisconnected(int how) override;                                  // 1
    void onChatMessage(const MessageNode& message) override;                // 2
    void onChatMessageList(const ChatMsgList& list) override;               // 3
    void onWhiteBoardData(const WhiteBoardDataAction& action) override;     // 8
    void onWhiteBoardCatchUpData(std::vector<WhiteBoardDataAction>& actions) override;  // 9
    void onWhiteBoardCatchUpBegin() override;                               // 10
    void onImageReceiver(const ImageReceiverNode& node) override;           // 16
    void onUpdateDevice(const UpdateDeviceNode& node) override;             // 17
    void onGoDebugLesson(const char* lessonUid) override;                   // 25
    void onUserKicked(const RemoteLogin& login) override;                   // 28
    void SendDevices();
    LRESULT OnChatLine(UINT, WPARAM, LPARAM);       // 1127
    LRESULT OnSendChat(UINT, WPARAM, LPARAM);       // 1128
    LRESULT OnConnectedMsg(UINT, WPARAM, LPARAM);   // 1142
    LRESULT OnUserKickedMsg(UINT, WPARAM, LPARAM);  // 1153
    LRESULT OnLeavePeer(UINT, WPARAM, LPARAM);      // 1157
    LRESULT OnUploadButton(UINT, WPARAM, LPARAM);   // 1166
    void AppendLeftLine(const std::string& name, const std::string& text);
    void AppendRightLine(const std::string& text);
    void AppendSystemLine(const std::string& first, const std::string& second);
    // Slot 25 hands a student's debug lesson to the UI thread: the main page
    // and the hand-over state live there.
    static constexpr UINT kMsgDebugHandOver = 1168;
    LRESULT OnDebugHandOver(UINT, WPARAM, LPARAM);
    // A chat line record posted with 1127; freed here when the post fails.
    void PostChatLine(const MessageNode& message, bool catchUp, bool catchUpFirst);
    // The member when InitControls found it, else the layout's control by name.
    SWindow* Control(SWindow* found, const char16_t* name) const;
    void RunChatScript(const std::string& script);
    void OnChatPageLoaded(const std::string& url);
    std::mutex debugUidMutex_;
    std::string pendingDebugUid_;
    // The data manager, made by whichever comes first: the first 1142 or the
    // first whiteboard event (which would otherwise be lost). Any thread.
    std::shared_ptr<WhiteBoardDataManager> EnsureDataManager();
    std::mutex dataManagerMutex_;
    // ---- end of listener block ----

    // ---- audio/video path: defined in white_board_av.cpp ----
    void onAudioChannel(const AudioChannelNode& node) override;             // 18
    void onWebRTCMessage(const WebRTCMessageNode& node) override;           // 19
    void onWebRTCJoin(const WebRTCJoin& join) override;                     // 20
    void onWebRTCUserJoinRoom(const WebRTCUserJoinRoom& user) override;     // 21
    void onTurnServers(const TurnServers& servers) override;                // 23
    void onStunServers(const STurnServers& servers) override;               // 24
    void onConnectType(const char* type) override;                          // 29
    // The peer-connection library's callback, on its threads.
    void OnPeerLibraryEvent(int event, void* record);
    // Own camera / microphone off (true) or on (UI thread).
    void SwitchOwnCamera(bool off);
    void SwitchOwnMicrophone(bool off);
    void TellPeersMuted(bool off, const char* track);
    void ClosePeerConnections();
    void TearDownAV();
    // The array handed to InitTurnSerUrl: the STUN servers, then the TURN ones.
    std::vector<TandemaIceServer> IceServerArray() const;
    // The SDK room's uids of a student (from the mobile number) and of a seller
    // outside debug lessons (from the local time).
    static unsigned int StudentUid(const char* mobile);
    static unsigned int TimeUid(int minute, int second, int millisecond);
    // 1154 with wParam 1 first makes both video panels visible: the message
    // thread asks for it and only the UI thread touches the panels.
    static constexpr WPARAM kShowVideoPanels = 1;
    std::atomic<bool> m_bWebrtcModuleReady{false};
    std::string m_strWebrtcSid;  // under m_peerLock
    std::atomic<int> m_nPeerEvent19{0};
    std::atomic<int> m_nRepaints{0};

private:
    // The slot (under m_peerLock) by peer id or by remote client id; null for none.
    WebRtcPeerSlot* PeerSlotById(int peerId);
    WebRtcPeerSlot* PeerSlotByClient(const char* clientId);
    // The first slot not in use, in peer id order (under m_peerLock); null when all are taken.
    WebRtcPeerSlot* FreePeerSlot();
    void GiveIceServersLocked(const char* logPrefix);
    void SendPeerMessage(WebRTCMessageNode& node);
    void SetPanelVisible(SRealWnd* panel, bool visible);
    void ApplyPeerMuteRule(const char* clientId, bool visible);
    bool PanelRuleHolds(unsigned int uid, bool big) const;
    TandemaWindow PanelWindow(SRealWnd* panel) const;

public:
    // ---- end of audio/video block ----

    // ---- users, lesson modes and clock: defined in white_board_lesson.cpp ----
    // "Now" of the classroom, seconds since the epoch; tests replace the clock
    // (white_board_dlg_testing.h).
    using ClockFn = int64_t (*)();
    static int64_t Now();
    friend struct WhiteBoardDlgTesting;
    void onUserDisconnect(const ConnectOfUserInfoNode& node) override;  // 4
    void onUserConnect(const ConnectOfUserInfoNode& node) override;     // 5
    void onUserLeaveRoom(const RoomOfUserInfoNode& node) override;      // 6
    void onLessonStart(int64_t elapsedMs) override;                     // 13
    void onLessonStartTimeout(int) override;                            // 14
    void onLessonEnd() override;                                        // 15
    // The start, lesson-info, close-lesson, debug-lesson and user-action callbacks.
    void BindLessonCallbacks();
    // Timers 1 and 3; false for any other id.
    bool OnLessonTimer(UINT_PTR id);
    void LessonClockTick();
    // The end and leave buttons; false for any other name.
    bool OnLessonCommand(const SStringW& name);
    // Engine events 2031, 2035 and 2036 (record freed); false for other codes.
    bool OnLessonRtcEvent(UINT code, void* record);
    // Releases the peer records and peer panels of a client (null: every client).
    void ReleasePeersOfClient(const char* clientId);
    // The lesson log's text (1161).
    std::string LessonLogText() const;
    void ShowPersonPicture(const std::u16string& path);
    static constexpr UINT_PTR kCloseLessonPollTimer = 3;
    // The platform refused to start the lesson: the box is shown on the UI
    // thread (the result arrives on a worker).
    static constexpr UINT kMsgStartRefused = 1169;
    LRESULT OnStartRefused(UINT, WPARAM, LPARAM);
    std::atomic<int> m_nLessonRunning{0};
    std::atomic<bool> m_bAutoEndSent{false};
    std::atomic<int64_t> m_nLocalStart{0};
    int64_t m_nServerElapsed = 0;
    int64_t m_nClockValue = 0;
    int64_t m_nLessonStartMs = 0;
    std::u16string m_strLessonTitle, m_strOtherName, m_strSellerName, m_strSellerMobile;
    std::u16string m_strPersonPicture;  // the file "person" shows
    std::atomic<int> m_nLessonInfoTries{0};
    // ---- end of lesson block ----

    // ---- recording control: defined in white_board_record.cpp ----
    // The record clock's timer, and when it stops the recording.
    static constexpr UINT_PTR kRecordClockTimer = 2;
    static constexpr int64_t kRecordLimitSeconds = 900;
    int StartVoiceRecord(const char* fileName);
    void StartScreenRecord(const char* audioDevice);
    void StartRecordButton();
    void PreviewButton();
    void onCheckRecord() override;                 // 26
    void onStartRecord(int64_t time) override;     // 27
    void OnRecordClock();
    // Seconds since the epoch; tests put their own clock here.
    std::function<int64_t()> m_fnRecordNow;
    int64_t RecordNow() const;
    std::string m_strRecordFile;       // <user data folder><lesson uid>.mp4
    bool m_bCameraPreview = false;
    bool m_bPreviewState = true;       // true: "skin_preview_png", false: a video to send
    bool m_bRecordUploadDone = false;
    int64_t m_recordStart = 0;         // when the recording started (seconds)
    // The record file path; empty when the lesson uid is not one file name.
    std::string RecordFilePath() const;
    // The live lesson's voice file: <user data folder><lesson uid> when that
    // is one regular file; empty otherwise.
    std::string VoiceFilePath() const;
    bool ShowRecordPreview();
    void SetPreviewSource(const std::string& path);
    void RunMainPage(const std::string& script);
    void TellPageRecorded();
    void LeaveCallAfterUpload();
    // ---- end of recording block ----

    // ---- courseware, images and media: defined in white_board_courseware.cpp ----
    // Tabs by document name: "draftboard", "none" or a document id in decimal.
    void SelectDocumentTab(std::string& name);
    void RemoveDocumentTab(std::string name);
    bool HasDocumentTab(std::string name);
    void AddDocumentTab(std::string name);
    // The selected tab (true) or the one the name tip last showed.
    void CloseDocumentTab(bool current);
    // Tells the other side which page of doc shows.
    void SendPageSwitch(int page, bool added, const std::shared_ptr<CPowerPoint>& doc);
    void onVoiceFile(const char* fileName, int operation, double position) override;  // 11
    void onVideoFile(const char* fileName, int operation, double position, const int& width,
                     const int& height) override;  // 12
    // The video's frame size; false when the file has no readable video stream.
    static bool ProbeVideoSize(const std::string& path, int* width, int* height);
    // The help desk's answer callback for the window self (any thread).
    static std::function<void(int, const char*)> OnlineHelpCallback(HWND self);
    bool IsLessonHost() const;
    bool IsRecorder() const;
    // A page image arrived: heap SlideLoaded in wParam, freed here.
    static constexpr UINT kMsgSlideLoaded = 1180;
    LRESULT OnSlideLoaded(UINT, WPARAM, LPARAM);
    // The person picture decoded: heap PersonPicture in wParam, freed here.
    static constexpr UINT kMsgPersonPicture = 1181;
    LRESULT OnPersonPicture(UINT, WPARAM, LPARAM);
    bool OnCoursewareCommand(const SStringW& name);
    void SetPageButtons(bool blankBoard);
    void SetPageLabels(const std::shared_ptr<CPowerPoint>& doc);
    void ShowDrawingArea(bool always);
    void SwitchPanel(const std::shared_ptr<CPowerPoint>& doc, LPARAM lp);
    std::shared_ptr<CPowerPoint> CurrentDocument() const;
    void MakeCoursewareTab(const std::shared_ptr<CPowerPoint>& doc);
    void LoadSlideImage(const std::string& name, int page);
    void OnPageButton(bool next, bool switchButton);
    void OnTabClick();
    void OpenCoursewareDialog();
    void UploadChosenFile(int kind);
    void ShowUploadPage();
    // Slots 11 and 12 write these on the service thread.
    std::mutex mediaNameMutex_;
    std::string m_strAudioFileName;
    std::string m_strVideoFileName;
    int slideLoads_ = 0;
    int slidesArrived_ = 0;
    int SlideLoadCount() const { return slideLoads_; }
    int SlideArrivalCount() const { return slidesArrived_; }
    // ---- end of courseware block ----

    BEGIN_MSG_MAP_EX(CWhiteBoardDlg)
    MSG_WM_INITDIALOG(OnInitDialog)
    MESSAGE_HANDLER_EX(WM_DESTROY, OnDestroyMsg)
    MSG_WM_SIZE(OnSize)
    MSG_WM_TIMER(OnTimer)
    MESSAGE_HANDLER_EX(WM_MOUSEMOVE, OnMouseMoveMsg)
    MESSAGE_HANDLER_EX(kMsgChatLine, OnChatLine)
    MESSAGE_HANDLER_EX(kMsgSendChat, OnSendChat)
    MESSAGE_HANDLER_EX(kMsgAvatar, OnAvatar)
    MESSAGE_HANDLER_EX(kMsgSlideCommand, OnSlideCommand)
    MESSAGE_HANDLER_EX(kMsgSlideCatchUp, OnSlideCatchUp)
    MESSAGE_HANDLER_EX(kMsgUploadKind, OnUploadKind)
    MESSAGE_HANDLER_EX(kMsgUploadStatus, OnUploadStatus)
    MESSAGE_HANDLER_EX(kMsgConnected, OnConnectedMsg)
    MESSAGE_HANDLER_EX(kMsgJumpPage, OnJumpPage)
    MESSAGE_HANDLER_EX(kMsgLessonStarted, OnLessonStarted)
    MESSAGE_HANDLER_EX(kMsgHelpAnswer, OnHelpAnswer)
    MESSAGE_HANDLER_EX(kMsgAudioControl, OnAudioControl)
    MESSAGE_HANDLER_EX(kMsgLogout, OnLogout)
    MESSAGE_HANDLER_EX(kMsgToolSelect, OnToolSelect)
    MESSAGE_HANDLER_EX(kMsgUserKicked, OnUserKickedMsg)
    MESSAGE_HANDLER_EX(kMsgDebugHandOver, OnDebugHandOver)
    MESSAGE_HANDLER_EX(kMsgRepaintVideo, OnRepaintVideo)
    MESSAGE_HANDLER_EX(kMsgStayOnTop, OnStayOnTop)
    MESSAGE_HANDLER_EX(kMsgPeerModuleReady, OnPeerModuleReady)
    MESSAGE_HANDLER_EX(kMsgLeavePeer, OnLeavePeer)
    MESSAGE_HANDLER_EX(kMsgCloseDocument, OnCloseDocument)
    MESSAGE_HANDLER_EX(kMsgPaletteSkin, OnPaletteSkin)
    MESSAGE_HANDLER_EX(kMsgRemoteVideo, OnRemoteVideo)
    MESSAGE_HANDLER_EX(kMsgLessonInfo, OnLessonInfo)
    MESSAGE_HANDLER_EX(kMsgCloseLessonAnswer, OnCloseLessonAnswer)
    MESSAGE_HANDLER_EX(kMsgHelpRequest, OnHelpRequest)
    MESSAGE_HANDLER_EX(kMsgVideoControl, OnVideoControl)
    MESSAGE_HANDLER_EX(kMsgUploadButton, OnUploadButton)
    MESSAGE_HANDLER_EX(kMsgStartFailed, OnStartFailed)
    MESSAGE_HANDLER_EX(kMsgSlideLoaded, OnSlideLoaded)
    MESSAGE_HANDLER_EX(kMsgPersonPicture, OnPersonPicture)
    MESSAGE_HANDLER_EX(kMsgStartRefused, OnStartRefused)
    MESSAGE_RANGE_HANDLER_EX(kRtcClassroomFirst, kRtcClassroomLast, OnRtcEvent)
    CHAIN_MSG_MAP(SHostWnd)
    END_MSG_MAP()

    bool _HandleEvent(EventArgs* e) override;

private:
    // The clock Now reads; null: the system clock.
    static std::atomic<ClockFn> s_clock;
    BOOL OnInitDialog(HWND, LPARAM);
    LRESULT OnDestroyMsg(UINT, WPARAM, LPARAM);
    // Answers from the service's threads wait here for the UI thread.
    static WindowMailbox<std::shared_ptr<CloseLessonInfo>>& CloseAnswers();
    static WindowMailbox<std::shared_ptr<RemoteLogin>>& KickedLogins();
    void InitControls();
    void OnSize(UINT type, CSize size);
    void OnTimer(UINT_PTR id);
    LRESULT OnMouseMoveMsg(UINT, WPARAM, LPARAM);
    LRESULT OnAvatar(UINT, WPARAM, LPARAM);
    LRESULT OnSlideCommand(UINT, WPARAM, LPARAM);
    LRESULT OnSlideCatchUp(UINT, WPARAM, LPARAM);
    LRESULT OnUploadKind(UINT, WPARAM, LPARAM);
    LRESULT OnUploadStatus(UINT, WPARAM, LPARAM);
    LRESULT OnJumpPage(UINT, WPARAM, LPARAM);
    LRESULT OnLessonStarted(UINT, WPARAM, LPARAM);
    LRESULT OnHelpAnswer(UINT, WPARAM, LPARAM);
    LRESULT OnAudioControl(UINT, WPARAM, LPARAM);
    LRESULT OnLogout(UINT, WPARAM, LPARAM);
    LRESULT OnToolSelect(UINT, WPARAM, LPARAM);
    LRESULT OnRepaintVideo(UINT, WPARAM, LPARAM);
    LRESULT OnStayOnTop(UINT, WPARAM, LPARAM);
    LRESULT OnPeerModuleReady(UINT, WPARAM, LPARAM);
    LRESULT OnCloseDocument(UINT, WPARAM, LPARAM);
    LRESULT OnPaletteSkin(UINT, WPARAM, LPARAM);
    LRESULT OnRemoteVideo(UINT, WPARAM, LPARAM);
    LRESULT OnLessonInfo(UINT, WPARAM, LPARAM);
    LRESULT OnCloseLessonAnswer(UINT, WPARAM, LPARAM);
    LRESULT OnHelpRequest(UINT, WPARAM, LPARAM);
    LRESULT OnVideoControl(UINT, WPARAM, LPARAM);
    LRESULT OnStartFailed(UINT, WPARAM, LPARAM);
    LRESULT OnRtcEvent(UINT code, WPARAM, LPARAM record);

    bool OnCommand(const SStringW& name);
    void RecordModeClose();
    void LoadRecorders();
    bool OnToolHover(EventArgs* e);
    void StartLessonRequest();
    void SysCommand(UINT command);
    void ShowSubject(const char* subject);

    int initLessons_ = 0;
    int initRecordLessons_ = 0;
    int previews_ = 0;
    int reRecord_ = 0;
    int initDialogs_ = 0;
    bool loggedOut_ = false;
    std::atomic<int> rtcEvents_{0};
    std::atomic<int> reconnects_{0};
    // The lesson's link is down: the chat view said so and says when it is back.
    std::atomic<bool> linkDown_{false};
    // Wrapper records of 2040 passed on with 1160 and not yet handled: 1160
    // frees these with the wrapper and anything else as a client id.
    std::set<void*> sdkMuteRecords_;
};

}  // namespace SOUI
