// SApplication: backend choice, resources and the UI definition, skins,
// window classes, and the layout loader.
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "backend.h"
#include "queue.h"
#include "soui/app.h"
#include "soui/controls.h"

namespace SOUI {

namespace {
// The constructor stores the application here and the destructor takes it out again. Being atomic
// lets another thread read the pointer whole; it puts no lock on the application's tables.
std::atomic<SApplication*> gApp{nullptr};

// Works byte by byte. The cast to unsigned char matters for UTF-8 text: a byte of 0x80 or more
// could otherwise reach tolower as a negative int, which is undefined.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// An image list: `states` frames side by side.
class SkinImgList : public ISkinObj {
 public:
  // A count below 1 becomes 1, so GetSkinSize has no zero to divide by and Draw has at least one
  // frame to clamp to.
  SkinImgList(IBitmap* bmp, int states, bool vertical) : bmp_(bmp), states_(std::max(1, states)), vertical_(vertical) {}
  void Draw(IRenderTarget* rt, const CRect& rc, int state, int alpha) override {
    if (!bmp_) return;
    CSize s = GetSkinSize();
    // A state past the last frame draws the last one, and a negative state draws the first.
    state = std::min(std::max(state, 0), states_ - 1);
    // A 90 by 20 bitmap with 3 states has frames of 30 by 20, so state 1 is cut from (30, 0, 60,
    // 20). Stacked frames move down by the frame height instead.
    CRect src = vertical_ ? CRect(0, state * s.cy, s.cx, (state + 1) * s.cy)
                          : CRect(state * s.cx, 0, (state + 1) * s.cx, s.cy);
    rt->DrawBitmapStretch(rc, bmp_.get(), src, alpha);
  }
  CSize GetSkinSize() const override {
    if (!bmp_) return {};
    // The division drops the remainder: a bitmap 100 wide with 3 states has frames of 33, and its
    // last pixel column belongs to no frame.
    return vertical_ ? CSize(bmp_->Width(), bmp_->Height() / states_) : CSize(bmp_->Width() / states_, bmp_->Height());
  }
  int GetStates() const override { return states_; }

 private:
  CAutoRefPtr<IBitmap> bmp_;
  int states_;
  bool vertical_;
};

// A colour per state.
class SkinColorRect : public ISkinObj {
 public:
  explicit SkinColorRect(std::vector<COLORREF> colors) : colors_(std::move(colors)) {}
  void Draw(IRenderTarget* rt, const CRect& rc, int state, int) override {
    // Must come before the clamp below: with no colours, size() - 1 would wrap round to a huge
    // index.
    if (colors_.empty()) return;
    // States past the end take the last colour, so a skin given one colour shows it in all states.
    rt->FillSolidRect(rc, colors_[std::min<size_t>(std::max(state, 0), colors_.size() - 1)]);
  }
  CSize GetSkinSize() const override { return {}; }
  int GetStates() const override { return static_cast<int>(colors_.size()); }

