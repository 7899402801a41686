/*
 * Drives two player windows, audio and video, each showing a local page in a web view. Commands go
 * in as scripts through Run; the page's events come back through OnPageEvent, which forwards them
 * to the other side only while m_bControl is set. ReloadAudio and ReloadVideo store the file name
 * that later status messages carry, so a file has to be loaded before its events are meaningful.
 * The helpers in mediaplayers build addresses and convert numbers for both windows.
 */
#include "media_players.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "chat_view.h"
#include "file.h"
#include "text_helpers.h"
#include "websocket_log.h"

using namespace SOUI;

namespace mediaplayers {

namespace {

constexpr const char* kStorageVariable = "LMWS_LESSON_FILE_URL";
constexpr const char* kDefaultStorage = "https://127.0.0.1/storage/lessons/";

// Taken by value, so the caller's text stays unchanged.
std::string Slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// The page of a player below the program folder, as an address the browser loads.
SStringW PageAddress(const char* page) {
  std::string path = Slashes(std::string(File::getCurPath()) + page);
  if (!path.empty() && path[0] == '/') path = "file://" + path;
  std::u16string wide;
  AnsiToWideStr(path, wide);
  return wide;
}

// "%lf" of a position; a value that is not finite seeks to the start.
std::string Seconds(double value) {
  if (!std::isfinite(value)) value = 0;
  char buf[64];
  // to_chars ignores the locale, so the script gets a point and never a decimal comma: 12.5 gives
  // 12.500000. A huge value that does not fit the buffer in fixed notation falls back to zero.
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  return result.ec == std::errc() ? std::string(buf, result.ptr) : "0.000000";
}

std::string EventText(const SStringW& wide) { return AnsiToUtf8(WideToAnsi(wide).c_str()); }

}  // namespace

// An empty variable counts as unset. The value is returned as it stands, so it must bring its own
// final slash, or the lesson uid would run into its last segment.
std::string LessonFileStorage() {
  const char* value = std::getenv(kStorageVariable);
  return value && *value ? value : kDefaultStorage;
}

std::string SourceLiteral(const std::string& storage, const std::string& lessonUid, const std::string& fileName) {
  // The uid and the name (from the other side) are percent-encoded path
  // segments: "#", "?" or "%" in a name cannot cut or change the address.
  static const char kHex[] = "0123456789ABCDEF";
  std::string path;
  // Iterates unsigned bytes, which keeps both hex indexes within 0 to 15. Backslashes are turned
  // first and so stay separators: uid 7 with the name "a b#1.mp3" gives 7/a%20b%231.mp3.
  for (unsigned char c : Slashes(lessonUid + "/" + fileName)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      path += static_cast<char>(c);
    } else {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    }
  }
  // The storage part is not percent-encoded, since its scheme and slashes have to survive.
  return chatview::JsonString(Slashes(storage) + path);
}

double LenientNumber(const std::string& text) {
  // Only the leading decimal part: sign, digits, fraction, exponent (no hex,
  // no "inf" or "nan", which strtod alone would take).
  size_t i = 0;
  // Advances i over a run of digits and tells whether there was at least one.
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool any = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    // digits() has to stand first: with any on the left, the short circuit would leave the
    // fraction of "12.5" unread.
    any = digits() || any;
  }
  // Leading spaces are not skipped, so " 5" gives 0, as do an empty text, "-" and ".".
  if (!any) return 0;
  size_t end = i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // The exponent counts only if it has digits: "2e3x" gives 2000, while "3e+" is cut back to 3.
    if (digits()) end = i;
  }
  // from_chars, unlike strtod, does not follow the locale's decimal point.
  const size_t from = text[0] == '+' ? 1 : 0;
  double value = 0;
  // A number out of range, such as "1e999", also gives 0.
  if (std::from_chars(text.data() + from, text.data() + end, value).ec != std::errc()) return 0;
  return std::isfinite(value) ? value : 0;
}

}  // namespace mediaplayers

using mediaplayers::EventText;
using mediaplayers::LenientNumber;
using mediaplayers::PageAddress;
using mediaplayers::Seconds;
using mediaplayers::SourceLiteral;

