// The client's main window: the platform's front-end in a windowed web view
// under a caption bar, and the native side of that front-end (device test,
// full screen, record upload, lesson entry). It owns the process's connection
// manager, runs the update check and routes the RTC wrapper's events.
// Home thread: the UI thread; the static callbacks run on other threads and
// only post messages.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connect_manager.h"
#include "posted_records.h"
#include "soui/soui.h"
#include "upload_status_msg.h"

class CEnumDeviceDlg;
class CProgressBarDlg;

namespace SOUI {

class CWhiteBoardDlg;
class SCefWebView;

constexpr UINT kMsgLoadLessonList = 1125;
constexpr UINT kMsgLessonListReply = 1126;
constexpr UINT kMsgUpdateInfo = 1148;
constexpr UINT kMsgStick = 1155;
// The server the update check's pings chose (a ServerChoice in wParam).
constexpr UINT kMsgServerChosen = 1181;

// The folder of the running program with its trailing separator.
std::u16string GetModuleFolder();
// <0, 0 or >0 as version a is older than, equal to or newer than b: fields
// between dots compare as numbers; a missing or non-numeric field is 0.
int CompareVersions(const std::string& a, const std::string& b);
// Looks a recording's name (one path component) up under "Tavira/" and
// "TaviraData/" of the local, then the roaming, application-data folder; the
// first found goes to fullPath and, with del, is deleted.
bool FindRecordFile(const std::string& name, std::string& fullPath, bool del);
// Pins the manager's address to the chosen host's address (see the .cpp).
int ResolveHostThread(class CMainDlg* mainWindow);

// What the update check's pings chose: a server, or the text of the failure
// that closes the window. Owns the update description it came from.
struct ServerChoice {
    UpdateInfoNode* node = nullptr;
    std::string server;
    const char16_t* failure = nullptr;
};

// What the server choice pings: the configuration's mode and address (read on
// the UI thread) and the update description's alternatives.
struct ServerCandidates {
    int direct = 0;
    std::string directAddr;
    std::string configured;
    std::string slb;
};
// Runs the pings (each up to the manager's ping limit) and says the choice.
void ChooseServer(ConnectManager& manager, const ServerCandidates& candidates, ServerChoice& choice);

// The update description asked for at the program's start, before the main
// window exists: a reply that comes first waits here for the window. Given
// the manager and the configuration, a reply on the server road (code 0, no
// newer version) starts the server choice at once, so the window can load the
// page as soon as its browser is there.
class PendingUpdateReply {
public:
    PendingUpdateReply() = default;
    PendingUpdateReply(ConnectManager* manager, int direct, std::string configured);
    ~PendingUpdateReply();

    // On the manager's worker.
    void Arrive(const UpdateInfoNode& node);
    // On the UI thread, once the window is there: a reply kept is posted to
    // it, or, when its server is chosen already, handed back to be handled
    // at once.
    std::unique_ptr<UpdateInfoNode> Deliver(HWND window);
    bool Arrived();
    // The early choice is made and waits for the window.
    bool Chosen();

    // On the UI thread, by the window on the server road. False when no early
    // choice was started (or it was handed over already): the window pings
    // itself. Otherwise the choice is in `ready`, or, still running, is posted
    // to `window` as kMsgServerChosen when made.
    bool TakeChoice(HWND window, std::unique_ptr<ServerChoice>& ready);
    // Lets the early pings end; before the manager goes.
    void Join();

private:
    enum class Early { None, Running, Made, HandedOver };

    std::mutex mutex_;
    std::unique_ptr<UpdateInfoNode> node_;
    HWND window_ = nullptr;
    ConnectManager* manager_ = nullptr;
    int direct_ = 0;
    std::string configured_;
    Early early_ = Early::None;
    std::unique_ptr<ServerChoice> choice_;
    HWND choiceWindow_ = nullptr;
    std::thread pings_;
};

class CMainDlg : public SHostWnd {
public:
    using UploadStatusCallback = ConnectManager::UploadCallback;

    CMainDlg();
    ~CMainDlg() override;

    // The callback given to the RTC wrapper; any thread.
    static void OnRtcEvent(int code, void* data);
    // Reply callbacks on the manager's workers: they post to `window`.
    static void OnUpdateInfoReply(const UpdateInfoNode& node, HWND window);
    static void OnLessonListReply(const LessonListNode& node, HWND window);
    static void OnUploadFileStatus(int fileType, ConnectManager::_UploadFileStatus status, unsigned int progress,
                                   const char* message, const char* path, HWND window,
                                   PostedRecords<UploadStatusMsg>& posted);

    // Before WM_INITDIALOG: the manager that already asked for the update
    // description, and where its reply goes. Without it the window makes its
    // own manager and asks at its initialisation.
    void AdoptConnectManager(std::unique_ptr<ConnectManager> manager, std::shared_ptr<PendingUpdateReply> reply);

    bool OnWebViewNotify(EventArgs* e);
    void OnUpdateInfo(UpdateInfoNode* node);
    int UploadRecordFile(const std::string& name);
    LRESULT OnUploadStatusMsg(UploadStatusMsg* record);

