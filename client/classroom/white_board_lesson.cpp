// Who is in the lesson and how a lesson is prepared, started, timed and
// ended: the user table and the avatars, the wrapper's video events, the two
// preparations, the lesson-info and close-lesson requests, the lesson clock,
// the Enter-key filter, the end and leave buttons and the lesson log.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

#include "cef_web_view.h"
#include "chat_view.h"
#include "draw_panel.h"
#include "file.h"
#include "image_decoder.h"
#include "lm_controls.h"
#include "lm_orvex_sdk.h"
#include "login_config.h"
#include "media_players.h"
#include "notice_windows.h"
#include "soui/window_extras.h"
#include "system_helpers.h"
#include "tandema.h"
#include "text_helpers.h"
#include "websocket_log.h"
#include "white_board_dlg.h"
#include "whiteboard_data_manager.h"

namespace SOUI {

namespace {

constexpr const char* kLog = "WhiteBoardDlg";
// Counts repeats, not requests: the first request goes out with the counter at 0, and counter
// values 0 to 4 each allow one more. After six failed answers in a row kMsgStartFailed is posted.
constexpr int kLessonInfoTries = 5;
// Period of the close-lesson query. The timer is set once lesson info has arrived and is killed
// when the lesson starts or when the service answers with code 1.
constexpr UINT kCloseLessonPollMs = 60000;
constexpr UINT kLessonClockMs = 1000;

// A text of a record; one that holds nothing reads as empty.
std::string TextOf(const WebSocketString& text) { return text.toString() ? text.toString() : ""; }

int64_t SystemNow() { return static_cast<int64_t>(std::time(nullptr)); }

using StopRecordFn = void (*)();
using OpenSoundVolumeFn = bool (*)(int);

// "%02d:%02d:%02d" of seconds, hours modulo 24.
std::u16string ClockText(int64_t seconds) {
    // Expects a value that is not negative, since the remainders of a negative one would carry
    // their own minus signs. 5400 gives 1, 90 % 60 = 30 and 0, so "01:30:00"; a full day wraps to
    // "00:00:00".
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600 % 24),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return SStringW::FromUtf8(text);
}

// An avatar path as a "file:///" address with '/' separators.
std::u16string AvatarAddress(std::u16string path) {
    for (char16_t& c : path)
        if (c == u'\\') c = u'/';
    while (!path.empty() && path[0] == u'/') path.erase(0, 1);
    return u"file:///" + path;
}

// A JSON string's contents: the log's values may hold quotes, backslashes
// and control characters.
std::string JsonEscaped(const std::string& text) {
    // The outer quotes are cut off because LessonLogText writes its own around the value.
    const std::string quoted = chatview::JsonString(text);
    return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
}

}  // namespace

// Atomic because Now() runs on the service's worker threads as well as on the UI thread.
std::atomic<CWhiteBoardDlg::ClockFn> CWhiteBoardDlg::s_clock{nullptr};

int64_t CWhiteBoardDlg::Now() {
    // Loaded once, so the null test and the call see the same pointer even if the clock is
    // replaced in between.
    const ClockFn clock = s_clock.load();
    return clock != nullptr ? clock() : SystemNow();
}

// ---- Users ----

void CWhiteBoardDlg::onUserConnect(const ConnectOfUserInfoNode& node) {
    // Keeps one sid per mobile and announces a user in the chat only when the mobile is new or its
    // sid has changed. The table is guarded by m_userTableMutex, which is released before the chat
    // line is built and posted.
    const std::string mobile = node.getMobile();
    const std::string sid = node.getSid();
    LogInfo(kLog, "onUserConnect %s:%s", mobile.c_str(), sid.c_str());
    {
        std::lock_guard<std::mutex> lock(m_userTableMutex);
        auto found = m_userTable.find(mobile);
        if (found == m_userTable.end()) {
            m_userTable.emplace(mobile, sid);
            LogInfo(kLog, "onUserConnect %s:%s inserted", mobile.c_str(), sid.c_str());
        } else if (found->second == sid) {
            LogInfo(kLog, "onUserConnect %s:%s is exist return", mobile.c_str(), sid.c_str());
            // Leaves the whole method, so a repeated report of the same connection adds no second
            // chat line.
            return;
        } else {
            found->second = sid;
            LogInfo(kLog, "onUserConnect %s:%s update", mobile.c_str(), sid.c_str());
        }
    }
    auto record = std::make_unique<ChatLineRecord>();
    record->nickname = node.getName();
    record->mobile = mobile;
    record->role = node.getRole();
    record->kind = 1;
    // The record stays owned here until the message is accepted. After that the message holds the
    // only pointer to it; if posting fails, the unique_ptr frees it.
    if (PostMessage(kMsgChatLine, reinterpret_cast<WPARAM>(record.get()), 0)) record.release();
}

void CWhiteBoardDlg::onUserDisconnect(const ConnectOfUserInfoNode& node) {
    LogInfo(kLog, "onUserDisconnect %s:%s", node.getMobile(), node.getSid());
    // The user's own disconnect is not announced. The user table is left as it is, so a later
    // connect of the same mobile is announced only if it brings another sid.
    if (m_strMobile == node.getMobile()) return;
    auto record = std::make_unique<ChatLineRecord>();
    record->nickname = node.getName();
    record->mobile = node.getMobile();
    record->role = node.getRole();
    record->kind = 1;
    record->offline = true;
    if (PostMessage(kMsgChatLine, reinterpret_cast<WPARAM>(record.get()), 0)) record.release();
}

void CWhiteBoardDlg::onUserLeaveRoom(const RoomOfUserInfoNode& node) {
    // Peer slots are released here only for channel type 0; for the SDK channel, type 1,
    // OnLessonRtcEvent handles a leaving user.
    if (m_nAVChannelType.load() != 0) return;
    const std::string sid = node.getSid();
    // An empty sid must not be passed on, because ReleasePeersOfClient takes an empty id to mean
    // all clients and would drop the others too.
    if (!sid.empty()) ReleasePeersOfClient(sid.c_str());
}

