// The classroom's signalling listener and its chat: the slots run on the
// service library's threads and hand UI work to the window as messages.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cef_web_view.h"
#include "chat_view.h"
#include "course_evaluation.h"
#include "draw_panel.h"
#include "lm_orvex_sdk.h"
#include "media_players.h"
#include "notice_windows.h"
#include "tandema.h"
#include "text_helpers.h"
#include "utilities.h"
#include "websocket_log.h"
#include "white_board_dlg.h"
#include "whiteboard_data_manager.h"

namespace SOUI {

namespace {

const char* const kLog = "WhiteBoardDlg";

// The image receiver shows the picture as a one-page document of this ratio.
constexpr double kReceivedImageAspect = 0.71;
// Volume reported with the device list.
constexpr double kReportedVolume = 200.0;
// An MD5 text and its zero byte.
constexpr unsigned kMd5TextSize = 33;

std::string Md5Of(const char* text) {
    char out[kMd5TextSize] = {};
    getMd5Str(text, out, sizeof out);
    return out;
}

// A zero-terminated text inside a fixed field of a device entry.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// The device list's entry the peer asked for: the last whose id's MD5 is wanted.
template <class Device>
const Device* PickDevice(const Device* list, int count, const std::string& wantedMd5) {
    const Device* picked = nullptr;
    for (int i = 0; i < count; ++i)
        if (Md5Of(FieldText(list[i].id, sizeof list[i].id).c_str()) == wantedMd5) picked = &list[i];
    return picked;
}

std::string TimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16] = {};
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

bool OnlySpaces(const std::u16string& text) { return text.find_first_not_of(u' ') == std::u16string::npos; }

// The chat view's status lines of the lesson's link.
const char* const kLinkDownText = "网络连接已断开，正在重新连接…";
const char* const kLinkBackText = "网络已恢复，课堂已重新连接";

}  // namespace

// ---- Slots (service threads) ----

void CWhiteBoardDlg::onConnected() {
    // Called before the connection's first frame is handled. The board's reset
    // for it (1142) runs later on the UI thread, while the connection's
    // catch-up and live strokes already arrive: the receive state is cleared
    // here rather than there, and the windows get nothing of this connection
    // until the reset is done. A later reset would wipe strokes begun since
    // and drop their remaining points.
    const std::shared_ptr<WhiteBoardDataManager> board = EnsureDataManager();
    board->BeginConnection();
    if (!PostMessage(kMsgConnected, 0, 0)) board->ReleaseWindows();
    SendDevices();
    ConnectManager* manager = m_pConnectManager;
    if (manager && (m_LoadType == 0 || m_LoadType == 1)) {
        auto supported = reinterpret_cast<bool (*)()>(RecorderFunction(m_hSonrex, "IsSupportRecord"));
        if (supported && supported()) manager->supportAudioRecord();
    }
}

void CWhiteBoardDlg::onDisconnected(int how) {
    ConnectManager* manager = m_pConnectManager;
    if (!manager) return;
    if (how == -1) {
        reconnects_.fetch_add(1);
        // Said once per outage; the reports repeat every second while it lasts.
        if (!linkDown_.exchange(true)) {
            auto record = std::make_unique<ChatLineRecord>();
            record->kind = 3;
            record->offline = true;
            if (PostMessage(kMsgChatLine, reinterpret_cast<WPARAM>(record.get()), 0)) record.release();
        }
        manager->startConnect(false);
    } else {
        manager->reConnect();
    }
}