 private:
  std::vector<COLORREF> colors_;
};

// The system skins layouts name ("_skin.sys.*"), drawn without images.
class SysGlyphSkin : public ISkinObj {
 public:
  enum Kind { kClose, kMin, kMax, kRestore, kWnd };
  explicit SysGlyphSkin(Kind k) : kind_(k) {}
  void Draw(IRenderTarget* rt, const CRect& rc, int state, int) override {
    // The window background looks the same in all states, so it is finished before the button
    // fills and glyphs are considered.
    if (kind_ == kWnd) { rt->FillSolidRect(rc, RGBA(0xf5, 0xf5, 0xf5)); rt->DrawRectangle(rc, RGBA(0xc8, 0xc8, 0xc8)); return; }
    if (state == kStateHover || state == kStatePushed)
      rt->FillSolidRect(rc, kind_ == kClose ? RGBA(0xe8, 0x11, 0x23) : RGBA(0xd0, 0xd0, 0xd0));
    // The close glyph turns white off the normal state to stand out on its red fill; the other
    // glyphs stay dark on grey.
    COLORREF c = (kind_ == kClose && state != kStateNormal) ? RGBA(255, 255, 255) : RGBA(0x40, 0x40, 0x40);
    // Glyphs are placed by fixed pixel offsets from the centre, so a larger rectangle gives a
    // larger hover fill but the same glyph.
    CPoint m = rc.CenterPoint();
    switch (kind_) {
      case kClose:
        rt->DrawLine(CPoint(m.x - 5, m.y - 5), CPoint(m.x + 5, m.y + 5), c, 1);
        rt->DrawLine(CPoint(m.x - 5, m.y + 5), CPoint(m.x + 5, m.y - 5), c, 1);
        break;
      case kMin: rt->DrawLine(CPoint(m.x - 5, m.y), CPoint(m.x + 5, m.y), c, 1); break;
      case kMax: rt->DrawRectangle(CRect(m.x - 5, m.y - 5, m.x + 6, m.y + 6), c); break;
      case kRestore:
        // The front window is a 9 by 9 frame set low and to the left. The two lines after it are
        // the top and right edges of a second window showing from behind.
        rt->DrawRectangle(CRect(m.x - 5, m.y - 3, m.x + 4, m.y + 6), c);
        rt->DrawLine(CPoint(m.x - 3, m.y - 5), CPoint(m.x + 6, m.y - 5), c, 1);
        rt->DrawLine(CPoint(m.x + 6, m.y - 5), CPoint(m.x + 6, m.y + 4), c, 1);
        break;
      default: break;
    }
  }
  CSize GetSkinSize() const override { return kind_ == kWnd ? CSize() : CSize(45, 30); }
  int GetStates() const override { return 4; }