// Frees the peer slots and the video window of one client, or those of all clients when the id is
// null or empty. Both tables are changed under m_peerLock, so other holders of the lock never see
// a slot freed while its window is still marked as taken.
void CWhiteBoardDlg::ReleasePeersOfClient(const char* clientId) {
    const std::string id = clientId ? clientId : "";
    std::lock_guard<std::mutex> lock(m_peerLock);
    bool anyInUse = false;
    for (WebRtcPeerSlot& slot : m_wertcpeer) {
        // Without an id, a used slot counts only if it already has a client id. A slot in use but
        // not yet tied to a client is kept, and it also keeps anyInUse true.
        const bool ours = id.empty() ? slot.used && slot.clientId[0] != 0 : id == slot.clientId;
        if (!ours) {
            anyInUse = anyInUse || slot.used;
            continue;
        }
        UnInitPeerConnection(slot._psid);
        std::fill(std::begin(slot.sessionId), std::end(slot.sessionId), '\0');
        std::fill(std::begin(slot.clientId), std::end(slot.clientId), '\0');
        slot.used = false;
        slot.createsOffer = false;
    }
    // Only slots that were not released count as in use. With slots for A and B, releasing A
    // leaves the flag alone; releasing B afterwards sets it.
    if (!anyInUse) m_bAllPeersLeft = true;
    for (auto& [key, entry] : m_peerVideoWnds) {
        if (!entry.used && entry.clientId[0] == 0) continue;
        if (!id.empty() && id != entry.clientId) continue;
        std::fill(std::begin(entry.clientId), std::end(entry.clientId), '\0');
        entry.used = false;
        // At most one window is cleared for a named client, the first that matches; without an id
        // the loop goes on through all of them.
        if (!id.empty()) break;
    }
}

// Receives the file path that the avatar callback in InitLesson posted, and owns the string from
// here on. The tag in lp says whose picture it is: 1 for the teacher's side, 2 for the student's.
LRESULT CWhiteBoardDlg::OnAvatar(UINT, WPARAM wp, LPARAM lp) {
    std::unique_ptr<std::string> path(reinterpret_cast<std::string*>(wp));
    if (!path) return 0;
    std::u16string file;
    AnsiToWideStr(*path, file);
    if (file.empty()) {
        // The default address is "file:///<path>"; the picture is its path.
        file = m_strDefaultAvatar.size() > 8 ? u"/" + m_strDefaultAvatar.substr(8) : std::u16string();
    }
    const std::u16string address = AvatarAddress(file);
    const bool student = m_LoadType == 1;
    // The references turn "teacher" and "student" into "own" and "peer" for this machine. With
    // load type 1 the student is the own side; with the other types the teacher's side is.
    std::u16string& teacherSide = student ? m_strPeerAvatar : m_strOwnAvatar;
    std::u16string& studentSide = student ? m_strOwnAvatar : m_strPeerAvatar;
    const bool observer = m_LoadType == 2 && m_nLessonKind != 2;
    // Cases that show the default picture instead of a loaded one: the teacher in a test lesson
    // and load type 2 in a debug lesson. If no default is set, these cases change nothing.
    const bool defaultsOnly = (m_LoadType == 0 && m_nLessonKind == 3) || (m_LoadType == 2 && m_nLessonKind == 2);
    if (observer || (defaultsOnly && !m_strDefaultAvatar.empty())) {
        teacherSide = studentSide = m_strDefaultAvatar;
        // The std::min keeps the start within the string, as substr throws when it lies past the
        // end. An empty default therefore gives the path "/".
        ShowPersonPicture(u"/" + m_strDefaultAvatar.substr(std::min<size_t>(8, m_strDefaultAvatar.size())));
    } else if (!defaultsOnly && (m_LoadType == 0 || student)) {
        // Both sides' addresses are stored, but only the student's picture is drawn in the person
        // window.
        if (lp == 1) {
            teacherSide = address;
        } else if (lp == 2) {
            studentSide = address;
            ShowPersonPicture(file);
        }
    }
    return 0;
}

namespace {
// Carries a decoded picture from the decoder's thread to the UI thread. The path goes along so the
// receiver can tell whether this picture is still the one wanted.
struct PersonPicture {
    std::u16string path;
    CAutoRefPtr<ISkinObj> skin;
};
}  // namespace

// The picture is decoded on the image decoder's thread; the newest path asked for wins.
void CWhiteBoardDlg::ShowPersonPicture(const std::u16string& path) {
    // Noted before the decoding is queued, because OnPersonPicture compares against it. If A and
    // then B are asked for, A's result no longer matches and is dropped, whichever finishes first.
    m_strPersonPicture = path;
    if (!FindChildByName(u"person")) return;
    // The job takes copies of the window handle and the path instead of this, so it touches no
    // member of the dialog from the decoder's thread. When the window no longer accepts messages,
    // the picture is freed there.
    const HWND self = m_hWnd;
    lmimage::Decode([self, path] {
        auto picture = std::make_unique<PersonPicture>();
        picture->path = path;
        picture->skin.attach(CreateImageSkinFromFile(WideToAnsi(path)));
        if (::SOUI::PostMessage(self, kMsgPersonPicture, reinterpret_cast<WPARAM>(picture.get()), 0))
            picture.release();
    });
}

LRESULT CWhiteBoardDlg::OnPersonPicture(UINT, WPARAM wp, LPARAM) {
    std::unique_ptr<PersonPicture> picture(reinterpret_cast<PersonPicture*>(wp));
    // A failed decode or an outdated path leaves the present picture in place; the unique_ptr
    // frees the record on each way out.
    if (!picture || !picture->skin || picture->path != m_strPersonPicture) return 0;
    if (SWindow* person = FindChildByName(u"person")) person->SetSkin(picture->skin.get());
    return 0;
}