void CWhiteBoardDlg::SendDevices() {
    ConnectManager* manager = m_pConnectManager;
    if (!manager) return;
    // A copy: the manager's own record may be rewritten by a reply meanwhile.
    const LoadBaseInfo::Data user = manager->baseInfoData();
    SendDeviceNode node(user.name.toString(), user.qq.toString(), true);

    struct Current {
        std::string name, md5;
    };
    // Adds every entry of one list; the current one is the active id's entry,
    // or the first when nothing is active.
    auto addList = [](int (*getList)(TandemaDevice**), int (*getActive)(char*), auto add) {
        char active[129] = {};
        getActive(active);
        const std::string activeId = FieldText(active, sizeof active - 1);
        TandemaDevice* list = nullptr;
        const int count = getList(&list);
        Current current;
        bool found = false;
        for (int i = 0; i < count; ++i) {
            const std::string name = FieldText(list[i].name, sizeof list[i].name);
            const std::string id = FieldText(list[i].id, sizeof list[i].id);
            const std::string md5 = Md5Of(id.c_str());
            add(name.c_str(), md5.c_str());
            if (!found && (activeId.empty() || id == activeId)) {
                current = {name, md5};
                found = true;
            }
        }
        delete[] list;
        return current;
    };
    const Current voice = addList(GetRecordDeviceList, GetActiveRecordDevice,
                                  [&](const char* name, const char* md5) { node.addVoiceDevice(name, md5); });
    const Current video = addList(GetVideoDeviceList, GetActiveVideoDevice,
                                  [&](const char* name, const char* md5) { node.addVidoeDevice(name, md5); });
    node.setCurVideoDevice(video.name.c_str(), video.md5.c_str());
    node.setCurVoiceDevice(voice.name.c_str(), voice.md5.c_str());
    node.setVoiceVolum(kReportedVolume);
    LogInfo(kLog, "send devices to watcher \n");
    manager->sendDevices(node);
}

void CWhiteBoardDlg::PostChatLine(const MessageNode& message, bool catchUp, bool catchUpFirst) {
    auto record = std::make_unique<ChatLineRecord>();
    record->catchUp = catchUp;
    record->catchUpFirst = catchUpFirst;
    record->nickname = message.getNickName();
    record->mobile = message.getMobile();
    record->role = message.getRole();
    record->text = message.getMsg();
    record->timestamp = message.getTimeStamp();
    if (PostMessage(kMsgChatLine, reinterpret_cast<WPARAM>(record.get()), 0)) record.release();
}

void CWhiteBoardDlg::onChatMessage(const MessageNode& message) { PostChatLine(message, false, false); }

void CWhiteBoardDlg::onChatMessageList(const ChatMsgList& list) {
    for (unsigned i = 0; i < list.getMsgCount(); ++i) PostChatLine(list[i], true, i == 0);
}

std::shared_ptr<WhiteBoardDataManager> CWhiteBoardDlg::EnsureDataManager() {
    if (auto manager = std::atomic_load(&m_ptrDataManager)) return manager;
    std::lock_guard<std::mutex> lock(dataManagerMutex_);
    if (auto manager = std::atomic_load(&m_ptrDataManager)) return manager;
    const HWND classroom = m_hWnd;
    // The drawing window is made on the panel's first show and may come later.
    auto manager = std::make_shared<WhiteBoardDataManager>([] { return Board().hDrawWnd; }, m_pConnectManager,
                                                           [classroom] { return classroom; });
    std::atomic_store(&m_ptrDataManager, manager);
    return manager;
}

void CWhiteBoardDlg::onWhiteBoardData(const WhiteBoardDataAction& action) {
    // The catch-up list follows the open at once, often before the UI thread
    // has handled 1142: the manager is made here rather than the action lost.
    EnsureDataManager()->onWhiteBoardDataRec(action);
}

void CWhiteBoardDlg::onWhiteBoardCatchUpData(std::vector<WhiteBoardDataAction>& actions) {
    PostMessage(kMsgUploadButton, 2, 0);
    EnsureDataManager()->onWhiteBoardDataRec(actions);
}

void CWhiteBoardDlg::onWhiteBoardCatchUpBegin() { PostMessage(kMsgUploadButton, 1, 0); }

void CWhiteBoardDlg::onImageReceiver(const ImageReceiverNode& node) {
    ConnectManager* manager = m_pConnectManager;
    if (!manager) return;
    const char* hash = node.slideHash.toString();
    const char* fileName = node.fileName.toString();
    manager->addSlideLocalCache(hash, "", Utf8ToAnsi(fileName).c_str(), true, nullptr);

    WhiteBoardDataAction load(0, 0, -1, "!load-slides", true);
    WhiteBoardDataAction::Param param;
    param.setString(hash);
    load.addParam(param);
    param.setInt(1);
    load.addParam(param);
    param.setDouble(kReceivedImageAspect);
    load.addParam(param);
    param.setString(fileName);
    load.addParam(param);
    WhiteBoardDataAction page(0, 0, -1, "!switch-slide", true);
    param.setInt(0);
    page.addParam(param);

    manager->sendWhiteBoardData(load);
    manager->sendWhiteBoardData(page);
    // Shown here the way a slide change from the peer is, without waiting for an echo.
    onWhiteBoardData(load);
    onWhiteBoardData(page);
}

