// Message boxes (a dialog of the layer itself) and the file-open dialog.
#include <cstdlib>
#include <mutex>

#include "backend.h"
#include "soui/app.h"
#include "soui/controls.h"
#include "soui/dialogs.h"

namespace SOUI {

namespace {

// Set by the headless driver on one thread, read by dialogs on any: copied under the lock.
std::mutex gHookMu;
DialogAnswerer gAnswerer;
std::function<void(SHostDialog&)> gModalHook;

// Returns a copy so the lock is already released when the answerer runs. std::mutex is not
// recursive, so a callback that calls SetDialogAnswerer would deadlock if it ran under gHookMu.
DialogAnswerer Answerer() {
  std::lock_guard<std::mutex> lock(gHookMu);
  return gAnswerer;
}

std::function<void(SHostDialog&)> ModalHook() {
  std::lock_guard<std::mutex> lock(gHookMu);
  return gModalHook;
}

// IDOK and IDYES share one slot, IDCANCEL and IDNO the other. The WM_INITDIALOG handler has to
// hide the unused pair, or buttons would lie on top of each other.
constexpr const char* kMsgBoxLayout = R"(<SOUI width="380" height="170" title="">
  <root colorBkgnd="#ffffff" colorBorder="#c8c8c8">
    <caption pos="0,0,-0,32" colorBkgnd="#f0f0f0">
      <text name="msgtitle" pos="10,0,-10,-0"/>
    </caption>
    <text name="msgtext" pos="16,44,-16,-52" multiLines="1" valign="top"/>
    <button name="IDOK" pos="-196,-42,@84,@30">确定</button>
    <button name="IDCANCEL" pos="-100,-42,@84,@30">取消</button>
    <button name="IDYES" pos="-196,-42,@84,@30">是</button>
    <button name="IDNO" pos="-100,-42,@84,@30">否</button>
  </root>
</SOUI>)";

class SysResProvider : public IResProvider {
 public:
  // The name is lowered before the comparison, so any letter case matches; the literal itself must
  // stay in lower case.
  bool HasResource(const SStringW& name) const override { return name.MakeLower() == u"layout:sys_xml_msgbox"; }
  bool GetRawBuffer(const SStringW& name, std::string* out) const override {
    if (!HasResource(name)) return false;
    *out = kMsgBoxLayout;
    return true;
  }
};

class MessageBoxDlg : public SHostDialog {
 public:
  MessageBoxDlg(const SStringW& text, const SStringW& caption, UINT type)
      : SHostDialog(SStringW(u"layout:sys_xml_msgbox")), text_(text), caption_(caption), type_(type) {}

  BOOL ProcessWindowMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result, DWORD id) override {
    if (msg == WM_INITDIALOG) {
      if (SWindow* t = FindChildByName(u"msgtext")) t->SetWindowText(text_);
      if (SWindow* t = FindChildByName(u"msgtitle")) t->SetWindowText(caption_);
      SetTitle(caption_);
      // The low four bits choose the button set; other flags in type do not affect the box.
      UINT kind = type_ & 0xF;
      auto show = [&](const char16_t* name, bool v) { if (SWindow* b = FindChildByName(name)) b->SetVisible(v, true); };
      show(u"IDOK", kind == MB_OK || kind == MB_OKCANCEL);
      show(u"IDCANCEL", kind == MB_OKCANCEL);
      show(u"IDYES", kind == MB_YESNO);
      show(u"IDNO", kind == MB_YESNO);
      // A lone OK button moves from the left slot to the right one, which IDCANCEL leaves free
      // here.
      if (kind == MB_OK) {
        if (SWindow* b = FindChildByName(u"IDOK")) b->SetAttribute(u"pos", u"-100,-42,@84,@30");
      }
      result = 0;
      return TRUE;
    }
    // Closing the window counts as the mildest answer the box offers: No for a yes/no box, OK when
    // that is the only button, otherwise Cancel. Returning TRUE keeps the base class from
    // destroying the window, which DoModal does itself after its loop ends.
    if (msg == WM_CLOSE) {
      EndDialog((type_ & 0xF) == MB_YESNO ? IDNO : (type_ & 0xF) == MB_OK ? IDOK : IDCANCEL);
      return TRUE;
    }
    return SHostDialog::ProcessWindowMessage(h, msg, wp, lp, result, id);
  }