namespace SOUI {

namespace {
constexpr const char* kAudioLog = "CAudioDlg";
}  // namespace

CAudioDlg::CAudioDlg() : SHostWnd(u"LAYOUT:AudioXml") {}

BOOL CAudioDlg::OnInitDialog(HWND, LPARAM) {
  SetWindowPos(HWND_TOPMOST, 200, 200, 0, 0, SWP_NOSIZE);
  m_pWebView = FindChildByName2<SCefWebView>(u"CefBrowser1");
  if (m_pWebView) {
    m_pWebView->LoadURL(PageAddress("html/audio.html"));
    m_pWebView->subscribeEvent(EventWebViewNotify::EventID, [this](EventArgs* e) { return OnPageEvent(e); });
  }
  return TRUE;
}

// Without a web view, as before OnInitDialog, the script is dropped silently.
void CAudioDlg::Run(const std::string& script) {
  std::u16string wide;
  AnsiToWideStr(script, wide);
  if (m_pWebView) m_pWebView->ExecuteJavaScript(wide);
}

// Loads the file but neither shows the window nor starts playback. The script uses audio_item
// without declaring it, so the page or an earlier script must have made it a global.
void CAudioDlg::ReloadAudio(const std::string& fileName) {
  m_fileName = fileName;
  const std::string uid = m_pConnect ? AnsiToUtf8(m_pConnect->getCurrentLesson().uid.toString()) : std::string();
  const std::string storage = mediaplayers::LessonFileStorage();
  LogInfo(kAudioLog, "[ReloadAudio ---FILE_NMAE]:%s", fileName.c_str());
  LogInfo(kAudioLog, "[ReloadAudio ---在线音乐路径]:%s", (storage + uid + "/" + fileName).c_str());
  Run("var source=document.getElementsByTagName('source');source[0].src=" + SourceLiteral(storage, uid, fileName) +
      ";audio_item.load();");
}

// Blocks only the mouse: scripts can still play, pause and seek. The empty value removes the
// inline style again.
void CAudioDlg::EnableAudio(bool enable) {
  Run(std::string("var audio_div = document.getElementById('audio_div');audio_div.style.setProperty('pointer-events', ") +
      (enable ? "''" : "'none'") + ")");
  LogInfo(kAudioLog, enable ? "EnableAudio" : "disableAudio");
}

// Codes 3 and 4 mean the reverse of those in ApplyVideoOperation, so the two switches cannot be
// merged. Other codes are ignored, and position matters only for a seek.
void CAudioDlg::ApplyAudioOperation(int op, double position) {
  switch (op) {
    case 1: Run("var audio_item = document.getElementById('audio');audio_item.play();"); break;
    case 2: Run("var audio_item = document.getElementById('audio');audio_item.pause();"); break;
    case 3: CloseAudio(); break;
    case 4: Run("var audio_item = document.getElementById('audio');audio_item.currentTime = " + Seconds(position) + ";"); break;
    default: break;
  }
}

// load() with the blank source ends the current playback. The window is hidden, not destroyed, and
// nothing is sent, so a close received from the other side is not echoed.
void CAudioDlg::CloseAudio() {
  Run("var source=document.getElementsByTagName('source');source[0].src=\" \";audio_item.load();");
  AnimateHostWindow(200, AW_HIDE | AW_BLEND);
}

bool CAudioDlg::OnPageEvent(EventArgs* e) {
  auto* notify = static_cast<EventWebViewNotify*>(e);
  // Only the controlling side speaks for both.
  if (!m_bControl || notify->Arguments.empty() || !m_pConnect) return true;
  // The first argument names the event; AudioPos carries the position in the second, and a missing
  // one counts as 0.
  const std::string event = EventText(notify->Arguments[0]);
  if (event == "AudioPos") {
    const double position = notify->Arguments.size() > 1 ? LenientNumber(EventText(notify->Arguments[1])) : 0;
    m_pConnect->sendAudioStatus(m_fileName, ConnectManager::AUDIO_OPERATOR_DRAGTIME, position);
  } else if (event == "AudioPlay") {
    m_pConnect->sendAudioStatus(m_fileName, ConnectManager::AUDIO_OPERATOR_PLAY, 0);
  } else if (event == "AudioPause") {
    m_pConnect->sendAudioStatus(m_fileName, ConnectManager::AUDIO_OPERATOR_PAUSE, 0);
  } else if (event == "AudioClose") {
    // This side reports the close itself, because CloseAudio works only locally.
    m_pConnect->sendAudioStatus(m_fileName, ConnectManager::AUDIO_OPERATOR_CLOSE, 0);
    CloseAudio();
  }
  return true;
}

}  // namespace SOUI

