/*
 * Lets the user pick a camera and a microphone while trying them out live. LoadDevices fills both
 * combo boxes and posts a test for each kind; OnStartTest runs it, and a new choice in a box posts
 * another. Microphone levels return through a static callback and a posted message to the progress
 * bar. The chosen indices point into device lists the dialog owns, so they mean something only
 * until FreeLists. FinishSetting applies the choice, stops the tests and hides the window, after
 * which LoadDevices can begin again.
 */
#include "enum_device_dlg.h"

#include <cstring>

#include "lm_orvex_sdk.h"
#include "websocket_log.h"

using namespace SOUI;

namespace {
const char kModule[] = "CEnumDeviceDlg";
}

// The level callback gets no object pointer, so the target window is kept here. It is atomic so
// that the callback may read it from another thread.
std::atomic<HWND> CEnumDeviceDlg::s_window{nullptr};

CEnumDeviceDlg::CEnumDeviceDlg() : SHostWnd(u"LAYOUT:EnumDevice") {}

CEnumDeviceDlg::~CEnumDeviceDlg() {
    // No level may be posted for a window that is gone, nor a test outlive it.
    HWND mine = m_hWnd;
    // Clears the handle only if it is still this window's; a newer dialog that has stored its own
    // keeps receiving levels.
    s_window.compare_exchange_strong(mine, nullptr);
    if (m_bMicTest) StopRecordTest();
    if (m_bCameraTest) StopVideoCaptureTest();
    FreeLists();
}

void CEnumDeviceDlg::OnMicLevel(int level) {
    // wParam 1 marks lParam as a plain number. OnDeviceEvent treats anything else as a record
    // pointer to free, so the mark must stay. Posting also keeps the callback from waiting for the
    // window.
    if (HWND window = s_window.load()) ::SOUI::PostMessage(window, kMsgMicLevel, 1, level);
}

BOOL CEnumDeviceDlg::OnInitDialog(HWND, LPARAM) {
    m_pAudioTips = FindChildByName(u"audioTips");
    m_pVideoTips = FindChildByName(u"vedioTips");
    m_pProgress = FindChildByName2<SProgress>(u"progress");
    m_pPreview = FindChildByName2<SRealWnd>(u"pre_vedio");
    if (m_pPreview) m_pPreview->SetVisible(true);
    // Both boxes share one handler, which tells them apart by name.
    for (const char16_t* name : {u"cbx_audio", u"cbx_vedio"})
        if (SWindow* combo = FindChildByName(name))
            combo->subscribeEvent(EVT_CB_SELCHANGE, Subscriber(&CEnumDeviceDlg::OnComboSelChange, this));
    s_window.store(m_hWnd);
    SetWindowPos(HWND_TOPMOST, 0, 0, 800, 600, SWP_NOMOVE | SWP_NOOWNERZORDER | SWP_NOSENDCHANGING);
    return TRUE;
}

// Nulled pointers and zero counts make a second call harmless and make the range checks in
// StartTest and FinishSetting fail for any old index.
void CEnumDeviceDlg::FreeLists() {
    delete[] m_pCameras;
    delete[] m_pMics;
    m_pCameras = nullptr;
    m_pMics = nullptr;
    m_nCameraCount = 0;
    m_nMicCount = 0;
}

void CEnumDeviceDlg::SetVideoTips(const char16_t* text) {
    if (m_pVideoTips) m_pVideoTips->SetWindowText(text);
}

// The preview has a native window inside the SOUI one, and each is invalidated separately.
void CEnumDeviceDlg::RepaintPreview() {
    if (m_pPreview) {
        m_pPreview->Invalidate();
        if (HWND native = m_pPreview->GetRealHwnd(false)) ::SOUI::InvalidateRect(native);
    }
}

// An index of -1 means no choice. With three cameras and the second active the index becomes 1;
// with none active it is 0; an active id that is not in the list leaves -1, and no test starts.
void CEnumDeviceDlg::LoadDevices() {
    // A second load without a finish in between must not lose the first lists.
    FreeLists();
    m_nCameraIndex = -1;
    m_nMicIndex = -1;

    auto* cameras = FindChildByName2<SComboBox>(u"cbx_vedio");
    if (cameras) {
        cameras->ResetContent();
        char active[128];
        std::memset(active, 0, sizeof active);
        GetActiveVideoDevice(active);
        m_nCameraCount = GetVideoDeviceList(&m_pCameras);
        // A count without a list is treated as zero, so no loop or range check can lead to a null
        // pointer.
        if (!m_pCameras) m_nCameraCount = 0;
        for (int i = 0; i < m_nCameraCount; ++i) {
            const TandemaDevice& d = m_pCameras[i];
            LogInfo(kModule, "get video device index = %d && dev name = %s && dev id = %s \n", i, d.name, d.id);
            cameras->InsertItem(i, SStringW::FromUtf8(d.name), 1, 0);
            if (std::strcmp(d.id, active) == 0) {
                cameras->SetCurSel(i);
                m_nCameraIndex = i;
            }
        }
        if (active[0] == '\0' && m_nCameraCount > 0) m_nCameraIndex = 0;
    }

    auto* mics = FindChildByName2<SComboBox>(u"cbx_audio");
    if (mics) {
        mics->ResetContent();
        m_nMicCount = GetRecordDeviceList(&m_pMics);
        if (!m_pMics) m_nMicCount = 0;
        char active[128];
        std::memset(active, 0, sizeof active);
        GetActiveRecordDevice(active);
        for (int i = 0; i < m_nMicCount; ++i) {
            const TandemaDevice& d = m_pMics[i];
            LogInfo(kModule, "get record device index = %d && dev name = %s && dev id = %s \n", i, d.name, d.id);
            mics->InsertItem(i, SStringW::FromUtf8(d.name), 1, 0);
            if (std::strcmp(d.id, active) == 0) m_nMicIndex = i;
            // Inside the loop on purpose: with no devices the index stays -1.
            if (active[0] == '\0') m_nMicIndex = 0;
        }

        // OnComboSelChange ignores events until this is set. The selections made just below carry
        // the indices already stored, so they count as unchanged and post no extra test.
        m_bLoaded = true;
        if (cameras && m_nCameraIndex != -1) cameras->SetCurSel(m_nCameraIndex);
        if (m_nMicIndex != -1) mics->SetCurSel(m_nMicIndex);
        // Posted rather than called, so the tests start after this method has returned.
        PostMessage(kMsgStartTest, kTestMicrophone, 0);
        PostMessage(kMsgStartTest, kTestCamera, 0);
    }
    SetVideoTips(u"设备获取完成");
}