    // Reads for tests and the classroom.
    SCefWebView* GetWebView() const { return m_pWebView; }
    ConnectManager* GetConnectManager() const { return m_pConnectManager.get(); }
    CWhiteBoardDlg* GetClassroom() const { return m_pClassroom.get(); }
    CEnumDeviceDlg* GetDeviceDlg() const { return m_pDeviceDlg.get(); }
    CProgressBarDlg* GetProgressDlg() const { return m_pProgressDlg.get(); }
    const std::string& ChosenServer() const { return m_strServer; }
    const std::string& HostPart() const { return m_strHost; }
    const std::string& PortPart() const { return m_strPort; }
    // Waits for the resolve thread, when one was started.
    void JoinResolveThread();
    // Waits for the update check's pings, when they were started.
    void JoinPingThread();

    BEGIN_MSG_MAP_EX(CMainDlg)
    MSG_WM_INITDIALOG(OnInitDialog)
    MSG_WM_CLOSE(OnClose)
    MESSAGE_HANDLER_EX(WM_MOVE, OnMove)
    MESSAGE_HANDLER_EX(WM_SIZE, OnSize)
    MESSAGE_HANDLER_EX(kMsgLoadLessonList, OnLoadLessonList)
    MESSAGE_HANDLER_EX(kMsgLessonListReply, OnLessonListMsg)
    MESSAGE_HANDLER_EX(kMsgShowMainWndMsg, OnShowMainWnd)
    MESSAGE_HANDLER_EX(kMsgUploadStatus, OnUploadStatus)
    MESSAGE_HANDLER_EX(kMsgUpdateInfo, OnUpdateInfoMsg)
    MESSAGE_HANDLER_EX(kMsgServerChosen, OnServerChosenMsg)
    MESSAGE_HANDLER_EX(kMsgLessonClosedMsg, OnLessonClosed)
    MESSAGE_HANDLER_EX(kMsgStick, OnStick)
    CHAIN_MSG_MAP(SHostWnd)
    REFLECT_NOTIFICATIONS_EX()
    END_MSG_MAP()

    EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btn_close", OnBtnClose)
    EVENT_NAME_COMMAND(u"btn_min", OnBtnMin)
    EVENT_NAME_COMMAND(u"btn_max", OnBtnMax)
    EVENT_NAME_COMMAND(u"btn_restore", OnBtnRestore)
    EVENT_NAME_COMMAND(u"btn_stick", OnBtnStick)
    EVENT_NAME_COMMAND(u"btnRefresh", OnBtnRefresh)
    EVENT_MAP_END()

private:
    static constexpr UINT kMsgShowMainWndMsg = 1134;
    static constexpr UINT kMsgLessonClosedMsg = 1150;

    BOOL OnInitDialog(HWND, LPARAM);
    void OnClose() { DestroyWindow(); }
    LRESULT OnMove(UINT, WPARAM, LPARAM);
    LRESULT OnSize(UINT, WPARAM wp, LPARAM);
    LRESULT OnLoadLessonList(UINT, WPARAM, LPARAM);
    LRESULT OnLessonListMsg(UINT, WPARAM, LPARAM) { return 0; }
    LRESULT OnShowMainWnd(UINT, WPARAM, LPARAM);
    LRESULT OnUploadStatus(UINT, WPARAM wp, LPARAM);
    LRESULT OnUpdateInfoMsg(UINT, WPARAM wp, LPARAM);
    LRESULT OnServerChosenMsg(UINT, WPARAM wp, LPARAM);
    LRESULT OnLessonClosed(UINT, WPARAM wp, LPARAM);
    LRESULT OnStick(UINT, WPARAM wp, LPARAM);
    void OnBtnClose() { DestroyWindow(); }
    void OnBtnMin() { SendMessage(WM_SYSCOMMAND, SC_MINIMIZE); }
    void OnBtnMax() { SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE); }
    void OnBtnRestore() { SendMessage(WM_SYSCOMMAND, SC_RESTORE); }
    void OnBtnStick();
    void OnBtnRefresh();
    void SetTopmost(bool topmost);

    void EnterLesson(const std::string& name, const std::string& lessonInfo, const std::string& userInfo);
    void RunScript(const char16_t* script);
    void CloseWithBox(const char16_t* text, UpdateInfoNode* node);
    void UseServerChoice(std::unique_ptr<ServerChoice> choice);
    void CreateProgressDlg();
    friend int ResolveHostThread(CMainDlg* mainWindow);

    SCefWebView* m_pWebView = nullptr;
    int m_nInitialised = 0;
    std::unique_ptr<CWhiteBoardDlg> m_pClassroom;
    std::unique_ptr<ConnectManager> m_pConnectManager;
    std::shared_ptr<PendingUpdateReply> m_pendingUpdate;
    std::unique_ptr<CEnumDeviceDlg> m_pDeviceDlg;
    UploadStatusCallback m_uploadCallback;
    // Upload reports posted to this window and not yet taken: a report still
    // queued when the window goes is freed with the list, not lost.
    std::shared_ptr<PostedRecords<UploadStatusMsg>> m_postedUploads =
        std::make_shared<PostedRecords<UploadStatusMsg>>();
    std::unique_ptr<CProgressBarDlg> m_pProgressDlg;
    SWindow* m_pStick = nullptr;
    std::string m_strSlideAddr;
    std::string m_strSlbAddr;
    std::string m_strDirectAddr;
    std::string m_strServer;
    int m_nDirect = 0;
    std::string m_strHost;
    std::string m_strPort;
    std::thread m_resolveThread;
    std::thread m_pingThread;
};

}  // namespace SOUI