namespace {
constexpr const char* kVideoLog = "CVideo";
}  // namespace

CVideo::CVideo() : SHostWnd(u"LAYOUT:VideoXML") {}

BOOL CVideo::OnInitDialog(HWND, LPARAM) {
  m_pWebView = FindChildByName2<SCefWebView>(u"videoBrowser");
  if (m_pWebView) {
    m_pWebView->LoadURL(PageAddress("html/video.html"));
    m_pWebView->subscribeEvent(EventWebViewNotify::EventID, [this](EventArgs* e) { return OnPageEvent(e); });
  }
  return TRUE;
}

void CVideo::Run(const std::string& script) {
  std::u16string wide;
  AnsiToWideStr(script, wide);
  if (m_pWebView) m_pWebView->ExecuteJavaScript(wide);
}

// As in ReloadAudio, the script counts on an existing global, here video_item. Without a
// connection the uid is empty and the address lacks the lesson folder.
void CVideo::ReloadVideo(const std::string& fileName) {
  m_fileName = fileName;
  const std::string uid = m_pConnect ? AnsiToUtf8(m_pConnect->getCurrentLesson().uid.toString()) : std::string();
  const std::string storage = mediaplayers::LessonFileStorage();
  LogInfo(kVideoLog, "[ReloadVideo---onlineVedio Path ]:%s", (storage + uid + "/" + fileName).c_str());
  Run("var source=document.getElementsByTagName('source');source[0].src=" + SourceLiteral(storage, uid, fileName) +
      ";video_item.load();");
}

void CVideo::EnableVideo(bool enable) {
  Run(std::string("var video_div = document.getElementById('Video_div');video_div.style.setProperty('pointer-events', ") +
      (enable ? "''" : "'none'") + ")");
  LogInfo(kVideoLog, enable ? "EnableVedio" : "disableVideo");
}

// Here 3 seeks and 4 closes, unlike the audio codes. Closing goes through CloseVideo, which sends
// nothing back.
void CVideo::ApplyVideoOperation(int op, double position) {
  switch (op) {
    case 1: Run("var video_item = document.getElementById('video');video_item.play();"); break;
    case 2: Run("var video_item = document.getElementById('video');video_item.pause();"); break;
    case 3: Run("var video_item = document.getElementById('video');video_item.currentTime = " + Seconds(position) + ";"); break;
    case 4: CloseVideo(); break;
    default: break;
  }
}

// Local only; whoever closes for both sides calls SendVideoClose as well.
void CVideo::CloseVideo() {
  Run("var source=document.getElementsByTagName('source');source[0].src=\" \";video_item.load();");
  AnimateHostWindow(200, SOUI::AW_HIDE | SOUI::AW_BLEND);
}

void CVideo::SendVideoClose() {
  if (m_pConnect) m_pConnect->sendVideoStatus(m_fileName, ConnectManager::VIDEO_OPERATOR_CLOSE, 0, 0, 0);
}

void CVideo::OnCloseButton() {
  // The side without control cannot close the shared video.
  if (!m_bControl) return;
  SendVideoClose();
  CloseVideo();
}

// Handles no close event, unlike the audio page: the video is closed with the window's own button,
// through OnCloseButton. Without control, whatever the page reports stops here, so operations
// applied from the other side are not sent back.
bool CVideo::OnPageEvent(SOUI::EventArgs* e) {
  auto* notify = static_cast<SOUI::EventWebViewNotify*>(e);
  if (!m_bControl || notify->Arguments.empty() || !m_pConnect) return true;
  const std::string event = EventText(notify->Arguments[0]);
  if (event == "VideoPos") {
    const double position = notify->Arguments.size() > 1 ? LenientNumber(EventText(notify->Arguments[1])) : 0;
    m_pConnect->sendVideoStatus(m_fileName, ConnectManager::VIDEO_OPERATOR_DRAGTIME, position, 0, 0);
  } else if (event == "VideoPlay") {
    m_pConnect->sendVideoStatus(m_fileName, ConnectManager::VIDEO_OPERATOR_PLAY, 0, 0, 0);
  } else if (event == "VideoPause") {
    m_pConnect->sendVideoStatus(m_fileName, ConnectManager::VIDEO_OPERATOR_PAUSE, 0, 0, 0);
  }
  return true;
}