// Attaches the SDK's video to the windows as users come and go. A false result means the event was
// not taken and the record was not freed; after true the record is gone and the caller must not
// use it.
bool CWhiteBoardDlg::OnLessonRtcEvent(UINT code, void* record) {
    if (code != ORVEX_EVENT_JOIN_SUCCESS && code != ORVEX_EVENT_USER_OFFLINE && code != ORVEX_EVENT_FIRST_REMOTE_VIDEO)
        return false;
    const bool observer = m_LoadType == 2 && m_nLessonKind != 2;
    const bool sdkPath = m_nAVChannelType.load() == 1;
    HWND big = m_bigVedioPanle ? m_bigVedioPanle->GetRealHwnd() : nullptr;
    HWND small = m_smallVedioPanle ? m_smallVedioPanle->GetRealHwnd() : nullptr;
    if (record && code == ORVEX_EVENT_JOIN_SUCCESS && sdkPath) {
        // Load types 0 and 1, and type 2 in a debug lesson, take part with their own camera. Type
        // 2 otherwise only watches, and type 3 matches neither branch.
        if (m_LoadType == 0 || m_LoadType == 1 || (m_LoadType == 2 && !observer)) {
            Orvex_SetupLocalVideo(big);
        } else if (observer) {
            // Someone who only watches must not be seen or heard, so both outgoing streams are
            // muted as soon as the room is joined.
            Orvex_MuteLocalVideo(true);
            Orvex_MuteLocalAudio(true);
        }
    } else if (record && code == ORVEX_EVENT_FIRST_REMOTE_VIDEO && sdkPath) {
        const unsigned uid = static_cast<tRemoteVideoInfo*>(record)->uid;
        if (m_LoadType == 0 || m_LoadType == 1 || (m_LoadType == 2 && !observer)) {
            Orvex_SetupRemoteVideo(small, uid);
        } else if (observer) {
            SdkVideoWnd* target = nullptr;
            // A window already showing this uid is looked for first, so a repeated event does not
            // use up a second window.
            for (auto& [key, entry] : m_sdkVideoWnds)
                if (entry.uid == uid && entry.used) target = target ? target : &entry;
            // Only these uids may claim a free window: 99999 and 1000001 get one, while 0, 100000
            // and 1000000 do not. When no window is free, the target stays null and the video is
            // not attached.
            if (!target && ((uid >= 1 && uid <= 99999) || uid > 1000000)) {
                for (auto& [key, entry] : m_sdkVideoWnds)
                    if (!entry.used) {
                        entry.uid = uid;
                        entry.used = true;
                        target = &entry;
                        break;
                    }
            }
            if (target) Orvex_SetupRemoteVideo(target->hwnd, uid);
        }
    } else if (record && code == ORVEX_EVENT_USER_OFFLINE && m_LoadType == 2) {
        const unsigned uid = static_cast<tUserOfflineInfo*>(record)->uid;
        for (auto& [key, entry] : m_sdkVideoWnds)
            if (entry.used && entry.uid == uid) {
                // Marks the window as free, so the next remote user can be given it.
                entry.uid = 0;
                entry.used = false;
                break;
            }
    }
    // Reached by all three event codes, including those for which no branch applied, so the record
    // is released exactly once here.
    OrvexFreeRecord(static_cast<int>(code), record);
    return true;
}

// ---- Preparing a lesson ----

