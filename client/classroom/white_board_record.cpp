// Recording in the classroom: the voice recorder of a live lesson, the
// desktop recording of a recorded lesson with its camera preview, the record
// clock, the preview and sending of the video, and what the window does when
// a recording's upload ends. UI thread, except the two listener slots.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "cef_web_view.h"
#include "chat_view.h"
#include "course_evaluation.h"
#include "draw_panel.h"
#include "notice_windows.h"
#include "progress_bar_dlg.h"
#include "soui/window_extras.h"
#include "system_helpers.h"
#include "tandema.h"
#include "text_helpers.h"
#include "upload_status_msg.h"
#include "websocket_log.h"
#include "white_board_dlg.h"

namespace SOUI {

namespace {

// Log tag passed with the LogInfo and EnterLog calls of this file.
const char* const kLog = "WhiteBoardDlg";

constexpr UINT kRecordClockPeriodMs = 1000;
constexpr int kCameraPreviewKind = 36;
// This level holds only while the desktop is being recorded; ShowRecordPreview and RecordModeClose
// set kVolumeAfterRecording when the recording is over.
constexpr int kDesktopRecordVolume = 80;
constexpr int kVolumeAfterRecording = 50;
constexpr int kPreviewWidth = 1000;
constexpr int kPreviewHeight = 620;
constexpr int kNoticePreview = 13;
constexpr int kNoticeReRecord = 14;
constexpr int kNoticeTestLessonEnd = 10;
constexpr int kStudentSuffixRole = 1;

using StartRecordFn = bool (*)(const char*);
using StopRecordFn = void (*)();
using OpenSoundVolumeFn = bool (*)(int);
using IsSupportRecordFn = bool (*)();
using StartMediaRecordFn = int (*)(const char*, const char*);
using StopMediaRecordFn = void (*)(bool);

// The media recorder's start results 1 to 6.
constexpr const char16_t* kMediaStartTexts[] = {u"打开视频设备失败！", u"打开音频设备失败！", u"mp4文件创建失败！",
                                                u"开始视频采集失败！", u"开始音频采集失败！", u"开始视频录制失败！"};

// A name from the lesson that becomes a file name must stay one component.
bool IsSingleComponent(const std::string& name) {
    // The explicit length 3 keeps the NUL in the refused set, since a plain literal would end
    // before it. "L7" and "a.b" pass; "", "..", "a/b" and "a\b" do not.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// lstat does not follow links, so a symbolic link under the expected name counts as no file and is
// neither previewed nor deleted.
bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A device field may fill its whole width without a terminator, so the read is bounded by the
// width.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

}  // namespace

// Seconds, from m_fnRecordNow when one is set, else from the system clock. The record clock
// subtracts two of these values and the preview label formats one as a calendar time, so a
// replacement has to count from the Unix epoch too.
int64_t CWhiteBoardDlg::RecordNow() const {
    return m_fnRecordNow ? m_fnRecordNow() : static_cast<int64_t>(std::time(nullptr));
}

// Empty when the lesson uid cannot be a file name. Callers take empty as "no recording":
// StartScreenRecord starts nothing and ShowRecordPreview returns false.
std::string CWhiteBoardDlg::RecordFilePath() const {
    if (!IsSingleComponent(m_strLessonUid)) return std::string();
    return GetUserDataDir() + m_strLessonUid + ".mp4";
}

// Unlike RecordFilePath, this gives a path only if the file is already there, so OnUploadStatus
// can delete whatever comes back. The voice file has no extension: uid "L7" gives "L7" in the user
// data folder, beside the desktop recording "L7.mp4".
std::string CWhiteBoardDlg::VoiceFilePath() const {
    if (!IsSingleComponent(m_strLessonUid)) {
        LogInfo(kLog, "no voice file: \"%s\" is not one file name\n", m_strLessonUid.c_str());
        return std::string();
    }
    const std::string voice = GetUserDataDir() + m_strLessonUid;
    return IsRegularFile(voice) ? voice : std::string();
}

// ---- The voice recorder ----

int CWhiteBoardDlg::StartVoiceRecord(const char* fileName) {
    // The function is looked up by name and cast, so the compiler cannot check the alias against
    // the library; the two signatures must be kept equal by hand.
    auto start = reinterpret_cast<StartRecordFn>(RecorderFunction(m_hSonrex, "StartRecord"));
    if (!start) return 0;
    const std::string name = fileName ? fileName : "";
    if (!IsSingleComponent(name)) {
        LogInfo(kLog, "voice record not started: \"%s\" is not one file name\n", name.c_str());
        return 0;
    }
    // A recording still running is ended before the new one starts. This comes after the name
    // check, so a refused name leaves the running recording alone.
    if (auto stop = reinterpret_cast<StopRecordFn>(RecorderFunction(m_hSonrex, "StopRecord"))) stop();
    return start(name.c_str()) ? 1 : 0;
}

// Only raises a flag that onStartRecord reads later. Once it is up, the role decides whether this
// side records and under which name.
void CWhiteBoardDlg::onCheckRecord() {
    EnterLog scope(WEBSOCKET_LEVEL_INFO, kLog, "SOUI::CWhiteBoardDlg::onCheckRecord");
    m_bRecordCheck = true;
}

void CWhiteBoardDlg::onStartRecord(int64_t time) {
    EnterLog scope(WEBSOCKET_LEVEL_INFO, kLog, "SOUI::CWhiteBoardDlg::onStartRecord");
    LogInfo(kLog, "onStartRecord %lld", static_cast<long long>(time));
    ConnectManager* manager = m_pConnectManager;
    // Nothing is recorded before the peer path is chosen or without a connection, which also
    // supplies the lesson uid used as the file name.
    if (!manager || !m_bPeerPathChosen.load()) return;
    auto supported = reinterpret_cast<IsSupportRecordFn>(RecorderFunction(m_hSonrex, "IsSupportRecord"));
    if (!supported || !supported()) return;
    std::string name = manager->currentLessonCopy().uid.toString();
    // With uid "L7" and the check requested, load type 0 records "L7", type 1 records "L7_1", and
    // other types do not record. Without the check the name is "L7" for every type.
    if (m_bRecordCheck.load()) {
        if (m_LoadType == kStudentSuffixRole)
            name += "_1";
        else if (m_LoadType != 0)
            return;
    }
    StartVoiceRecord(name.c_str());
}

// ---- The desktop recording ----

void CWhiteBoardDlg::StartRecordButton() {
    // The camera preview: the active camera, else the first with an id.
    char active[129] = {};
    GetActiveVideoDevice(active);
    // The buffer has 129 zeroed bytes and at most 128 are read, so a full-length id still comes
    // out whole.
    std::string camera = FieldText(active, sizeof active - 1);
    if (camera.empty()) {
        TandemaDevice* list = nullptr;
        const int count = GetVideoDeviceList(&list);
        // Stops at the first device with a non-empty id. The list is the caller's to delete, and
        // the id is copied out before that happens.
        for (int i = 0; i < count && camera.empty(); ++i) camera = FieldText(list[i].id, sizeof list[i].id);
        delete[] list;
    }
    if (!camera.empty()) {
        StartVideoCaptureTest(kCameraPreviewKind, camera.c_str(),
                              m_bigVedioPanle ? m_bigVedioPanle->GetRealHwnd() : nullptr);
        // Tells ReRecord and RecordModeClose that there is a capture test to stop.
        m_bCameraPreview = true;
    }

    auto show = [this](SWindow* found, const char16_t* name, bool visible) {
        if (SWindow* w = Control(found, name)) w->SetVisible(visible, true);
    };
    // Load type 2 gets no drawing in lesson kinds 1 and 3; the same value drives both the board's
    // permission and the tool window, so the two cannot disagree.
    const bool draws = !(m_LoadType == 2 && (m_nLessonKind == 1 || m_nLessonKind == 3));
    Board().bCanDraw = draws;
    show(m_pToolWindow, u"tool_window", draws);
    show(m_pTableWindow, u"table_window", true);
    for (auto [found, name] : {std::pair<SWindow*, const char16_t*>{m_pAddLesson, u"add_lesson"},
                               {m_pLoadWindow, u"load_window"},
                               {m_pLessonStudent, u"lesson_student"},
                               {m_pWaitRecord, u"waitRecord"},
                               {m_pPreTeacherPpt, u"preTeacher_ppt"}})
        show(found, name, false);
    if (m_pDrawPanel) {
        // The drawing window is made once and reused, as this method can run again for a further
        // recording.
        if (!Board().hDrawWnd) CreateDrawWindow(m_pDrawPanel);
        ShowDrawWindow(SW_SHOW);
    }

    if (m_pTeachTime) m_pTeachTime->SetWindowText(u"00:00");
    show(m_pTeachTime, u"TeachTime", true);
    show(m_pBtnPreviewRecord, u"BtnPreviewRecord", true);
    show(m_pBtnReRecord, u"BtnReRecord", true);
    // The start time is stored before the timer runs, because each tick of OnRecordClock measures
    // from it.
    m_recordStart = RecordNow();
    SetTimer(kRecordClockTimer, kRecordClockPeriodMs);

    // Set before StartScreenRecord, which takes its target from this member. The preview, the
    // upload and the deletion after it use the same path.
    m_strRecordFile = RecordFilePath();
    TandemaDevice* devices = nullptr;
    const int count = GetFFRecordDeviceList(&devices);
    if (count <= 0 || !devices) {
        delete[] devices;
        ShowTipBox(u"获取音频设备失败！");
        return;
    }
    // The first device of the list is recorded. Its texts are copied because the list is deleted
    // before they are used.
    const std::string name = FieldText(devices[0].name, sizeof devices[0].name);
    const std::string id = FieldText(devices[0].id, sizeof devices[0].id);
    delete[] devices;
    LogInfo(kLog, "startrecord info.name = %s && info.id = %s \n", name.c_str(), id.c_str());
    LogInfo(kLog, "startrecord activeaudio = %s\n", name.c_str());
    // The desktop side of the older systems does not exist here: the volume
    // is raised and the name passed whole.
    if (auto volume = reinterpret_cast<OpenSoundVolumeFn>(RecorderFunction(m_hSonrex, "OpenSoundVolume")))
        volume(kDesktopRecordVolume);
    StartScreenRecord(name.c_str());
}

// Needs m_strRecordFile to be set already. The recorder answers 0 for success; any other result
// closes the window.
void CWhiteBoardDlg::StartScreenRecord(const char* audioDevice) {
    LogInfo(kLog, "startrecord audio dev = %s \n", audioDevice ? audioDevice : "");
    if (!m_hVidrex) return;
    if (m_strRecordFile.empty()) {
        // Nothing may be written outside the user data folder.
        LogInfo(kLog, "startrecord: the lesson uid \"%s\" is not one file name, nothing recorded\n",
                m_strLessonUid.c_str());
        return;
    }
    auto start = reinterpret_cast<StartMediaRecordFn>(RecorderFunction(m_hVidrex, "StartMediaRecord"));
    const int result = start ? start(m_strRecordFile.c_str(), audioDevice ? audioDevice : "") : 0;
    // Results count from 1 and the table from 0, so result 3 shows entry 2, the mp4 file that
    // could not be created. Results outside 1 to 6 have no text but still close the window below.
    if (result >= 1 && result <= 6) ShowTipBox(kMediaStartTexts[result - 1]);
    if (result != 0) OnClose();
}

// Elapsed time comes from the clock and not from counting ticks, so a late or lost timer message
// causes no drift. Below the limit, 125 seconds show as "02:05": 125 / 60 % 60 is 2 and 125 % 60
// is 5.
void CWhiteBoardDlg::OnRecordClock() {
    const int64_t elapsed = RecordNow() - m_recordStart;
    if (elapsed < kRecordLimitSeconds) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(elapsed / 60 % 60),
                      static_cast<int>(elapsed % 60));
        if (m_pTeachTime) m_pTeachTime->SetWindowText(SStringW::FromUtf8(text));
        return;
    }
    // Stopped here as well as in ShowRecordPreview, which returns before its own KillTimer when
    // the file is missing. Its message box also runs a message loop, where further ticks would
    // land here again.
    KillTimer(kRecordClockTimer);
    if (ShowRecordPreview()) TellPageRecorded();
}