void CWhiteBoardDlg::onUpdateDevice(const UpdateDeviceNode& node) {
    const std::string wantedMic = node.voiceid.toString();
    const std::string wantedCam = node.videoid.toString();
    const int channel = m_nAVChannelType.load();
    if (channel == 1) {
        tDeviceInfo* mics = nullptr;
        tDeviceInfo* cams = nullptr;
        const int micCount = Orvex_GetMicList(&mics);
        const int camCount = Orvex_GetCamList(&cams);
        const tDeviceInfo* mic = PickDevice(mics, micCount, wantedMic);
        const tDeviceInfo* cam = PickDevice(cams, camCount, wantedCam);
        if (cam) Orvex_SetUseCam(FieldText(cam->id, sizeof cam->id).c_str());
        if (mic) Orvex_SetUseMic(FieldText(mic->id, sizeof mic->id).c_str());
        std::free(mics);
        std::free(cams);
    } else if (channel == 0) {
        TandemaDevice* mics = nullptr;
        TandemaDevice* cams = nullptr;
        const int micCount = GetRecordDeviceList(&mics);
        const int camCount = GetVideoDeviceList(&cams);
        const TandemaDevice* mic = PickDevice(mics, micCount, wantedMic);
        const TandemaDevice* cam = PickDevice(cams, camCount, wantedCam);
        if (cam) SetVideoDevice(cam);
        if (mic) SetRecordDevice(mic);
        LogInfo(kLog, "modify record = %s && cam = %s\n", mic ? FieldText(mic->name, sizeof mic->name).c_str() : "",
                cam ? FieldText(cam->name, sizeof cam->name).c_str() : "");
        delete[] mics;
        delete[] cams;
        // The peer connections are rebuilt with the new devices.
        PostMessage(kMsgLeavePeer, 0, 0);
    }
}

void CWhiteBoardDlg::onGoDebugLesson(const char* lessonUid) {
    // A missing uid (the channel sends "" for one) hands nothing over.
    if (!lessonUid || !*lessonUid) return;
    if (m_LoadType == 1) {
        {
            std::lock_guard<std::mutex> lock(debugUidMutex_);
            pendingDebugUid_ = lessonUid;
        }
        // The main page and the hand-over state belong to the UI thread.
        PostMessage(kMsgDebugHandOver, 0, 0);
    } else if (m_LoadType == 0) {
        if (ConnectManager* manager = m_pConnectManager) manager->endLesson();
    }
}

void CWhiteBoardDlg::onUserKicked(const RemoteLogin& login) {
    // Posted: the notice it raises may close the classroom, which stops the
    // socket whose thread delivers this event.
    KickedLogins().Post(m_hWnd, kMsgUserKicked, std::make_shared<RemoteLogin>(login));
}

// ---- UI thread ----

SWindow* CWhiteBoardDlg::Control(SWindow* found, const char16_t* name) const {
    return found ? found : FindChildByName(name);
}

LRESULT CWhiteBoardDlg::OnDebugHandOver(UINT, WPARAM, LPARAM) {
    std::string uid;
    {
        std::lock_guard<std::mutex> lock(debugUidMutex_);
        uid.swap(pendingDebugUid_);
    }
    if (uid.empty()) return 0;
    m_strDebugLessonUid = uid;
    if (m_pMainWebView) {
        const std::string script = "localStorage.setItem(\"autolesson\", " + chatview::JsonString(uid) + ")";
        m_pMainWebView->ExecuteJavaScript(SStringW::FromUtf8(script));
    }
    m_bDebugHandOver = true;
    return 0;
}