void CWhiteBoardDlg::InitLesson() {
    // Brings the window back to its waiting state, whatever an earlier lesson left behind, then
    // works out the lesson kind, then the load type, and last asks for the lesson info. The kind
    // must come before the load type, since a seller acts as host only in a debug lesson.
    ++initLessons_;
    loggedOut_ = false;
    ShowSubject(TextOf(m_lesson.subject).c_str());
    if (m_smallVedioPanle) m_smallVedioPanle->SetVisible(true, true);
    m_bMaxAllowed = true;
    ModifyStyle(m_hWnd, 0, WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
    SetWindowPos(HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    for (SWindow* w : {m_pTeachMode, m_pLearnText, m_pStaticAlarm})
        if (w) w->SetVisible(true, true);
    if (m_pTeachTime) m_pTeachTime->SetAttribute(u"font", u"size:30");
    if (m_pWhiteBoardWindow) m_pWhiteBoardWindow->SetVisible(true, true);
    m_bReloadMainPage = false;
    if (m_pPreviewView) m_pPreviewView->SetVisible(false, true);
    if (m_pChatView) m_pChatView->SetVisible(true, true);
    if (m_pChatInput) m_pChatInput->SetVisible(true, true);
    // Sent, not posted, so the maximise command is handled before the preparation continues.
    SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);

    for (SCheckBox* box : {m_pBtnVideo, m_pBtnAudio})
        if (box) {
            box->SetCheck(false);
            box->SetVisible(true, true);
        }
    ResetToolSkins();
    m_nLessonRunning = 0;
    for (SWindow* w : {m_pTeacherPpt, m_pStudentPpt, m_pPreTeacherPpt})
        if (w) w->SetVisible(false, true);
    {
        // Connect reports use the same table, hence the lock. With the table empty, everyone who
        // connects to the new lesson is announced again, even with an unchanged sid.
        std::lock_guard<std::mutex> lock(m_userTableMutex);
        m_userTable.clear();
    }
    // Puts PreTranslateMessage into the message loop; without it Enter would neither send chat nor
    // jump to a page.
    if (SMessageLoop* loop = SMessageLoop::GetCurrent()) loop->AddMessageFilter(this);

    if (m_pUserInfoWindow) m_pUserInfoWindow->SetVisible(true, true);
    for (SWindow* w : {m_pBtnLessonIntroduce, m_pBtnOverLearn, m_pBtnPreviewRecord, m_pBtnReRecord})
        if (w) w->SetVisible(false, true);
    if (m_pTeachMode) m_pTeachMode->SetVisible(true, true);

    // The duration is in minutes. 45 gives 2700 seconds and "00:45:00", which stays on display
    // until the clock timer starts.
    m_strClock = ClockText(static_cast<int64_t>(m_lesson.duration) * 60);
    if (m_pTeachTime) {
        m_pTeachTime->SetAttribute(u"colorText", u"#666666");
        m_pTeachTime->SetWindowText(m_strClock);
        m_pTeachTime->SetVisible(true, true);
    }

    AnsiToWideStr(Utf8ToAnsi(TextOf(m_lesson.seller.name).c_str()), m_strSellerName);
    AnsiToWideStr(TextOf(m_lesson.seller.mobile), m_strSellerMobile);
    m_strSubject = TextOf(m_lesson.subject);
    AnsiToWideStr(Utf8ToAnsi(m_strSubject.c_str()), m_strLessonTitle);
    if (m_pLearnText) m_pLearnText->SetWindowText(m_strLessonTitle);

    std::string password;
    // Without a service client the role and mobile keep the values they had, and the password
    // stays empty.
    if (m_pConnectManager) {
        const LoadBaseInfo::Data& data = m_pConnectManager->getLoadBaseInfo().getData();
        m_strRole = TextOf(data.role);
        m_strMobile = TextOf(data.mobile);
        password = TextOf(data.password);
    }
    // Comes after the login data is read, because the mobile and password are handed over here.
    LoginConfig::initLogFile(LoginConfig::getHostUrl(), m_strMobile.c_str(), password.c_str());
    SetLogLevle(LoginConfig::getLevel());

    // Milliseconds; LessonLogText divides by 1000 before formatting it.
    m_nLessonStartMs = m_lesson.startTime;
    m_strOtherName.clear();
    m_strLessonUid = m_pConnectManager ? TextOf(m_pConnectManager->getCurrentLesson().uid) : "";

    const std::string type = TextOf(m_lesson.type);
    std::string debugUid;
    {
        // m_fnDebugLesson writes this uid on a worker thread. It is copied under the lock so the
        // window calls below run without holding it.
        std::lock_guard<std::mutex> lock(debugUidMutex_);
        debugUid = m_strDebugLessonUid;
    }
    // The kind is 2 for a debug lesson, 3 for a test lesson and 1 for any other type, including an
    // empty one. Role, buttons, avatars and clock all depend on it later.
    if (type == "debug-lesson") {
        m_nLessonKind = 2;
        // A debug lesson is not timed: the clock is hidden here, and OnLessonStarted does not set
        // its timer for kind 2.
        for (SWindow* w : {m_pTeachTime, m_pStaticAlarm, FindChildByName(u"timeout")})
            if (w) w->SetVisible(false, true);
        // The check for an empty uid is needed because a lesson without a uid would otherwise
        // equal a debug uid that was never set.
        if (!debugUid.empty() && m_strLessonUid == debugUid) {
            if (m_pLearnText) m_pLearnText->SetWindowText(u"Tavira1对1课程介绍");
            if (m_pTeachMode) m_pTeachMode->SetVisible(false, true);
        } else if (m_pTeachMode) {
            m_pTeachMode->SetWindowText(u"调试课");
        }
    } else if (type == "test-lesson") {
        m_nLessonKind = 3;
        if (m_pTeachMode) m_pTeachMode->SetWindowText(u"测评课");
    } else {
        m_nLessonKind = 1;
        if (m_pTeachMode) m_pTeachMode->SetWindowText(u"正式课");
    }

    // Asks for one avatar and sends the file name to OnAvatar with the side's tag. The callback
    // copies the name because the message is handled after the callback has returned; the copy is
    // deleted here if posting fails. A null file posts nothing, while an empty name makes OnAvatar
    // use the default picture.
    const auto avatar = [this](const WebSocketString& address, int tag) {
        if (!m_pConnectManager) return;
        const HWND self = m_hWnd;
        m_pConnectManager->loadAvatar(TextOf(address).c_str(), [self, tag](const char* file) {
            if (!file) return;
            auto* copy = new std::string(file);
            if (!::SOUI::PostMessage(self, kMsgAvatar, reinterpret_cast<WPARAM>(copy), tag)) delete copy;
        });
    };
    const std::string ownAvatar = m_pConnectManager ? TextOf(m_pConnectManager->getLoadBaseInfo().getData().avatar)
                                                    : std::string();
    WebSocketString own(ownAvatar.c_str());
    if (m_strRole == "teacher" || (m_strRole == "seller" && m_nLessonKind == 2)) {
        AnsiToWideStr(Utf8ToAnsi(TextOf(m_lesson.student.name).c_str()), m_strOtherName);
        if (m_pTabMain) m_pTabMain->EnableWindow(true, true);
        // A seller gets here only in a debug lesson, and then hosts it with load type 2; a teacher
        // has load type 0.
        m_LoadType = m_strRole == "seller" ? 2 : 0;
        if (m_LoadType == 2 && m_pBtnOverLearn) m_pBtnOverLearn->SetVisible(true, true);
        if (m_pPanelText) m_pPanelText->SetWindowText(u"请上传课件");
        if (m_pBtnClosePPT) m_pBtnClosePPT->EnableWindow(true, true);
        avatar(m_lesson.student.avatar, 2);
        avatar(own, 1);
    } else if (m_strRole == "student") {
        AnsiToWideStr(Utf8ToAnsi(TextOf(m_lesson.teacher.name).c_str()), m_strOtherName);
        if (m_pTabMain) m_pTabMain->EnableWindow(false, true);
        m_LoadType = 1;
        if (m_pPanelText) m_pPanelText->SetWindowText(u"请等待老师上传课件");
        if (m_pBtnClosePPT) m_pBtnClosePPT->EnableWindow(false, true);
        // In a formal lesson the student sees the teacher's picture, in a debug or test lesson the
        // seller's.
        avatar(m_nLessonKind == 1 ? m_lesson.teacher.avatar : m_lesson.seller.avatar, 1);
        avatar(own, 2);
    } else {
        // Reached by any role that is neither host nor student, an empty role included. Such a
        // user has no part in a debug lesson, so the window closes and the return skips the
        // lesson-info request below.
        if (m_nLessonKind == 2) {
            OnClose();
            return;
        }
        // From here on the user only watches: load type 2 with lesson kind 1 or 3, without page
        // controls, drawing or own devices.
        m_bReloadMainPage = true;
        for (SWindow* w : {static_cast<SWindow*>(m_pBtnVideo), static_cast<SWindow*>(m_pBtnAudio), m_pBtnLeftSwitch,
                           m_pBtnRightSwitch, m_pBtnLeft, m_pBtnRight})
            if (w) w->SetVisible(false, true);
        m_LoadType = 2;
        if (m_pToolWindow) m_pToolWindow->SetVisible(false, true);
        Board().bCanDraw = false;
        if (m_pTabMain) m_pTabMain->EnableWindow(false, true);
        if (m_pBtnClosePPT) m_pBtnClosePPT->EnableWindow(false, true);
        if (m_pUserInfoWindow) m_pUserInfoWindow->SetVisible(false, true);
        avatar(m_lesson.student.avatar, 2);
        avatar(own, 1);
    }
    // The host turns pages and controls the media players. This is the teacher, or load type 2 in
    // a debug lesson; for the student it is false, which hides the page controls.
    const bool host = m_LoadType == 0 || (m_LoadType == 2 && m_nLessonKind == 2);
    if (m_LoadType != 2 || m_nLessonKind == 2) {
        // Page controls as the host or the guest of the lesson sees them.
        for (SWindow* w : {m_pBtnLeftSwitch, m_pBtnRightSwitch, m_pBtnLeft, m_pBtnRight, m_pTotalNums, m_pSwitchEdit})
            if (w) w->SetVisible(host, true);
    }
    // The student's side never starts a lesson; the button is live again for each new one.
    if (m_pBtnStartLesson) {
        m_pBtnStartLesson->SetVisible(m_LoadType != 1, true);
        m_pBtnStartLesson->EnableWindow(true, true);
    }

    if (m_pPersonName) m_pPersonName->SetWindowText(m_strOtherName);
    if (m_pAudioDlg) m_pAudioDlg->m_bControl = host;
    if (m_pVideoDlg) m_pVideoDlg->m_bControl = host;

    if (m_pToolWindow) m_pToolWindow->SetVisible(false, true);
    // Drawing stays off while waiting; OnLessonStarted turns it on for those who take part.
    Board().bCanDraw = false;
    for (SWindow* w : {m_pTableWindow, m_pAddLesson, m_pLessonStudent, m_pWaitRecord})
        if (w) w->SetVisible(false, true);
    if (m_pLoadWindow) m_pLoadWindow->SetVisible(true, true);
    // Built after the mobile is known, as the name depends on it. m_fnActionLog deletes this file
    // when the log upload is answered with 1.
    m_strActionLogPath = std::string(File::getCurPath()) + m_strMobile + ".json";

    // Reset before the request, so that each lesson has its full number of repeats.
    m_nLessonInfoTries = 0;
    if (m_pConnectManager) m_pConnectManager->reqLessonInfo(m_fnLessonInfo);
    PostMessage(kMsgUploadButton, 2, 0);
}

void CWhiteBoardDlg::InitRecordLesson() {
    // Prepares a recording instead of a live lesson. The data comes from m_recordLesson rather
    // than the service client, the people and chat windows are hidden, and no lesson info is
    // requested, so this path does not set the close-lesson timer.
    ++initRecordLessons_;
    loggedOut_ = false;
    ShowSubject(TextOf(m_recordLesson.subject).c_str());
    if (m_smallVedioPanle) m_smallVedioPanle->SetVisible(false, true);
    m_bMaxAllowed = true;
    ModifyStyle(m_hWnd, 0, WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
    SetWindowPos(HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);

    for (SWindow* w : {m_pTeachMode, m_pLearnText, m_pStaticAlarm})
        if (w) w->SetVisible(true, true);
    if (m_pTeachTime) m_pTeachTime->SetAttribute(u"font", u"size:30");
    if (m_pWhiteBoardWindow) m_pWhiteBoardWindow->SetVisible(true, true);
    m_nLessonRunning = 0;
    for (SCheckBox* box : {m_pBtnVideo, m_pBtnAudio})
        if (box) {
            box->SetCheck(false);
            box->SetVisible(false, true);
        }
    ResetToolSkins();
    for (SWindow* w : {m_pTeacherPpt, m_pStudentPpt, m_pPreTeacherPpt})
        if (w) w->SetVisible(false, true);
    {
        std::lock_guard<std::mutex> lock(m_userTableMutex);
        m_userTable.clear();
    }
    if (SMessageLoop* loop = SMessageLoop::GetCurrent()) loop->AddMessageFilter(this);

    if (m_pTeachMode) m_pTeachMode->SetVisible(true, true);
    for (SWindow* w : {m_pBtnLessonIntroduce, m_pBtnOverLearn, m_pBtnPreviewRecord, m_pBtnReRecord})
        if (w) w->SetVisible(false, true);
    m_strClock = u"00:00";
    if (m_pTeachTime) {
        m_pTeachTime->SetAttribute(u"colorText", u"#666666");
        m_pTeachTime->SetWindowText(m_strClock);
        m_pTeachTime->SetVisible(true, true);
    }

    m_strSubject = TextOf(m_recordLesson.subject);
    AnsiToWideStr(Utf8ToAnsi(m_strSubject.c_str()), m_strLessonTitle);
    if (m_pLearnText) m_pLearnText->SetWindowText(m_strLessonTitle);
    // The user id takes the place of the mobile and so also names the action log file below.
    m_strMobile = TextOf(m_recordLesson.userId);
    m_strLessonUid = TextOf(m_recordLesson.uid);
    if (m_pTeachMode) m_pTeachMode->SetWindowText(u"正式课");
    m_nLessonKind = 1;
    if (m_pTabMain) m_pTabMain->EnableWindow(true, true);
    // Type 3 keeps a recording out of the tests for types 0 to 2. No SDK video is attached, the
    // clock does not end the lesson by itself, and Enter in the page field does not jump.
    m_LoadType = 3;

    for (SWindow* w : {m_pBtnLeftSwitch, m_pBtnRightSwitch, m_pBtnLeft, m_pBtnRight, m_pTotalNums, m_pSwitchEdit})
        if (w) w->SetVisible(true, true);
    for (SWindow* w : {m_pUserInfoWindow, static_cast<SWindow*>(m_pChatView), static_cast<SWindow*>(m_pPreviewView),
                       m_pChatInput})
        if (w) w->SetVisible(false, true);
    Board().bCanDraw = false;
    if (m_pDrawPanel) ShowDrawWindow(SW_HIDE);
    for (SWindow* w : {m_pToolWindow, m_pTableWindow, m_pLoadWindow, m_pAddLesson, m_pLessonStudent})
        if (w) w->SetVisible(false, true);
    if (m_pWaitRecord) m_pWaitRecord->SetVisible(true, true);
    m_strActionLogPath = std::string(File::getCurPath()) + m_strMobile + ".json";

    if (auto manager = EnsureDataManager()) {
        // The dialog and its message sender take over the data manager's sender; if there is no
        // manager, the previous one stays in use.
        m_ptrNetMsgSend = manager->GetNetMsgSend();
        SetNetMsgSend(m_ptrNetMsgSend);
    }
    ResetDocumentTabs();
}

// ---- Callbacks of the service client (its worker threads) ----

void CWhiteBoardDlg::BindLessonCallbacks() {
    // The handle is read once and copied into the callbacks, so the window must exist before this
    // runs. The callbacks that also capture this need the dialog to outlive the service client.
    // Changes to the window are posted to the UI thread, not made here.
    const HWND self = m_hWnd;
    m_fnStartLesson = [this, self](int code) {
        if (code != 0) {
            ::SOUI::PostMessage(self, kMsgStartRefused, 0, 0);
            return;
        }
        m_bAutoEndSent = false;
        // Stored before the message is posted, because the clock started by that message counts
        // from this time.
        m_nLocalStart = Now();
        ::SOUI::PostMessage(self, kMsgLessonStarted, 0, 0);
    };
    m_fnCloseLesson = [self](const CloseLessonInfo& info) {
        if (!self) return;
        // Posted, not sent: the answer comes on the service's work thread, and
        // a UI thread that is tearing the service down joins that thread.
        CloseAnswers().Post(self, kMsgCloseLessonAnswer, std::make_shared<CloseLessonInfo>(info));
    };
    m_fnLessonInfo = [this, self](int code) {
        if (code != 0) {
            if (m_nLessonInfoTries.load() < kLessonInfoTries) {
                ++m_nLessonInfoTries;
                if (m_pConnectManager) m_pConnectManager->reqLessonInfo(m_fnLessonInfo);
            } else {
                ::SOUI::PostMessage(self, kMsgStartFailed, 0, 0);
            }
            return;
        }
        // The lesson can now be waited for: the first close query goes out at once, and the timer
        // repeats it every minute until the lesson starts.
        m_nLessonInfoTries = 0;
        if (m_pConnectManager) m_pConnectManager->ReqCloseLesson(m_fnCloseLesson);
        ::SOUI::SetTimer(self, kCloseLessonPollTimer, kCloseLessonPollMs);
    };
    m_fnDebugLesson = [this](const char* uid) {
        if (!uid) return;
        if (m_pConnectManager) m_pConnectManager->goDebugLesson(uid);
        {
            // Held only for the assignment; InitLesson reads the uid on the UI thread.
            std::lock_guard<std::mutex> lock(debugUidMutex_);
            m_strDebugLessonUid = uid;
        }
        // The uid goes into the script as a JSON string, whatever it holds.
        if (m_pMainWebView)
            m_pMainWebView->ExecuteJavaScript(
                SStringW::FromUtf8("localStorage.setItem(\"autolesson\", " + chatview::JsonString(uid) + ")"));
    };
    m_fnActionLog = [this](int code) {
        // Any other code means the log file is kept.
        if (code != 1) return;
        struct stat info {};
        if (!m_strActionLogPath.empty() && ::stat(m_strActionLogPath.c_str(), &info) == 0)
            std::remove(m_strActionLogPath.c_str());
    };
}

LRESULT CWhiteBoardDlg::OnStartRefused(UINT, WPARAM, LPARAM) {
    SMessageBox(m_hWnd, u"课时扣除失败", u"开课", MB_OK);
    return 0;
}

WindowMailbox<std::shared_ptr<CloseLessonInfo>>& CWhiteBoardDlg::CloseAnswers() {
    // One mailbox serves all dialogs, with the window handle telling their answers apart. A
    // function-local static is created on first use, and the language makes that creation
    // thread-safe, which matters because a worker thread may get here first.
    static WindowMailbox<std::shared_ptr<CloseLessonInfo>> box;
    return box;
}

LRESULT CWhiteBoardDlg::OnCloseLessonAnswer(UINT, WPARAM, LPARAM) {
    const std::optional<std::shared_ptr<CloseLessonInfo>> info = CloseAnswers().Take(m_hWnd);
    // The message itself carries no data, so it can find the mailbox empty.
    if (!info || !*info) return 1;
    // Any other code leaves the timer running, and the query is repeated a minute later.
    if ((*info)->getCode() != 1) return 0;
    // Stopped before the notice opens, since DoModal handles messages while it waits and a further
    // answer could open a second notice on top. It stays stopped if the user does not confirm.
    KillTimer(kCloseLessonPollTimer);
    COverLessonDlg notice;
    notice.m_type = 16;
    AnsiToWideStr(Utf8ToAnsi((*info)->getMsg()), notice.m_tipText);
    if (notice.DoModal(m_hWnd) == 1) {
        m_bLeaveRoom = true;
        OnClose();
    }
    return 0;
}

// ---- Start ----

void CWhiteBoardDlg::onLessonStart(int64_t elapsedMs) {
    // On the teacher's side a report with 0 or -1 is dropped; there m_fnStartLesson sets the start
    // time and posts the same message itself.
    if ((elapsedMs == 0 || elapsedMs == -1) && m_LoadType == 0) return;
    m_bAutoEndSent = false;
    m_nLocalStart = Now();
    // Only the low 32 bits travel in the message.
    PostMessage(kMsgLessonStarted, static_cast<WPARAM>(static_cast<uint32_t>(elapsedMs)), 0);
}

// The -1 tells this case from used-up lesson-info requests, which post the same message with 0.
void CWhiteBoardDlg::onLessonStartTimeout(int) { PostMessage(kMsgStartFailed, static_cast<WPARAM>(-1), 0); }

LRESULT CWhiteBoardDlg::OnLessonStarted(UINT, WPARAM wp, LPARAM) {
    LogInfo(kLog, " OnNotifyonLessonStart\n");
    // True for those who only watch; they get neither the tools nor the drawing rights.
    const bool formalOrTestSeller = m_LoadType == 2 && m_nLessonKind != 2;
    if (m_LoadType == 0 || (m_LoadType == 2 && m_nLessonKind == 2)) {
        if (m_pBtnOverLearn) m_pBtnOverLearn->SetVisible(true, true);
        if (m_pBtnLessonIntroduce) m_pBtnLessonIntroduce->SetVisible(false, true);
    } else if (m_LoadType == 2 && m_nLessonKind == 3) {
        // A seller in a test lesson gets the button that opens a debug lesson in place of the one
        // that ends the lesson.
        if (m_pBtnLessonIntroduce) m_pBtnLessonIntroduce->SetVisible(true, true);
        if (m_pBtnOverLearn) m_pBtnOverLearn->SetVisible(false, true);
    } else if (m_LoadType == 1 || m_LoadType == 2) {
        for (SWindow* w : {m_pBtnOverLearn, m_pBtnLessonIntroduce})
            if (w) w->SetVisible(false, true);
    }
    if (m_pToolWindow) m_pToolWindow->SetVisible(!formalOrTestSeller, true);
    Board().bCanDraw = !formalOrTestSeller;
    if (m_pTableWindow) m_pTableWindow->SetVisible(true, true);
    for (SWindow* w : {m_pAddLesson, m_pLoadWindow, m_pLessonStudent, m_pWaitRecord})
        if (w) w->SetVisible(false, true);
    if (m_pDrawPanel) ShowDrawWindow(SW_SHOW);
    // The waiting screen's preview has done its part.
    for (SWindow* w : {m_pTeacherPpt, m_pStudentPpt, m_pPreTeacherPpt})
        if (w) w->SetVisible(false, true);
    m_nLessonRunning = 1;
    // A running lesson is not started twice.
    if (m_pBtnStartLesson) m_pBtnStartLesson->EnableWindow(false, true);
    // Whole seconds the lesson had already run when the start was reported: 90500 ms gives 90. A
    // start from m_fnStartLesson posts 0, so the full duration remains.
    m_nServerElapsed = static_cast<int64_t>(static_cast<uint32_t>(wp)) / 1000;
    m_nClockValue = 0;
    // The end after too long an overrun hangs on this timer, so a debug lesson is not ended that
    // way either.
    if (m_nLessonKind != 2) {
        if (m_pTeachTime) m_pTeachTime->SetVisible(true, true);
        SetTimer(kLessonClockTimer, kLessonClockMs);
    }
    UploadLessonEvents();
    // With the lesson running, the close-lesson query made while waiting is no longer needed.
    KillTimer(kCloseLessonPollTimer);
    return 0;
}

// ---- Timers ----

bool CWhiteBoardDlg::OnLessonTimer(UINT_PTR id) {
    if (id == kLessonClockTimer) {
        LessonClockTick();
        return true;
    }
    if (id == kCloseLessonPollTimer) {
        if (m_pConnectManager) m_pConnectManager->ReqCloseLesson(m_fnCloseLesson);
        return true;
    }
    return false;
}

// Recomputes the time left from the stored start on each tick instead of counting down, so late or
// lost timer messages cause no drift.
void CWhiteBoardDlg::LessonClockTick() {
    // Planned seconds, less what had run before the report, less what has passed here since, less
    // one. With 45 minutes, 90 seconds already run and a start 10 seconds ago: 2700 - 90 - 10 - 1
    // = 2599, shown as "00:43:19".
    const int64_t remaining =
        static_cast<int64_t>(m_lesson.duration) * 60 - m_nServerElapsed + m_nLocalStart.load() - Now() - 1;
    m_nClockValue = remaining;
    // More than half an hour over time, first at -1801, the teacher's side ends the lesson. The
    // flag is set before the request so that the next tick does not send it again; each new start
    // clears it.
    if (!m_bAutoEndSent && remaining < -1800 && m_LoadType == 0) {
        m_bAutoEndSent = true;
        if (m_pConnectManager) m_pConnectManager->endLesson();
    }
    // Exactly 300 seconds left still counts as normal, 299 as overtime. m_bClockOvertime is tested
    // too, so the clock is switched only when its state does not fit.
    if (remaining >= 300 && m_bClockOvertime) SetClockNormal();
    if (remaining < 300 && !m_bClockOvertime) SetClockOvertime();
    // The warning shows from 0 seconds downwards and hides again above that, for example when a
    // new start puts the clock back up.
    if (remaining > 0 && m_bClockAlert) {
        if (m_pWarning) m_pWarning->SetVisible(false, true);
        m_bClockAlert = false;
    } else if (remaining <= 0 && !m_bClockAlert) {
        if (m_pWarning) m_pWarning->SetVisible(true, true);
        m_bClockAlert = true;
    }
    // ClockText needs the magnitude, so the sign is put in front separately: -75 becomes
    // "-00:01:15".
    const int64_t a = remaining < 0 ? -remaining : remaining;
    m_strClock = (remaining < 0 ? u"-" : u"") + ClockText(a);
    if (m_pTeachTime) m_pTeachTime->SetWindowText(m_strClock);
}

// ---- Enter key ----

BOOL CWhiteBoardDlg::PreTranslateMessage(MSG* msg) {
    // 13 is the Enter key; all other messages go on unchanged. TRUE means the key has been used up
    // and does not reach the focused control.
    if (!msg || msg->message != WM_KEYDOWN || msg->wParam != 13) return FALSE;
    const SWND focus = GetFocus();
    if (focus == 0) return FALSE;
    if (m_pSwitchEdit && focus == m_pSwitchEdit->GetSwnd()) {
        // Enter is swallowed in the page field for everyone, but only the host's side jumps to the
        // page.
        if (m_LoadType == 0 || (m_LoadType == 2 && m_nLessonKind == 2)) PostMessage(kMsgJumpPage, 0, 0);
        return TRUE;
    }
    if (m_pChatInput && focus == m_pChatInput->GetSwnd()) {
        PostMessage(kMsgSendChat, 0, 0);
        return TRUE;
    }
    return FALSE;
}

// ---- End and leave ----

void CWhiteBoardDlg::onLessonEnd() {
    LogInfo(kLog, "onLessonEnd");
    // Leaves the video channel first and then sends the recorded sound. m_fnUploadStatus, if set,
    // is told of a finished upload even when there is nothing to send.
    m_nStudentOnline = 0;
    if (m_nAVChannelType.load() == 1)
        Orvex_LeaveRoom();
    else if (m_nAVChannelType.load() == 0)
        ReleasePeersOfClient(nullptr);
    // Only the lesson's own file in the user data folder is sent.
    const std::string voice = VoiceFilePath();
    if (!voice.empty() && m_pConnectManager) {
        // The recorder is stopped before the upload so that the file is no longer being written.
        // Either function may be absent from the recorder library, in which case its call is
        // skipped.
        if (auto stop = reinterpret_cast<StopRecordFn>(RecorderFunction(m_hSonrex, "StopRecord"))) stop();
        if (auto volume = reinterpret_cast<OpenSoundVolumeFn>(RecorderFunction(m_hSonrex, "OpenSoundVolume")))
            volume(50);
        LogInfo(kLog, "onLessonEnd upload audio file is exit");
        int width = 0, height = 0;
        m_pConnectManager->uploadFile(ConnectManager::UPLOAD_AUDIO_EVENT, voice.c_str(), m_fnUploadStatus, width,
                                      height, 0);
    } else {
        LogInfo(kLog, "onLessonEnd upload audio file is null");
        // No file or no service client: the upload is reported as done at 100 percent straight
        // away.
        if (m_fnUploadStatus) m_fnUploadStatus(ConnectManager::UPLOAD_AUDIO_EVENT, ConnectManager::UPLOAD_STATUS_DONE,
                                               100, "", "");
    }
}

bool CWhiteBoardDlg::OnLessonCommand(const SStringW& name) {
    // Names are compared letter by letter, so the spelling here must stay the same as the
    // control's name.
    if (name == u"BtnOverLearn" || name == u"BtnLessonIntruduce") {
        const bool testSeller = m_LoadType == 2 && m_nLessonKind == 3;
        COverLessonDlg notice;
        notice.m_type = testSeller ? 9 : 0;
        // Only a result of 1 confirms. The command counts as handled even when the user cancels,
        // so true is returned either way.
        if (notice.DoModal(m_hWnd) == 1 && m_pConnectManager) {
            if (testSeller)
                m_pConnectManager->openDebugLesson(m_fnDebugLesson);
            else
                m_pConnectManager->endLesson();
        }
        return true;
    }
    if (name == u"BtnLeaveRoom") {
        COverLessonDlg notice;
        notice.m_type = m_bRecordMode ? 12 : 3;
        if (notice.DoModal(m_hWnd) == 1) {
            // Set before OnClose, just as when the service closes the lesson, so the flag is
            // already in place while the window closes.
            m_bLeaveRoom = true;
            OnClose();
        }
        return true;
    }
    return false;
}

// ---- Lesson log ----

std::string CWhiteBoardDlg::LessonLogText() const {
    std::string name;
    if (m_pConnectManager) name = TextOf(m_pConnectManager->getLoadBaseInfo().getData().name);
    char when[32] = {};
    const time_t seconds = static_cast<time_t>(m_nLessonStartMs / 1000);
    struct tm local {};
    // If the time cannot be converted, the buffer stays all zeros and the log has an empty
    // lessonTime.
    if (localtime_r(&seconds, &local)) std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
    const std::string detail = "name:" + name + ",lessonID:" + m_strLessonUid + ",Subject:" + m_strSubject +
                               ",role:" + m_strRole + ",mobile:" + m_strMobile + ",lessonTime:" + when +
                               ",lessonType:" + TextOf(m_lesson.type) + ",clientVer:" + GetFileVersionString() +
                               ",channleType:" + std::to_string(m_nAVChannelType.load());
    // The whole detail is escaped in one go after being joined, so a quote in a name or subject
    // cannot end the JSON string early.
    return "[{\"detail\":\"" + JsonEscaped(detail) + "\"}]";
}

LRESULT CWhiteBoardDlg::OnLessonInfo(UINT, WPARAM, LPARAM) {
    // The log is sent once per dialog. The flag is set even without a service client, so a later
    // message does not try again.
    if (m_bLessonInfoLogged) return 0;
    m_bLessonInfoLogged = true;
    // The text is a temporary that lives until this call returns, so its pointer is valid only for
    // that long.
    if (m_pConnectManager) m_pConnectManager->uploadUserAction(LessonLogText().c_str(), m_fnActionLog);
    return 0;
}

}  // namespace SOUI