// ---- Preview, sending, re-recording ----

void CWhiteBoardDlg::SetPreviewSource(const std::string& path) {
    std::string address = path;
    for (char& c : address)
        if (c == '\\') c = '/';
    // JsonString supplies the quotes around the path, so the script adds none. The load() call is
    // needed because a changed source element does not by itself make a video element pick up the
    // new file.
    const std::string script =
        "var vedio_item = document.getElementById('previewVedio');var source=document.getElementsByTagName('source');"
        "source[0].src=" +
        chatview::JsonString(AnsiToUtf8(address.c_str())) + ";vedio_item.load()";
    SCefWebView* view = m_pPreviewView ? m_pPreviewView : FindChildByName2<SCefWebView>(u"veidoPriview");
    if (view) view->ExecuteJavaScript(SStringW::FromUtf8(script));
}

void CWhiteBoardDlg::RunMainPage(const std::string& script) {
    if (m_pMainWebView) m_pMainWebView->ExecuteJavaScript(SStringW::FromUtf8(script));
}

// Reports state 1 and leaves an entry in the page's storage, keyed by the lesson: uid "L7" gives
// "localrecordL7". OnUploadStatus removes the same key once the video is sent, so both places must
// build it alike.
void CWhiteBoardDlg::TellPageRecorded() {
    RunMainPage("window.LM.videoRecord.updateInterviewState(1)");
    RunMainPage("localStorage.setItem(\"localrecord\"+" + chatview::JsonString(m_strLessonUid) + ", \"[]\")");
}

