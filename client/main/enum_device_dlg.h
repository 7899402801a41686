// The device test: lists cameras and microphones through tandema, previews
// the camera in a native child window and shows the microphone's level, and
// applies the devices whose test ran to tandema and to the RTC wrapper.
// Home thread: the UI thread; OnMicLevel comes on tandema's thread.
#pragma once

#include <atomic>

#include "soui/soui.h"
#include "tandema.h"

// The message-map macros name the layer's types unqualified, as the tools do.
using namespace SOUI;

// Messages the dialog takes.
constexpr SOUI::UINT kMsgMicLevel = 2325;      // wParam 1: lParam is a level; 0: a wrapper volume record
constexpr SOUI::UINT kRtcDeviceFirst = 2325;   // RTC event codes the dialog takes
constexpr SOUI::UINT kRtcDeviceLast = 2423;
constexpr SOUI::UINT kMsgStartTest = 6000;     // wParam 1 camera, 2 microphone

class CEnumDeviceDlg : public SOUI::SHostWnd {
public:
    enum { kTestCamera = 1, kTestMicrophone = 2 };

    CEnumDeviceDlg();
    ~CEnumDeviceDlg() override;

    // The dialog's window as other threads see it (null before initialisation).
    static SOUI::HWND ProcessWindow() { return s_window.load(); }
    // tandema's level callback: posts the level to the dialog.
    static void OnMicLevel(int level);

    void LoadDevices();
    void FinishSetting();
    int StartTest(int kind);
    bool OnComboSelChange(SOUI::EventArgs* e);

    int CameraIndex() const { return m_nCameraIndex; }
    int MicIndex() const { return m_nMicIndex; }
    bool CameraTestRunning() const { return m_bCameraTest; }
    bool MicTestRunning() const { return m_bMicTest; }
    bool ListsLoaded() const { return m_bLoaded; }

    BEGIN_MSG_MAP_EX(CEnumDeviceDlg)
    MSG_WM_INITDIALOG(OnInitDialog)
    MESSAGE_RANGE_HANDLER_EX(kRtcDeviceFirst, kRtcDeviceLast, OnDeviceEvent)
    MESSAGE_HANDLER_EX(kMsgStartTest, OnStartTest)
    CHAIN_MSG_MAP(SOUI::SHostWnd)
    END_MSG_MAP()

    EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"BtnFinishSetting", FinishSetting)
    EVENT_MAP_END()

private:
    SOUI::BOOL OnInitDialog(SOUI::HWND, SOUI::LPARAM);
    SOUI::LRESULT OnDeviceEvent(SOUI::UINT code, SOUI::WPARAM wp, SOUI::LPARAM lp);
    SOUI::LRESULT OnStartTest(SOUI::UINT, SOUI::WPARAM wp, SOUI::LPARAM);
    void FreeLists();
    void SetVideoTips(const char16_t* text);
    void RepaintPreview();

    static std::atomic<SOUI::HWND> s_window;

    TandemaDevice* m_pCameras = nullptr;
    TandemaDevice* m_pMics = nullptr;
    int m_nCameraCount = 0;
    int m_nMicCount = 0;
    int m_nMicIndex = -1;
    int m_nCameraIndex = -1;
    bool m_bCameraTest = false;
    bool m_bMicTest = false;
    bool m_bLoaded = false;
    SOUI::SWindow* m_pAudioTips = nullptr;
    SOUI::SWindow* m_pVideoTips = nullptr;
    SOUI::SRealWnd* m_pPreview = nullptr;
    SOUI::SProgress* m_pProgress = nullptr;
};