 private:
  Kind kind_;
};

}  // namespace

// Resources from a folder.

bool SResProviderFiles::Init(const std::string& folder) {
  folder_ = folder;
  // Resolve joins folder and file by plain concatenation, so the slash is added here once. An
  // empty folder stays empty, which leaves paths relative to the working directory.
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
  // Emptied before the file is read: if the index then fails to load, no entries of an earlier
  // folder remain, while folder_ already names the new one.
  index_.clear();
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file((folder_ + "uires.idx").c_str());
  if (!r) {
    SetLastUiError("resource index " + folder_ + "uires.idx: " + r.description());
    return false;
  }
  for (pugi::xml_node type : doc.document_element().children()) {
    for (pugi::xml_node f : type.children()) {
      // The key is the group element's name, a colon and the entry's name, in lower case. An entry
      // named "Main" in a group "LAYOUT" becomes "layout:main". A repeated key keeps the later
      // path.
      std::string key = Lower(std::string(type.name()) + ":" + f.attribute("name").as_string());
      index_[key] = f.attribute("path").as_string();
    }
  }
  return true;
}

// Turns a resource name into a file path; an empty result means that the name is refused. The
// index lookup ignores case, but the fallback keeps the name's own case for the file system.
std::string SResProviderFiles::Resolve(const SStringW& name) const {
  std::string key = Lower(name.ToUtf8());
  auto it = index_.find(key);
  if (it != index_.end()) return folder_ + it->second;
  // Not indexed: a path inside the folder, never outside it.
  std::string rel = name.ToUtf8();
  // Cuts off the type prefix, so an unindexed "layout:xml/main.xml" is looked for as
  // "xml/main.xml" in the folder.
  size_t colon = rel.find(':');
  if (colon != std::string::npos) rel = rel.substr(colon + 1);
  // The test for ".." is a plain substring search, so a name such as "a..b.png" is refused as
  // well.
  if (rel.empty() || rel[0] == '/' || rel.find("..") != std::string::npos) return {};
  return folder_ + rel;
}

// Opens the file instead of trusting the index, so an entry whose file is missing counts as
// absent.
bool SResProviderFiles::HasResource(const SStringW& name) const {
  std::string path = Resolve(name);
  if (path.empty()) return false;
  std::ifstream f(path, std::ios::binary);
  return f.good();
}

// out is written only on success. An empty file is a success and gives an empty string.
bool SResProviderFiles::GetRawBuffer(const SStringW& name, std::string* out) const {
  std::string path = Resolve(name);
  if (path.empty()) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

// SApplication.

SApplication::SApplication(BackendKind kind, const SStringW&) {
  // The environment variable overrides the caller's choice; a value other than these two leaves
  // that choice as it was.
  const char* env = std::getenv("SOUI_BACKEND");
  if (env && std::string(env) == "headless") kind = BackendKind::Headless;
  else if (env && std::string(env) == "gtk") kind = BackendKind::Gtk;
  if (kind == BackendKind::Auto || kind == BackendKind::Gtk) {
    bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    // Auto tries GTK only when a display variable is set, and falls back to headless without a
    // message. An explicit Gtk is tried even without one, and a failure is reported before the
    // fallback.
    if (display || kind == BackendKind::Gtk) backend_ = CreateGtkBackend();
    if (!backend_ && kind == BackendKind::Gtk) std::fprintf(stderr, "[soui] GTK cannot start; running headless\n");
  }
  if (!backend_) backend_ = CreateHeadlessBackend();
  kind_ = backend_->Kind();
  gApp = this;
  detail::SetBackendQueue(detail::CurrentQueue());  // marks this thread as the backend's
  loopFactory_.attach(new SMsgLoopFactory);
  defaultFont_.size = 14;
  // The system skins go in before a UI definition can be loaded, so a definition may replace one
  // by using the same name.
  skins_[u"_skin.sys.btn.close"].attach(new SysGlyphSkin(SysGlyphSkin::kClose));
  skins_[u"_skin.sys.btn.minimize"].attach(new SysGlyphSkin(SysGlyphSkin::kMin));
  skins_[u"_skin.sys.btn.maximize"].attach(new SysGlyphSkin(SysGlyphSkin::kMax));
  skins_[u"_skin.sys.btn.restore"].attach(new SysGlyphSkin(SysGlyphSkin::kRestore));
  skins_[u"_skin.sys.wnd.bkgnd"].attach(new SysGlyphSkin(SysGlyphSkin::kWnd));
}

SApplication::~SApplication() {
  // Skins can hold bitmaps that are also in the image cache, so they let go of them before the
  // cache is emptied.
  skins_.clear();
  images_.clear();
  SApplication* self = this;
  // Clears the pointer only while it still names this object; an application constructed later
  // stays registered.
  gApp.compare_exchange_strong(self, nullptr);
  detail::SetBackendQueue(nullptr);
}

SApplication* SApplication::getSingletonPtr() { return gApp; }
IRenderFactory* SApplication::GetRenderFactory() const { return ::SOUI::GetRenderFactory(); }

bool SApplication::AddResProvider(IResProvider* provider, const SStringW& uidef) {
  if (!provider) return false;
  // The newest provider goes to the front and GetRawBuffer asks in order, so it overrides
  // resources of the same name in older ones. Images already in the cache are not read again.
  providers_.insert(providers_.begin(), CAutoRefPtr<IResProvider>(provider));
  if (uidef.empty()) return true;
  // The definition is looked up through all providers, not just the new one. If loading it fails,
  // the provider stays in the list.
  return LoadUiDef(uidef);
}

// Strings, colours, skins and images already loaded from the provider stay in the application's
// tables.
void SApplication::RemoveResProvider(IResProvider* provider) {
  providers_.erase(std::remove_if(providers_.begin(), providers_.end(),
                                  [&](const CAutoRefPtr<IResProvider>& p) { return p.get() == provider; }),
                   providers_.end());
}

bool SApplication::GetRawBuffer(const SStringW& name, std::string* out) const {
  for (auto& p : providers_)
    if (p->GetRawBuffer(name, out)) return true;
  return false;
}

void SApplication::InitXmlNamedID(const SNamedID* ids, int count, bool) {
  // A name given again takes the new id. Avoid 0 as an id: GetNamedID returns it for an unknown
  // name, and the layout loader then sets no id.
  for (int i = 0; i < count; ++i) namedIds_[ids[i].name] = ids[i].id;
}

int SApplication::GetNamedID(const SStringW& name) const {
  auto it = namedIds_.find(name);
  return it == namedIds_.end() ? 0 : it->second;
}

// The factory is cloned, so the caller's object may go after the call. Without replace, a name
// already registered keeps its factory and the result is false.
bool SApplication::RegisterWindowClass(const SWindowFactory& factory, bool replace) {
  SStringW name = factory.GetName();
  if (!replace && factories_.count(name)) return false;
  factories_[name].reset(factory.Clone());
  return true;
}

SWindow* SApplication::CreateWindowByName(const SStringW& className) const {
  // Registered factories come before the built-in table, so registering "button" changes what
  // layouts get for that element. The caller owns the new window; an unknown name gives nullptr.
  auto it = factories_.find(className);
  if (it != factories_.end()) return it->second->NewWindow();
  static const std::map<SStringW, std::function<SWindow*()>> builtins = {
      {u"window", [] { return new SWindow; }},        {u"div", [] { return new SWindow; }},
      {u"root", [] { return new SWindow; }},          {u"text", [] { return new SStatic; }},
      {u"link", [] { return new SStatic; }},          {u"button", [] { return new SButton; }},
      {u"imgbtn", [] { return new SImageButton; }},   {u"check", [] { return new SCheckBox; }},
      {u"img", [] { return new SImageWnd; }},         {u"icon", [] { return new SImageWnd; }},
      {u"progress", [] { return new SProgress; }},    {u"combobox", [] { return new SComboBox; }},
      {u"tabctrl", [] { return new STabCtrl; }},      {u"page", [] { return new STabPage; }},
      {u"treectrl", [] { return new STreeCtrl; }},    {u"edit", [] { return new SEdit; }},
      {u"richedit", [] { return new SRichEdit; }},    {u"caption", [] { return new SCaption; }},
      {u"panel", [] { return new SPanel; }},          {u"scrollview", [] { return new SPanel; }},
      {u"realwnd", [] { return new SRealWnd; }},
  };
  auto b = builtins.find(className);
  return b == builtins.end() ? nullptr : b->second();
}

bool SApplication::HasWindowClass(const SStringW& className) const {
  // Finds out by making a window and deleting it, so the class's constructor and destructor run on
  // each query.
  SWindow* w = CreateWindowByName(className);
  delete w;
  return w != nullptr;
}

// An unknown name and an entry with empty text both give an empty string.
SStringW SApplication::GetString(const SStringW& name) const {
  auto it = strings_.find(name);
  return it == strings_.end() ? SStringW() : it->second;
}

bool SApplication::GetColor(const SStringW& name, COLORREF* out) const {
  auto it = colors_.find(name);
  if (it == colors_.end()) return false;
  *out = it->second;
  return true;
}

ISkinObj* SApplication::GetSkin(const SStringW& name) const {
  auto it = skins_.find(name);
  return it == skins_.end() ? nullptr : it->second.get();
}

void SApplication::AddSkin(const SStringW& name, ISkinObj* skin) { skins_[name].reset(skin); }

SStringW SApplication::ResolveText(const SStringW& text) const {
  // A reference whose name is not in the table comes back unchanged, so the raw "@string/..." text
  // is what the user sees. The replacement is not resolved again if it is itself a reference.
  if (text.rfind(u"@string/", 0) == 0) {
    auto it = strings_.find(text.substr(8));
    if (it != strings_.end()) return it->second;
  } else if (text.rfind(u"@color/", 0) == 0) {
    auto it = colors_.find(text.substr(7));
    if (it != colors_.end()) {
      char buf[16];
      // Writes bits 16 to 23, 8 to 15 and 0 to 7, then the top byte: 0xFF112233 becomes
      // "#112233ff".
      std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", (it->second >> 16) & 0xFF, (it->second >> 8) & 0xFF,
                    it->second & 0xFF, it->second >> 24);
      return SStringW::FromUtf8(buf);
    }
  }
  return text;
}

// The result is borrowed from the cache, which keeps the reference. Failures are not cached, so a
// missing image is searched for again on the next call.
IBitmap* SApplication::LoadImage(const SStringW& name) const {
  auto it = images_.find(name);
  if (it != images_.end()) return it->second.get();
  std::string data;
  if (!GetRawBuffer(name, &data)) return nullptr;
  IBitmap* bmp = nullptr;
  ::SOUI::GetRenderFactory()->CreateBitmap(&bmp);
  if (!bmp->LoadFromMemory(data.data(), data.size())) {
    // The bitmap is not in the cache yet, so this function still has to release it.
    bmp->Release();
    return nullptr;
  }
  images_[name].attach(bmp);
  return bmp;
}

// Entries are added to the tables already there, replacing those of the same name. When a later
// table fails, what the earlier ones loaded stays in place although the result is false.
bool SApplication::LoadUiDef(const SStringW& name) {
  std::string xml;
  if (!GetRawBuffer(name, &xml)) {
    SetLastUiError("UI definition \"" + name.ToUtf8() + "\" not found in the resources");
    return false;
  }
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size());
  if (!r) {
    SetLastUiError("UI definition \"" + name.ToUtf8() + "\": malformed XML at offset " +
                   std::to_string(r.offset) + ": " + r.description());
    return false;
  }
  // Each table is inline or in a resource named by "src".
  auto table = [&](pugi::xml_node node, pugi::xml_document* holder) -> pugi::xml_node {
    const char* src = node.attribute("src").as_string();
    if (!*src) return node;
    std::string buf;
    if (!GetRawBuffer(SStringW::FromUtf8(src), &buf) || !holder->load_buffer(buf.data(), buf.size())) {
      SetLastUiError(std::string("UI definition table \"") + src + "\" cannot be read");
      return pugi::xml_node();
    }
    return holder->document_element();
  };
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node n : root.children()) {
    std::string kind = Lower(n.name());
    // Owns the parsed tree of an external table. The node that table() returns points into it, so
    // it has to live until the entries below are read.
    pugi::xml_document holder;
    if (kind == "font") {
      defaultFont_.face = SStringW::FromUtf8(n.attribute("face").as_string());
      // A font element without a size keeps the current size, 14 to begin with.
      if (n.attribute("size")) defaultFont_.size = n.attribute("size").as_int();
      continue;
    }
    pugi::xml_node t = table(n, &holder);
    if (!t) return false;
    for (pugi::xml_node e : t.children()) {
      // An entry can be written in two ways: name="ok" value="OK" as attributes, or an element
      // called ok with OK as its text. Both give the same key and value.
      SStringW key = SStringW::FromUtf8(e.attribute("name") ? e.attribute("name").as_string() : e.name());
      SStringW value = SStringW::FromUtf8(e.attribute("value") ? e.attribute("value").as_string() : e.text().as_string());
      // A colour that ParseColor rejects is left out without an error.
      if (kind == "string") strings_[key] = value;
      else if (kind == "color") { COLORREF c; if (ParseColor(value, &c)) colors_[key] = c; }
      else if (kind == "skin") {
        std::string type = Lower(e.name());
        SStringW skinName = SStringW::FromUtf8(e.attribute("name").as_string());
        if (type == "colorrect") {
          std::vector<COLORREF> colors;
          // The order of this list sets the state numbers, as the skin picks a colour by its
          // index. Giving just "normal" makes a skin with the same colour in all states.
          for (const char* a : {"normal", "hover", "pushed", "disable"}) {
            COLORREF c;
            if (e.attribute(a) && ParseColor(SStringW::FromUtf8(e.attribute(a).as_string()), &c)) colors.push_back(c);
          }
          skins_[skinName].attach(new SkinColorRect(colors));
          continue;
        }
        IBitmap* bmp = LoadImage(SStringW::FromUtf8(e.attribute("src").as_string()));
        if (!bmp) {
          // The error text is set but loading goes on, so a true result from LoadUiDef can still
          // leave a message about a skin.
          SetLastUiError(std::string("skin \"") + e.attribute("name").as_string() + "\": image \"" +
                         e.attribute("src").as_string() + "\" not found");
          continue;  // a missing image leaves that skin out, as a missing file would
        }
        // Without attributes the image is one frame. Skins that name the same image share the
        // cached bitmap.
        skins_[skinName].attach(new SkinImgList(bmp, e.attribute("states").as_int(1), e.attribute("vertical").as_bool()));
      }
    }
  }
  return true;
}