// Shows the recording without the question PreviewButton asks and without telling the page. The
// count goes up even if there is no file to show.
void CWhiteBoardDlg::PreviewRecord() {
    ++previews_;
    ShowRecordPreview();
}

// Turns the window from recording to preview; true only when the preview is up. ReRecord undoes
// the button, style, font and flag changes made here, so a change to one usually needs its
// counterpart in the other.
bool CWhiteBoardDlg::ShowRecordPreview() {
    if (m_strRecordFile.empty()) m_strRecordFile = RecordFilePath();
    // Checked before anything is stopped or hidden, so with no file the window and the recorders
    // stay as they were.
    if (m_strRecordFile.empty() || !IsRegularFile(m_strRecordFile)) {
        SMessageBox(nullptr, u"录像不存在请重新录制!", u"提示", MB_OK);
        return false;
    }
    StopVideoCaptureTest();
    m_bCameraPreview = false;
    // This path goes on to play and send the file and passes false; ReRecord and RecordModeClose
    // pass true.
    if (auto stop = reinterpret_cast<StopMediaRecordFn>(RecorderFunction(m_hVidrex, "StopMediaRecord"))) stop(false);
    if (auto stop = reinterpret_cast<StopRecordFn>(RecorderFunction(m_hSonrex, "StopRecord"))) stop();
    if (auto volume = reinterpret_cast<OpenSoundVolumeFn>(RecorderFunction(m_hSonrex, "OpenSoundVolume")))
        volume(kVolumeAfterRecording);
    // Has to come before the label gets its date below, or the next tick would write the elapsed
    // time over it.
    KillTimer(kRecordClockTimer);

    auto show = [this](SWindow* found, const char16_t* name, bool visible) {
        if (SWindow* w = Control(found, name)) w->SetVisible(visible, true);
    };
    show(m_pTeachTime, u"TeachTime", true);
    show(m_pBtnPreviewRecord, u"BtnPreviewRecord", true);
    show(m_pBtnReRecord, u"BtnReRecord", true);
    show(m_pWhiteBoardWindow, u"whiteBoardWindow", false);
    if (m_pDrawPanel) ShowDrawWindow(SW_HIDE);
    show(m_pPreviewView, u"veidoPriview", true);
    Board().bCanDraw = false;
    show(m_pTeachMode, u"TeachMode", false);
    show(m_pLearnText, u"LearnText", false);
    show(m_pStaticAlarm, u"static_alarm", false);

    // The label that counted minutes now shows when the preview was made. The date and time take
    // 16 characters instead of 5, hence the smaller font; ReRecord sets 30 again.
    if (m_pTeachTime) {
        const std::time_t now = static_cast<std::time_t>(RecordNow());
        std::tm local{};
        localtime_r(&now, &local);
        char text[32] = {};
        std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &local);
        m_pTeachTime->SetWindowText(SStringW::FromUtf8(text));
        m_pTeachTime->SetAttribute(u"font", u"size:21");
    }
    ModifyStyle(m_hWnd, WS_THICKFRAME | WS_MAXIMIZEBOX, WS_MINIMIZEBOX);
    SetWindowPos(HWND_NOTOPMOST, 0, 0, kPreviewWidth, kPreviewHeight, SWP_NOMOVE);
    if (SWindow* button = Control(m_pBtnPreviewRecord, u"BtnPreviewRecord"))
        button->SetAttribute(u"skin", u"skin_commitVedio_png");
    // From here the same button sends the video: PreviewButton uploads while this is false. The
    // skin set above has to change together with it.
    m_bPreviewState = false;
    m_bMaxAllowed = false;
    ResetDocumentTabs();
    // Done after the stop calls, so the page loads the file once recording has been ended.
    SetPreviewSource(m_strRecordFile);
    return true;
}