LRESULT CWhiteBoardDlg::OnConnectedMsg(UINT, WPARAM, LPARAM) {
    ConnectManager* manager = m_pConnectManager;
    const std::string role = manager ? manager->baseInfoData().role.toString() : "";
    if (!m_ptrNetMsgSend) {
        m_ptrNetMsgSend = EnsureDataManager()->GetNetMsgSend();
        if (m_pDrawPanel) SetNetMsgSend(m_ptrNetMsgSend);
    }
    // The receive state was cleared when the connection opened (onConnected).
    ResetDocumentTabs(false);
    EnsureDataManager()->ReleaseWindows();
    LogInfo(kLog, "%s connected.\n", role.c_str());

    auto show = [this](SWindow* found, const char16_t* name, bool visible) {
        if (SWindow* w = Control(found, name)) w->SetVisible(visible, true);
    };
    if (role == "teacher" || role == "student") {
        const bool teacher = role == "teacher";
        Board().bCanDraw = false;
        show(m_pToolWindow, u"tool_window", false);
        show(m_pTableWindow, u"table_window", false);
        show(m_pLoadWindow, u"load_window", false);
        show(m_pAddLesson, u"add_lesson", teacher);
        show(m_pLessonStudent, u"lesson_student", !teacher);
    } else {
        const bool draws = m_LoadType != 2 || m_nLessonKind == 2;
        Board().bCanDraw = draws;
        show(m_pToolWindow, u"tool_window", draws);
        show(m_pTableWindow, u"table_window", true);
        show(m_pAddLesson, u"add_lesson", false);
        show(m_pLoadWindow, u"load_window", false);
        show(m_pLessonStudent, u"lesson_student", false);
        if (m_pDrawPanel) {
            if (!Board().hDrawWnd) CreateDrawWindow(m_pDrawPanel);
            ShowDrawWindow(SW_SHOW);
        }
    }
    show(m_pWaitRecord, u"waitRecord", false);

    if (linkDown_.exchange(false)) AppendSystemLine(TimeText(), kLinkBackText);

    const char* socketId = manager ? manager->getSocktId() : nullptr;
    if (socketId && *socketId && !m_strMobile.empty()) {
        std::lock_guard<std::mutex> lock(m_userTableMutex);
        m_userTable[m_strMobile] = socketId;
    }
    return 0;
}

WindowMailbox<std::shared_ptr<RemoteLogin>>& CWhiteBoardDlg::KickedLogins() {
    static WindowMailbox<std::shared_ptr<RemoteLogin>> box;
    return box;
}

LRESULT CWhiteBoardDlg::OnUserKickedMsg(UINT, WPARAM, LPARAM) {
    const std::optional<std::shared_ptr<RemoteLogin>> held = KickedLogins().Take(m_hWnd);
    if (!held) return 1;
    const std::shared_ptr<RemoteLogin> login = *held;
    if (!login || m_strMobile.empty() || m_strMobile != login->getMobile()) return 1;
    {
        std::lock_guard<std::mutex> lock(m_userTableMutex);
        auto entry = m_userTable.find(m_strMobile);
        if (entry == m_userTable.end() || entry->second == login->getSocketId()) return 1;
        // This client is the older sign-in of the account.
        m_userTable.erase(entry);
    }
    TearDownAV();
    m_bKicked = true;
    COverLessonDlg notice;
    notice.m_type = 11;
    if (notice.DoModal(m_hWnd) == 1) {
        m_bLeaveRoom = true;
        OnClose();
    }
    return 1;
}

LRESULT CWhiteBoardDlg::OnLeavePeer(UINT, WPARAM, LPARAM) {
    ClosePeerConnections();
    if (ConnectManager* manager = m_pConnectManager) {
        manager->sendMessage("42[\"leave\"]");
        manager->stopConnect();
    }
    return 0;
}

LRESULT CWhiteBoardDlg::OnUploadButton(UINT, WPARAM wp, LPARAM) {
    if (wp == 0) return 1;
    if (wp == 1 || wp == 2) {
        if (SWindow* button = Control(m_pBtnUploadClass, u"BtnUploadClass")) button->EnableWindow(wp == 2, true);
    }
    return 0;
}

// ---- Chat ----