  bool _HandleEvent(EventArgs* e) override {
    // The base class only knows OK and Cancel, so Yes and No are ended here and the rest is passed
    // on.
    if (e->GetID() == EVT_CMD && e->nameFrom == u"IDYES") { EndDialog(IDYES); return true; }
    if (e->GetID() == EVT_CMD && e->nameFrom == u"IDNO") { EndDialog(IDNO); return true; }
    return SHostDialog::_HandleEvent(e);
  }

 private:
  SStringW text_, caption_;
  UINT type_;
};

// SOUI_FILE_DIALOG_ANSWERS answers a real process's file dialogs: entries
// separated by ':' are taken in order, an empty entry cancels, and once all
// are used every further dialog is cancelled. A new value starts again.
bool AnswerFromEnvironment(bool* chosen, std::string* path) {
  const char* value = std::getenv("SOUI_FILE_DIALOG_ANSWERS");
  if (!value) return false;
  static std::mutex mu;
  static std::string answers;
  static size_t next = 0;
  static bool started = false;
  std::lock_guard<std::mutex> lock(mu);
  // The position belongs to one value of the variable, so a changed value is read from its first
  // entry.
  if (!started || answers != value) {
    answers = value;
    next = 0;
    started = true;
  }
  *chosen = false;
  // After the last entry next stands one past the end. With "a.txt::b.txt" (12 characters) the
  // calls give a.txt (next 6), a cancel (next 7), b.txt (next 13), and from then on 13 > 12
  // cancels.
  if (next > answers.size()) return true;
  size_t end = answers.find(':', next);
  if (end == std::string::npos) end = answers.size();
  const std::string entry = answers.substr(next, end - next);
  next = end + 1;
  if (!entry.empty()) {
    *chosen = true;
    *path = entry;
  }
  // True means the question was settled, even by a cancel, so SFileOpenDialog does not go on to
  // the backend.
  return true;
}

}  // namespace

void SetDialogAnswerer(DialogAnswerer answerer) {
  std::lock_guard<std::mutex> lock(gHookMu);
  gAnswerer = std::move(answerer);
}

// The installed answerer is asked first and may settle the box without any window or application;
// only when it declines is a real modal dialog built.
int SMessageBox(HWND owner, const SStringW& text, const SStringW& caption, UINT type) {
  int answer = IDOK;
  DialogAnswerer answerer = Answerer();
  if (answerer.messageBox && answerer.messageBox(owner, text, caption, type, &answer)) return answer;
  SApplication* app = SApplication::getSingletonPtr();
  if (!app) return IDCANCEL;
  // Each application gets the box's layout once (tests make several applications).
  std::string layout;
  if (!app->GetRawBuffer(u"layout:sys_xml_msgbox", &layout)) {
    auto* provider = new SysResProvider;
    app->AddResProvider(provider, SStringW());
    provider->Release();
  }
  MessageBoxDlg dlg(text, caption, type);
  INT_PTR r = dlg.DoModal(owner);
  // DoModal gives -1 when the window could not be created, which callers see as Cancel.
  return r < 0 ? IDCANCEL : static_cast<int>(r);
}

// Asks the answerer, then the environment variable, then the backend; the first to settle the
// question wins. The first two write *path only when a file was chosen, so a cancel leaves the
// caller's string alone.
bool SFileOpenDialog(const FileOpenRequest& request, std::string* path) {
  bool chosen = false;
  std::string p;
  DialogAnswerer answerer = Answerer();
  if (answerer.fileOpen && answerer.fileOpen(request, &chosen, &p)) {
    if (chosen) *path = p;
    return chosen;
  }
  if (AnswerFromEnvironment(&chosen, &p)) {
    if (chosen) *path = p;
    return chosen;
  }
  SApplication* app = SApplication::getSingletonPtr();
  if (!app) return false;
  return app->GetBackend()->RunFileOpen(request, path);
}

namespace detail {
void SetModalHook(std::function<void(SHostDialog&)> hook) {
  std::lock_guard<std::mutex> lock(gHookMu);
  gModalHook = std::move(hook);
}
// Called from the task that SHostDialog::DoModal posts. The hook runs on a copy, outside the lock,
// so it may open another dialog or replace the hook.
void RunModalHook(SHostDialog& dlg) {
  if (auto hook = ModalHook()) hook(dlg);
}
}  // namespace detail

}  // namespace SOUI
