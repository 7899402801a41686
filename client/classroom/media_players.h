// The audio and video player windows: a local page with a media element in a
// web view. On the side that controls playback the page's events go to the
// other side through the service; the other side's classroom drives the page
// with short scripts. UI thread only.
#pragma once

#include <string>

#include "cef_web_view.h"
#include "connect_manager.h"
#include "soui/soui.h"

namespace mediaplayers {

// Files of lessons, one folder per lesson uid; ends in "/". The variable
// LMWS_LESSON_FILE_URL names another storage, as for the service library.
std::string LessonFileStorage();
// storage + uid + "/" + name with every "\" turned "/" and the uid and name
// percent-encoded but for "/", as a JSON string literal for a script.
std::string SourceLiteral(const std::string& storage, const std::string& lessonUid, const std::string& fileName);
// The leading decimal number of a text; 0 when there is none.
double LenientNumber(const std::string& text);

}  // namespace mediaplayers

namespace SOUI {

class CAudioDlg : public SHostWnd {
 public:
  CAudioDlg();

  SCefWebView* m_pWebView = nullptr;
  std::string m_fileName;
  ConnectManager* m_pConnect = nullptr;
  bool m_bControl = false;

  void ReloadAudio(const std::string& fileName);
  void EnableAudio(bool enable);
  // Operation codes of the other side: 1 play, 2 pause, 3 close, 4 seek.
  void ApplyAudioOperation(int op, double position);
  void CloseAudio();

  BEGIN_MSG_MAP_EX(CAudioDlg)
    MSG_WM_INITDIALOG(OnInitDialog)
  END_MSG_MAP()

 private:
  BOOL OnInitDialog(HWND focus, LPARAM lp);
  bool OnPageEvent(EventArgs* e);
  void Run(const std::string& script);
};

}  // namespace SOUI

class CVideo : public SOUI::SHostWnd {
 public:
  CVideo();

  SOUI::SCefWebView* m_pWebView = nullptr;
  std::string m_fileName;
  ConnectManager* m_pConnect = nullptr;
  bool m_bControl = false;

  void ReloadVideo(const std::string& fileName);
  void EnableVideo(bool enable);
  // Operation codes of the other side: 1 play, 2 pause, 3 seek, 4 close.
  void ApplyVideoOperation(int op, double position);
  void CloseVideo();
  // Tells the other side the video is closed.
  void SendVideoClose();

  using BOOL = SOUI::BOOL;
  BEGIN_MSG_MAP_EX(CVideo)
    MSG_WM_INITDIALOG(OnInitDialog)
  END_MSG_MAP()
  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btn_close", OnCloseButton)
  EVENT_MAP_END()

 private:
  BOOL OnInitDialog(SOUI::HWND focus, SOUI::LPARAM lp);
  bool OnPageEvent(SOUI::EventArgs* e);
  void OnCloseButton();
  void Run(const std::string& script);
};
