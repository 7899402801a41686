// The application object: backend choice, resources, window classes, loops.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "soui/export.h"
#include "soui/hostwnd.h"
#include "soui/msgloop.h"
#include "soui/window.h"

namespace SOUI {

class IRealWndHandler;
class UiBackend;

// Resources (layouts, skins, images, strings) from a folder. The folder's
// "uires.idx" maps names to files:
//   <resource><layout><file name="XML_MAINWND" path="layout/main.xml"/></layout>...</resource>
// Names are "TYPE:NAME", compared without case; a name that is not in the
// index is tried as a path relative to the folder. Home thread: any, once set
// up (reads only).
class SOUI_API IResProvider : public IObjRef {
 public:
  virtual bool HasResource(const SStringW& name) const = 0;
  virtual bool GetRawBuffer(const SStringW& name, std::string* out) const = 0;
};

// Home thread: any once Init returned (reads only).
class SOUI_API SResProviderFiles : public IResProvider {
 public:
  bool Init(const std::string& folder);  // false when the index is missing or malformed
  bool HasResource(const SStringW& name) const override;
  bool GetRawBuffer(const SStringW& name, std::string* out) const override;
  const std::string& Folder() const { return folder_; }

 private:
  std::string Resolve(const SStringW& name) const;
  std::string folder_;
  std::map<std::string, std::string> index_;  // "type:name" lower case -> path
};

// A plain value: any thread.
struct SOUI_API SNamedID {
  const char16_t* name;
  int id;
};

enum class BackendKind { Auto, Gtk, Headless };

// The process's one application. Home thread: the thread that makes it,
// which runs the backend (GTK) and whose loop Run drives; set up resources,
// classes and the loop factory there before other threads make windows, which
// then only read these tables. Layout hosts on other threads work headless.
// It may live on any thread; once destroyed, another may be made later on
// another thread, which then runs GTK.
class SOUI_API SApplication {
 public:
  // Auto picks GTK when a display is present and GTK starts, headless
  // otherwise; the environment variable SOUI_BACKEND=headless|gtk overrides.
  explicit SApplication(BackendKind kind = BackendKind::Auto, const SStringW& hostClass = u"SOUIHOST");
  ~SApplication();
  SApplication(const SApplication&) = delete;
  SApplication& operator=(const SApplication&) = delete;

  static SApplication* getSingletonPtr();
  static SApplication& getSingleton() { return *getSingletonPtr(); }

  BackendKind Backend() const { return kind_; }
  bool IsHeadless() const { return kind_ == BackendKind::Headless; }
  UiBackend* GetBackend() const { return backend_.get(); }
  IRenderFactory* GetRenderFactory() const;

  // Adds a provider and loads the UI definition (fonts, strings, colours,
  // skins) it names; false with GetLastUiError() when that fails.
  bool AddResProvider(IResProvider* provider, const SStringW& uidef = u"uidef:xml_init");
  void RemoveResProvider(IResProvider* provider);
  bool LoadSystemNamedResource(IResProvider*) { return true; }
  bool GetRawBuffer(const SStringW& name, std::string* out) const;
  void InitXmlNamedID(const SNamedID* ids, int count, bool sorted = true);
  int GetNamedID(const SStringW& name) const;  // 0 when unknown

  // Window classes by layout name.
  bool RegisterWindowClass(const SWindowFactory& factory, bool replace = true);
  template <class T>
  bool RegisterWindowClass() { return RegisterWindowClass(TplSWindowFactory<T>()); }
  SWindow* CreateWindowByName(const SStringW& className) const;
  bool HasWindowClass(const SStringW& className) const;

  // Tables of the UI definition.
  SStringW GetString(const SStringW& name) const;
  bool GetColor(const SStringW& name, COLORREF* out) const;
  ISkinObj* GetSkin(const SStringW& name) const;
  void AddSkin(const SStringW& name, ISkinObj* skin);
  const FontDesc& GetDefaultFont() const { return defaultFont_; }
  void SetDefaultFont(const FontDesc& f) { defaultFont_ = f; }
  // Resolves "@string/x" and "@color/x" references; other text is returned as is.
  SStringW ResolveText(const SStringW& text) const;
  IBitmap* LoadImage(const SStringW& name) const;

  void SetRealWndHandler(IRealWndHandler* handler);
  IRealWndHandler* GetRealWndHandler() const;
  void SetMsgLoopFactory(IMsgLoopFactory* factory);
  IMsgLoopFactory* GetMsgLoopFactory() const;

  // Runs a loop from the factory until the main window is destroyed.
  int Run(HWND mainWnd);
  HWND GetMainWnd() const { return mainWnd_; }
  void OnWindowDestroyed(HWND hwnd);

  // Milliseconds of the clock that drives timers; tests may install their own.
  using Clock = std::function<std::int64_t()>;
  void SetClock(Clock clock);
  std::int64_t Now() const;
  bool HasCustomClock() const { return static_cast<bool>(clock_); }

 private:
  bool LoadUiDef(const SStringW& name);
  BackendKind kind_;
  std::unique_ptr<UiBackend> backend_;
  std::vector<CAutoRefPtr<IResProvider>> providers_;
  std::map<SStringW, std::unique_ptr<SWindowFactory>> factories_;
  std::map<SStringW, int> namedIds_;
  std::map<SStringW, SStringW> strings_;
  std::map<SStringW, COLORREF> colors_;
  std::map<SStringW, CAutoRefPtr<ISkinObj>> skins_;
  mutable std::map<SStringW, CAutoRefPtr<IBitmap>> images_;
  FontDesc defaultFont_;
  CAutoRefPtr<IRealWndHandler> realWndHandler_;
  CAutoRefPtr<IMsgLoopFactory> loopFactory_;
  HWND mainWnd_ = nullptr;
  SMessageLoop* mainLoop_ = nullptr;
  Clock clock_;
};

}  // namespace SOUI