// One button with two jobs, chosen by m_bPreviewState. While it is true a press asks, then shows
// the preview, which sets it to false; the next press uploads the file. The end of that upload is
// handled in OnUploadStatus.
void CWhiteBoardDlg::PreviewButton() {
    if (m_bPreviewState) {
        COverLessonDlg ask;
        ask.m_type = kNoticePreview;
        if (ask.DoModal(m_hWnd) != IDOK) return;
        ++previews_;
        // The page hears of a recording only when there is one to show.
        if (ShowRecordPreview()) TellPageRecorded();
        return;
    }
    // The player lets go of the recording before it is sent.
    SetPreviewSource("");
    if (m_pConnectManager)
        m_pConnectManager->uploadFile(ConnectManager::UPLOAD_MP4, m_strRecordFile.c_str(), m_fnUploadStatus, 0, 0, 0);
}

// Returns the window to its recording look and starts the lesson over. A nonzero argument skips
// the question; with zero, any answer but OK leaves the window unchanged.
void CWhiteBoardDlg::ReRecord(int again) {
    reRecord_ = again;
    if (!again) {
        COverLessonDlg ask;
        ask.m_type = kNoticeReRecord;
        if (ask.DoModal(m_hWnd) != IDOK) return;
    }
    m_bMaxAllowed = true;
    ModifyStyle(m_hWnd, 0, WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
    SysCommand(SC_MAXIMIZE);
    if (SWindow* button = Control(m_pBtnPreviewRecord, u"BtnPreviewRecord"))
        button->SetAttribute(u"skin", u"skin_preview_png");
    m_bPreviewState = true;
    for (auto [found, name] : {std::pair<SWindow*, const char16_t*>{m_pTeachMode, u"TeachMode"},
                               {m_pLearnText, u"LearnText"},
                               {m_pStaticAlarm, u"static_alarm"}})
        if (SWindow* w = Control(found, name)) w->SetVisible(true, true);
    if (m_pTeachTime) m_pTeachTime->SetAttribute(u"font", u"size:30");

    if (SMessageLoop* loop = SMessageLoop::GetCurrent()) loop->RemoveMessageFilter(this);
    KillTimer(kRecordClockTimer);
    // ShowRecordPreview clears this flag when it stops the camera, so coming from the preview
    // nothing is stopped a second time.
    if (m_bCameraPreview) {
        StopVideoCaptureTest();
        m_bCameraPreview = false;
    }
    if (auto stop = reinterpret_cast<StopMediaRecordFn>(RecorderFunction(m_hVidrex, "StopMediaRecord"))) stop(true);
    // Comes after the clock, the camera and the recorder have been stopped, so the new recording
    // does not overlap the old one.
    InitRecordLesson();
    SetPreviewSource("");
}

// Ends whatever may be running: both recorders, the camera preview, the clock and the connection.
// Each part is skipped when absent, so this works from the recording and from the preview alike.
void CWhiteBoardDlg::RecordModeClose() {
    if (auto stop = reinterpret_cast<StopMediaRecordFn>(RecorderFunction(m_hVidrex, "StopMediaRecord"))) stop(true);
    if (auto stop = reinterpret_cast<StopRecordFn>(RecorderFunction(m_hSonrex, "StopRecord"))) stop();
    if (auto volume = reinterpret_cast<OpenSoundVolumeFn>(RecorderFunction(m_hSonrex, "OpenSoundVolume")))
        volume(kVolumeAfterRecording);
    if (m_bCameraPreview) {
        StopVideoCaptureTest();
        m_bCameraPreview = false;
    }
    if (SMessageLoop* loop = SMessageLoop::GetCurrent()) loop->RemoveMessageFilter(this);
    KillTimer(kRecordClockTimer);
    if (m_pConnectManager) {
        // The listener is detached first, so events caused by the disconnect do not reach a window
        // that is closing.
        m_pConnectManager->setWebSockectListener(nullptr);
        m_pConnectManager->stopConnect();
    }
    ShowWindow(SW_HIDE);
    AnimateHostWindow(200, AW_HIDE | AW_CENTER);
    if (m_hMainWnd) ::SOUI::PostMessage(m_hMainWnd, kMsgShowMainWnd, 0, 0);
    if (m_pTotalNums) m_pTotalNums->SetWindowText(u"");
    if (m_pSwitchEdit) m_pSwitchEdit->SetWindowText(u"");
    ResetDocumentTabs();
    SetPreviewSource("");
}

// ---- Upload ends ----

void CWhiteBoardDlg::LeaveCallAfterUpload() {
    // The least of leaving the audio/video call: every peer of the own path.
    // The wrapper's path leaves with the audio/video part's own operation.
    if (m_nAVChannelType.load() == 0) {
        // Held for the whole loop, so the peer slots cannot change under it by code that takes the
        // same lock.
        std::lock_guard<std::mutex> lock(m_peerLock);
        for (const WebRtcPeerSlot& peer : m_wertcpeer) UnInitPeerConnection(peer._psid);
    }
}

// wParam carries a heap record that this handler owns from its first line. It is freed on each
// return unless the progress window has taken it.
LRESULT CWhiteBoardDlg::OnUploadStatus(UINT, WPARAM wp, LPARAM) {
    std::unique_ptr<UploadStatusMsg> record(reinterpret_cast<UploadStatusMsg*>(wp));
    if (!record) return 0;
    // A negative status is a failure. Nothing is deleted and m_bPreviewState stays as it was, so
    // after a failed video upload the button still sends the same file.
    if (record->status < 0) {
        if (m_pProgressDlg && m_pProgressDlg->IsWindow() && m_pProgressDlg->IsWindowVisible())
            m_pProgressDlg->AnimateHostWindow(100, AW_HIDE | AW_CENTER);
        SMessageBox(m_hWnd, record->message, u"上传文件", MB_OK);
        return 0;
    }
    // Copied out now because the record may be handed to the progress window below, after which
    // this handler must not read it.
    const int fileType = record->fileType;
    const int status = record->status;
    // The object can outlive its window; it is then dropped and a new one made. If creation fails
    // the upload end is still handled, only without a progress display.
    if (m_pProgressDlg && !m_pProgressDlg->IsWindow()) m_pProgressDlg.reset();
    if (!m_pProgressDlg) {
        m_pProgressDlg = std::make_unique<CProgressBarDlg>();
        if (m_pProgressDlg->Create(nullptr, 0, 0, 0, 0, 0, 0)) {
            m_pProgressDlg->SendMessage(WM_INITDIALOG);
            m_pProgressDlg->CenterWindow();
        } else {
            m_pProgressDlg.reset();
        }
    }
    if (CProgressBarDlg* progress = m_pProgressDlg.get()) {
        if (!progress->IsWindowVisible()) progress->ShowWindow(SW_SHOW);
        // From here the progress window owns the record.
        if (progress->PostMessage(kMsgUploadProgress, reinterpret_cast<WPARAM>(record.get()), 0)) record.release();
    }
    // Other statuses only move the progress display; all that follows belongs to a finished
    // upload.
    if (status != ConnectManager::UPLOAD_STATUS_DONE) return 0;

    if (fileType == ConnectManager::UPLOAD_AUDIO_EVENT) {
        LogInfo(kLog, "UPLOAD_FILE_UPLOAD_END");
        LeaveCallAfterUpload();
        m_bRecordUploadDone = true;
        const std::string voice = VoiceFilePath();
        // The local voice file goes only after its upload is done, so a failed one keeps it.
        if (!voice.empty()) std::remove(voice.c_str());
        // Lesson kind 2 skips both dialogs. Otherwise load type 1 in kind 3 first gets the end
        // notice, type 0 then gets the teacher form, type 2 no form, and other types the student
        // form. The dialogs are modal, so the window closes only after they are answered.
        if (m_nLessonKind != 2) {
            if (m_LoadType == 1 && m_nLessonKind == 3) {
                COverLessonDlg notice;
                notice.m_type = kNoticeTestLessonEnd;
                notice.DoModal(nullptr);
            }
            if (m_LoadType != 2) {
                CourseEvaluation evaluation;
                evaluation.m_mode = m_LoadType == 0 ? CourseEvaluation::kTeacherForm : CourseEvaluation::kStudentForm;
                AnsiToWideStr(Utf8ToAnsi(m_lesson.subject.toString()), evaluation.m_subject);
                if (SWindow* other = Control(m_pPersonName, u"PersonName"))
                    evaluation.m_otherName = other->GetWindowText();
                evaluation.m_startTimeMs = m_lesson.startTime;
                evaluation.m_pConnect = m_pConnectManager;
                evaluation.DoModal(nullptr);
            }
        }
        // Set before OnClose, which therefore runs with both the upload and the leave flag up.
        m_bLeaveRoom = true;
        OnClose();
    } else if (fileType == ConnectManager::UPLOAD_MP4) {
        // The upload is complete, so the local copy can go; the check limits the deletion to a
        // regular file.
        if (!m_strRecordFile.empty() && IsRegularFile(m_strRecordFile)) std::remove(m_strRecordFile.c_str());
        if (SWindow* button = Control(m_pBtnPreviewRecord, u"BtnPreviewRecord"))
            button->SetAttribute(u"skin", u"skin_preview_png");
        m_bPreviewState = true;
        // The stored entry is removed and state 2 reported before the reload. Storage outlives a
        // reload, so a leftover entry would still be there for the reloaded page.
        RunMainPage("localStorage.removeItem(\"localrecord\"+" + chatview::JsonString(m_strLessonUid) + ")");
        RunMainPage("window.LM.videoRecord.updateInterviewState(2)");
        if (m_pMainWebView) m_pMainWebView->Reload();
        LogInfo(kLog, "UPLOAD_FILE_UPLOAD_MP4_END");
        LeaveCallAfterUpload();
        m_bRecordUploadDone = true;
        m_bLeaveRoom = true;
        OnClose();
    }
    return 0;
}

}  // namespace SOUI
