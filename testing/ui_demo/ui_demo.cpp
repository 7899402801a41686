// Shows a host window with each kind of control: `ui_demo [resource folder]`.
// With SOUI_BACKEND=headless and --png FILE it saves the window instead.
#include <cstdio>
#include <cstring>
#include <string>

#include "soui/controls.h"
#include "soui/headless.h"
#include "soui/soui.h"

using namespace SOUI;

namespace {

// The event map turns clicks on named controls into handler calls, and the message map passes what
// it does not take on to SHostWnd. Controls are looked up by name when needed. OnBox, OnFile and
// the combo box report their results through Status.
class DemoWnd : public SHostWnd {
 public:
  DemoWnd() : SHostWnd(u"LAYOUT:demo") {}

  void Status(const SStringW& text) {
    if (SWindow* s = FindChildByName(u"status")) s->SetWindowText(text);
  }
  void OnClose() { DestroyWindow(); }
  void OnMin() { SendMessage(WM_SYSCOMMAND, SC_MINIMIZE); }
  void OnMax() { SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE); }
  void OnRestore() { SendMessage(WM_SYSCOMMAND, SC_RESTORE); }
  void OnBox() {
    int r = SMessageBox(m_hWnd, u"这是一个消息框。", u"提示", MB_OKCANCEL);
    Status(r == IDOK ? u"消息框: 确定" : u"消息框: 取消");
  }
  void OnFile() {
    FileOpenRequest req;
    req.owner = m_hWnd;
    req.filters = {{u"pdf,pptx,ppt,docx,doc", u"*.pdf;*.pptx;*.ppt;*.docx;*.doc"}, {u"All files (*.*)", u"*.*"}};
    std::string path;
    // The path is read only after the dialog returns true; otherwise the fixed text is shown.
    Status(SFileOpenDialog(req, &path) ? SStringW::FromUtf8(path) : SStringW(u"未选择文件"));
  }
  void OnTop() {
    bool top = FindChildByName(u"chk_top")->IsChecked();
    // The four zeros have no effect: SWP_NOMOVE and SWP_NOSIZE keep position and size, so the call
    // changes just the stacking order.
    SetWindowPos(top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  }
  LRESULT OnInit(UINT, WPARAM, LPARAM) {
    if (auto* combo = FindChildByName2<SComboBox>(u"cbx_audio")) {
      // Selected before the subscription below, so this first choice cannot reach the handler.
      combo->SetCurSel(0);
      combo->subscribeEvent(EventCBSelChange::EventID, [this, combo](EventArgs*) {
        Status(u"选择: " + combo->GetLBText(combo->GetCurSel()));
        // Entries 0, 1 and 2 give the values 0, 50 and 100.
        if (auto* p = FindChildByName2<SProgress>(u"progress")) p->SetValue(combo->GetCurSel() * 50);
        return true;
      });
    }
    // This control has a native window with a render target of its own. It is painted here once
    // and then invalidated so that the drawing gets shown.
    if (auto* real = FindChildByName2<SRealWnd>(u"pre_vedio")) {
      HWND h = real->GetRealHwnd();
      if (IRenderTarget* rt = GetWindowRenderTarget(h)) {
        CRect rc;
        ::SOUI::GetClientRect(h, &rc);
        rt->FillSolidRect(rc, RGBA(0x13, 0x13, 0x13));
        rt->DrawText(u"原生子窗口", rc, kAlignCenter | kAlignVCenter | kAlignSingleLine, FontDesc(), RGBA(255, 255, 255));
        ::SOUI::InvalidateRect(h);
      }
    }
    return 0;
  }
  LRESULT OnSize(UINT, WPARAM wp, LPARAM) {
    SWindow* max = FindChildByName(u"btn_max");
    SWindow* restore = FindChildByName(u"btn_restore");
    // Other size types, such as minimised, leave both buttons as they were.
    if (max && restore && (wp == SIZE_MAXIMIZED || wp == SIZE_RESTORED)) {
      max->SetVisible(wp != SIZE_MAXIMIZED);
      restore->SetVisible(wp == SIZE_MAXIMIZED);
    }
    // Marks the message as unhandled so that the map goes on to SHostWnd, which would otherwise
    // miss the resize.
    SetMsgHandled(FALSE);
    return 0;
  }

  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btn_close", OnClose)
    EVENT_NAME_COMMAND(u"btn_min", OnMin)
    EVENT_NAME_COMMAND(u"btn_max", OnMax)
    EVENT_NAME_COMMAND(u"btn_restore", OnRestore)
    EVENT_NAME_COMMAND(u"btn_box", OnBox)
    EVENT_NAME_COMMAND(u"btn_file", OnFile)
    EVENT_NAME_COMMAND(u"chk_top", OnTop)
  EVENT_MAP_END()

  BEGIN_MSG_MAP_EX(DemoWnd)
    MESSAGE_HANDLER_EX(WM_INITDIALOG, OnInit)
    MESSAGE_HANDLER_EX(WM_SIZE, OnSize)
    CHAIN_MSG_MAP(SHostWnd)
  END_MSG_MAP()
};

}  // namespace

int main(int argc, char** argv) {
  std::string res = UI_DEMO_RES;
  std::string png;
  for (int i = 1; i < argc; ++i) {
    // The extra increment consumes the file name: "--png out.png res" saves to out.png and takes
    // res as the folder.
    if (std::strcmp(argv[i], "--png") == 0 && i + 1 < argc) png = argv[++i];
    else res = argv[i];
  }
  SApplication app(png.empty() ? BackendKind::Auto : BackendKind::Headless);
  auto* provider = new SResProviderFiles;
  if (!provider->Init(res) || !app.AddResProvider(provider)) {
    std::fprintf(stderr, "ui_demo: %s\n", GetLastUiError().c_str());
    provider->Release();
    return 1;
  }
  provider->Release();
  DemoWnd wnd;
  if (!wnd.Create(nullptr)) {
    std::fprintf(stderr, "ui_demo: %s\n", GetLastUiError().c_str());
    return 1;
  }
  // Sent before the window is shown, so OnInit has set up the controls by then.
  wnd.SendMessage(WM_INITDIALOG);
  wnd.CenterWindow();
  wnd.ShowWindow(SW_SHOWNORMAL);
  if (!png.empty()) {
    HeadlessDriver driver(app);
    // No message loop runs in this mode, so pending work is pumped here before the picture is
    // taken.
    driver.PumpUntilIdle();
    return driver.SavePng(wnd.m_hWnd, png) ? 0 : 1;
  }
  return app.Run(wnd.m_hWnd);
}