LRESULT CEnumDeviceDlg::OnStartTest(UINT, WPARAM wp, LPARAM) {
    SetVideoTips(u"摄像头打开中");
    return StartTest(static_cast<int>(wp));
}

// A running test of the same kind is stopped before the next starts. An index outside the list
// starts nothing.
int CEnumDeviceDlg::StartTest(int kind) {
    if (kind == kTestCamera) {
        if (m_bCameraTest) {
            StopVideoCaptureTest();
            RepaintPreview();
        }
        if (m_nCameraIndex != -1 && m_nCameraIndex < m_nCameraCount) {
            RepaintPreview();
            HWND native = m_pPreview ? m_pPreview->GetRealHwnd() : nullptr;
            // Zero means the test started; the flag then tells the destructor, a later StartTest
            // and FinishSetting that there is one to stop.
            if (StartVideoCaptureTest(1, m_pCameras[m_nCameraIndex].id, native) == 0) {
                RepaintPreview();
                SetVideoTips(u"观察视频画面是否正常");
                m_bCameraTest = true;
            }
        }
    } else if (kind == kTestMicrophone) {
        if (m_pProgress) m_pProgress->SetValue(0);
        if (m_bMicTest) StopRecordTest();
        if (m_nMicIndex != -1 && m_nMicIndex < m_nMicCount) {
            if (m_pAudioTips) {
                m_pAudioTips->SetWindowText(u"请对准麦克大声说话");
                m_pAudioTips->SetVisible(true);
            }
            LogInfo(kModule, " test record mic = %s \n", m_pMics[m_nMicIndex].name);
            if (StartRecordTest(m_pMics[m_nMicIndex].id, &CEnumDeviceDlg::OnMicLevel) == 0) m_bMicTest = true;
        }
    }
    return 0;
}

bool CEnumDeviceDlg::OnComboSelChange(EventArgs* e) {
    if (!m_bLoaded) return true;
    auto* change = static_cast<EventCBSelChange*>(e);
    const SStringW& from = e->nameFrom;
    if (from == u"cbx_vedio") {
        // Only a real change restarts the test; picking the current entry again does nothing.
        if (change->nCurSel != m_nCameraIndex) {
            m_nCameraIndex = change->nCurSel;
            PostMessage(kMsgStartTest, kTestCamera, 0);
            RepaintPreview();
        }
    } else if (from == u"cbx_audio") {
        if (change->nCurSel != m_nMicIndex) {
            m_nMicIndex = change->nCurSel;
            PostMessage(kMsgStartTest, kTestMicrophone, 0);
        }
    }
    return true;
}

// A device is applied only if its test flag is set and its index lies in the list. Both the
// Tandema and the Orvex side are told, so they use the same device.
void CEnumDeviceDlg::FinishSetting() {
    if (m_bCameraTest && m_nCameraIndex >= 0 && m_nCameraIndex < m_nCameraCount) {
        SetVideoDevice(&m_pCameras[m_nCameraIndex]);
        Orvex_SetUseCam(m_pCameras[m_nCameraIndex].id);
        StopVideoCaptureTest();
    }
    if (m_bMicTest && m_nMicIndex >= 0 && m_nMicIndex < m_nMicCount) {
        SetRecordDevice(&m_pMics[m_nMicIndex]);
        const int used = Orvex_SetUseMic(m_pMics[m_nMicIndex].id);
        LogInfo(kModule, " Orvex_SetUseMic = %d \n", used);
        StopRecordTest();
    }
    // Must follow the calls above, which pass pointers into these lists.
    FreeLists();
    m_nCameraIndex = -1;
    m_nMicIndex = -1;
    m_bCameraTest = false;
    m_bMicTest = false;
    // The boxes keep their entries though the lists are gone, so their changes are ignored until
    // the next LoadDevices.
    m_bLoaded = false;
    ShowWindow(SW_HIDE);
}

LRESULT CEnumDeviceDlg::OnDeviceEvent(UINT code, WPARAM wp, LPARAM lp) {
    if (code == kMsgMicLevel && wp == 1) {
        if (m_pProgress) m_pProgress->SetValue(static_cast<int>(lp));
        return 0;
    }
    // Everything else is a record of the RTC wrapper, which this window owns now.
    void* record = reinterpret_cast<void*>(lp);
    // The volume is read before the record is freed below.
    if (code == kMsgMicLevel && record && m_pProgress)
        m_pProgress->SetValue(static_cast<const tAudioVolumeInfo*>(record)->totalVolume);
    // The code goes along because the pointer is untyped and only the code tells which kind of
    // record it is.
    OrvexFreeRecord(static_cast<int>(code), record);
    return 0;
}