LRESULT CWhiteBoardDlg::OnChatLine(UINT, WPARAM wp, LPARAM) {
    if (!wp) return 0;
    const std::unique_ptr<ChatLineRecord> record(reinterpret_cast<ChatLineRecord*>(wp));
    std::string name = Utf8ToAnsi(record->nickname.c_str());
    if (record->role == "teacher") name += "_老师";
    if (record->role == "student") name += "_学生";
    const std::string time = TimeText();
    switch (record->kind) {
        case 1:
            if (record->offline) {
                if (record->role == "student") m_nStudentOnline = 0;
                AppendSystemLine(time, name + "已经离开房间");
            } else {
                if (record->role == "student") m_nStudentOnline = 1;
                if (record->role == "teacher" || record->role == "student" ||
                    (record->role == "seller" && m_nLessonKind == 2)) {
                    if (m_pAudioDlg && m_pAudioDlg->IsWindow()) m_pAudioDlg->CloseAudio();
                    if (m_pVideoDlg && m_pVideoDlg->IsWindow() && m_pVideoDlg->IsWindowVisible())
                        m_pVideoDlg->CloseVideo();
                }
                AppendSystemLine(time, name + "已经上线");
            }
            break;
        case 2:
            if (m_pCommonDlg && m_pCommonDlg->IsWindow()) m_pCommonDlg->ShowNotice();
            AppendSystemLine("", record->text);
            break;
        case 3:
            // Only while the outage lasts: a line posted before the link came back is stale.
            if (linkDown_.load()) AppendSystemLine(time, kLinkDownText);
            break;
        case 0: {
            // Every connection gets the room's whole history: a line this
            // lesson has shown already is matched, with its repeats, and skipped.
            const std::string key = record->mobile + '\n' + record->text;
            if (record->catchUpFirst) m_chatUnmatched = m_chatShown;
            if (record->catchUp) {
                auto shown = m_chatUnmatched.find(key);
                if (shown != m_chatUnmatched.end() && shown->second > 0) {
                    --shown->second;
                    break;
                }
            }
            ++m_chatShown[key];
            const std::string text = Utf8ToAnsi(record->text.c_str());
            if (!m_strMobile.empty() && record->mobile == m_strMobile)
                AppendRightLine(text);
            else if (record->role.empty())
                AppendSystemLine(time, text);
            else
                AppendLeftLine(name, text);
            break;
        }
        default:
            break;
    }
    return 1;
}

LRESULT CWhiteBoardDlg::OnSendChat(UINT, WPARAM, LPARAM) {
    SWindow* input = Control(m_pChatInput, u"re-input");
    if (!input) return 0;
    const std::u16string typed = input->GetWindowText();
    if (OnlySpaces(typed)) return 0;
    const std::string text = WideToAnsi(typed);
    AppendRightLine(text);
    input->SetWindowText(u"");
    const std::string utf8 = AnsiToUtf8(text.c_str());
    ++m_chatShown[m_strMobile + '\n' + utf8];
    // Sent raw: the "chat message" writer escapes for JSON.
    if (ConnectManager* manager = m_pConnectManager) manager->sendChatMessage(utf8.c_str());
    return 0;
}

void CWhiteBoardDlg::RunChatScript(const std::string& script) {
    if (!m_chatPageReady) {
        m_chatPending.push_back(script);
        return;
    }
    SCefWebView* view = m_pChatView ? m_pChatView : FindChildByName2<SCefWebView>(u"recvMessgae");
    if (view) view->ExecuteJavaScript(SStringW::FromUtf8(script));
}

void CWhiteBoardDlg::OnChatPageLoaded(const std::string& url) {
    static const std::string kPage = "LmChat.html";
    if (url.size() < kPage.size() || url.compare(url.size() - kPage.size(), kPage.size(), kPage) != 0) return;
    m_chatPageReady = true;
    std::vector<std::string> pending;
    pending.swap(m_chatPending);
    for (const std::string& script : pending) RunChatScript(script);
}

void CWhiteBoardDlg::AppendLeftLine(const std::string& name, const std::string& text) {
    ++m_nChatIndex;
    RunChatScript(chatview::LeftLineScript(WideToAnsi(m_strPeerAvatar), name, text, m_nChatIndex));
}

void CWhiteBoardDlg::AppendRightLine(const std::string& text) {
    ++m_nChatIndex;
    RunChatScript(chatview::RightLineScript(WideToAnsi(m_strOwnAvatar), text, m_nChatIndex));
}

void CWhiteBoardDlg::AppendSystemLine(const std::string& first, const std::string& second) {
    RunChatScript(chatview::SystemLineScript(first, second));
}

}  // namespace SOUI