void SApplication::SetRealWndHandler(IRealWndHandler* handler) { realWndHandler_.reset(handler); }
IRealWndHandler* SApplication::GetRealWndHandler() const { return realWndHandler_.get(); }
// A null factory is ignored, which lets Run use loopFactory_ without a check.
void SApplication::SetMsgLoopFactory(IMsgLoopFactory* factory) { if (factory) loopFactory_.reset(factory); }
IMsgLoopFactory* SApplication::GetMsgLoopFactory() const { return loopFactory_.get(); }

int SApplication::Run(HWND mainWnd) {
  if (!IsWindow(mainWnd)) return -1;
  // Set before the loop starts, so that OnWindowDestroyed can recognise the main window and end
  // the loop.
  mainWnd_ = mainWnd;
  SMessageLoop* loop = loopFactory_->CreateMsgLoop();
  mainLoop_ = loop;
  int code = loop->Run();
  // Cleared before the loop is destroyed, so a window destroyed later does not call Quit on a loop
  // that is gone.
  mainLoop_ = nullptr;
  loopFactory_->DestoryMsgLoop(loop);
  return code;
}

void SApplication::OnWindowDestroyed(HWND hwnd) {
  // The second test keeps a null handle from matching when no main window is set.
  if (hwnd == mainWnd_ && mainWnd_) {
    mainWnd_ = nullptr;
    if (mainLoop_) mainLoop_->Quit(0);
  }
}

void SApplication::SetClock(Clock clock) { clock_ = std::move(clock); }
// Milliseconds from an arbitrary start, so only differences mean something; changes of the system
// time do not affect them. A clock given to SetClock replaces this source, and an empty one brings
// it back.
std::int64_t SApplication::Now() const {
  if (clock_) return clock_();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The layout loader.

class LayoutLoader {
 public:
  static bool Load(const SStringW& name, SWindow* root, CSize* size, SStringW* title,
                   std::map<SStringW, SStringW>* hostAttrs) {
    SApplication& app = SApplication::getSingleton();
    std::string xml;
    if (!app.GetRawBuffer(name, &xml)) {
      SetLastUiError("layout \"" + name.ToUtf8() + "\" not found in the resources");
      return false;
    }
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size());
    if (!r) {
      SetLastUiError("layout \"" + name.ToUtf8() + "\": malformed XML at offset " + std::to_string(r.offset) + ": " +
                     r.description());
      return false;
    }
    pugi::xml_node top = doc.document_element();
    for (pugi::xml_attribute a : top.attributes()) {
      SStringW key = SStringW::FromUtf8(a.name()).MakeLower();
      (*hostAttrs)[key] = SStringW::FromUtf8(a.value());
    }
    // A missing width or height reads as 0. A "size" attribute such as "600,400" is applied
    // afterwards and wins over both.
    size->cx = top.attribute("width").as_int();
    size->cy = top.attribute("height").as_int();
    if (top.attribute("size")) std::sscanf(top.attribute("size").as_string(), "%d,%d", &size->cx, &size->cy);
    *title = app.ResolveText(SStringW::FromUtf8(top.attribute("title").as_string()));
    pugi::xml_node rootNode = top.child("root");
    // Without a root element the top element's children are the content, and its attributes go to
    // hostAttrs but not to the root window.
    pugi::xml_node content = rootNode ? rootNode : top;
    if (rootNode) {
      for (pugi::xml_attribute a : rootNode.attributes())
        root->SetAttribute(SStringW::FromUtf8(a.name()), SStringW::FromUtf8(a.value()), true);
    }
    std::string error;
    // On failure the children of root built before the faulty one stay in it, so the caller has to
    // deal with a partly filled root.
    if (!CreateChildren(content, root, name, &error)) {
      SetLastUiError(error);
      return false;
    }
    return true;
  }

 // A layout fragment (one element and its children) inserted into parent at index.
  static SWindow* CreateFragment(const std::string& xml, SWindow* parent, int index, std::string* error) {
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size());
    if (!r) {
      *error = "malformed XML at offset " + std::to_string(r.offset) + ": " + r.description();
      return nullptr;
    }
    return CreateOne(doc.document_element(), parent, index, u"fragment", error);
  }

 private:
  static bool CreateChildren(pugi::xml_node node, SWindow* parent, const SStringW& layout, std::string* error) {
    for (pugi::xml_node child : node.children()) {
      // Text nodes are passed over here; CreateOne reads them as the window's text.
      if (child.type() != pugi::node_element) continue;
      // Has to come first: an element such as "items" is not a window class, and CreateOne would
      // fail the whole layout over it.
      if (SpecialChild(child, parent)) continue;
      if (!CreateOne(child, parent, -1, layout, error)) return false;
    }
    return true;
  }

  // Builds one element with its subtree, or returns nullptr with the error set and nothing of that
  // subtree left in parent.
  static SWindow* CreateOne(pugi::xml_node child, SWindow* parent, int index, const SStringW& layout,
                            std::string* error) {
    SApplication& app = SApplication::getSingleton();
    SStringW cls = SStringW::FromUtf8(child.name());
    SWindow* w = app.CreateWindowByName(cls);
    if (!w) {
      *error = "layout \"" + layout.ToUtf8() + "\": unknown window class \"" + cls.ToUtf8() + "\" at offset " +
               std::to_string(child.offset_debug());
      return nullptr;
    }
    // From here on the parent holds the window, which is why the failure path below goes through
    // DestroyChild.
    parent->InsertChild(w, index);
    for (pugi::xml_attribute a : child.attributes())
      w->SetAttribute(SStringW::FromUtf8(a.name()), SStringW::FromUtf8(a.value()), true);
    // Runs after the attributes are applied, since the name comes from them. An explicit id wins
    // over the named one.
    if (!child.attribute("id") && !w->GetName().empty()) {
      int id = app.GetNamedID(w->GetName());
      if (id) w->SetID(id);
    }
    std::string text = child.text().as_string();
    // A text attribute wins over text inside the element. Trimming removes the line breaks and
    // indentation of the layout source.
    if (!text.empty() && !child.attribute("text")) w->SetWindowText(app.ResolveText(SStringW::FromUtf8(Trim(text))));
    if (!CreateChildren(child, w, layout, error)) {
      parent->DestroyChild(w);
      return nullptr;
    }
    // Called after the children are built, so a window hears it with its subtree complete and
    // after its children have.
    w->OnInitFinished();
    return w;
  }

  static std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    // For a line break, two spaces and "OK", a is 3 and b is 4, so 2 characters are kept. Text of
    // blanks alone has no first character and gives an empty string.
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  }

  // Items of lists written inside their control.
  static bool SpecialChild(pugi::xml_node child, SWindow* parent) {
    std::string n = Lower(child.name());
    if (auto* combo = dynamic_cast<SComboBox*>(parent)) {
      // These elements count as handled even with no items in them, so nothing inside becomes a
      // child window of the combo box.
      if (n == "items" || n == "liststyle" || n == "editstyle") {
        for (pugi::xml_node item : child.children("item"))
          combo->InsertItem(-1, SStringW::FromUtf8(item.attribute("text").as_string()), item.attribute("icon").as_int(),
                            item.attribute("data").as_llong());
        return true;
      }
    }
    if (auto* tree = dynamic_cast<STreeCtrl*>(parent)) {
      if (n == "data" || n == "items") {
        // A std::function because the lambda calls itself by name. Each item is inserted before
        // its nested items, as they need its handle as their parent.
        std::function<void(pugi::xml_node, HSTREEITEM)> add = [&](pugi::xml_node x, HSTREEITEM p) {
          for (pugi::xml_node item : x.children("item")) {
            HSTREEITEM h = tree->InsertItem(SStringW::FromUtf8(item.attribute("text").as_string()),
                                            item.attribute("img").as_int(), item.attribute("selImg").as_int(),
                                            item.attribute("data").as_llong(), p);
            add(item, h);
          }
        };
        // The outermost items hang from the tree's root; deeper ones follow the nesting of the
        // XML.
        add(child, STreeCtrl::STVI_ROOT);
        return true;
      }
    }
    return false;
  }
};

namespace detail {
bool LoadLayoutInto(const SStringW& name, SWindow* root, SHostWnd*, CSize* size, SStringW* title,
                    std::map<SStringW, SStringW>* hostAttrs) {
  return LayoutLoader::Load(name, root, size, title, hostAttrs);
}
// The new window is already inserted in parent when this returns, so the caller must not delete
// it.
SWindow* CreateChildFromXml(const std::string& xml, SWindow* parent, int index, std::string* error) {
  return LayoutLoader::CreateFragment(xml, parent, index, error);
}
}  // namespace detail

}  // namespace SOUI
