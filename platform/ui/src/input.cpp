// Keyboard and mouse state, mouse-leave tracking and cursors.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <map>

#include "backend.h"
#include "queue.h"
#include "soui/app.h"

namespace SOUI {
namespace detail {
namespace {

// Answers questions about keys, the pointer and cursors from several kinds of state. Asynchronous
// and lock keys are process-wide atomics stored through the setters, while the keys as of the last
// message taken come from the thread's queue. Cursors are made on first use and shared by the
// process under gCursorMu; the current cursor and the host under the mouse are kept per thread.
// Leave tracking runs on the window's thread, since it changes that thread's queue.
std::atomic<int> gAsyncKeys{0};
std::atomic<int> gLockKeys{0};
thread_local HCURSOR tCursor = nullptr;
thread_local HWND tMouseHost = nullptr;

// Uses the same bits as NoteInput, 1 for Shift and 2 for Ctrl; 0 means the key is not tracked, and
// the state functions then report it as up.
int KeyBit(int vk) { return vk == static_cast<int>(VK_SHIFT) ? 1 : vk == static_cast<int>(VK_CONTROL) ? 2 : 0; }

// Standard cursors by number and resource cursors by name; created once,
// kept for the process (the tables are never destroyed, so handles stay good
// until the very end).
std::mutex gCursorMu;
auto& gStandard = *new std::map<std::uintptr_t, SCursorTag*>;
auto& gNamed = *new std::map<std::string, SCursorTag*>;

SCursorTag* StandardCursor(std::uintptr_t id) {
  static const std::uintptr_t known[] = {32512, 32513, 32514, 32515, 32646, 32649};
  // Checked before the table is touched, so an unknown number gives null and leaves no empty entry
  // behind.
  if (std::find(std::begin(known), std::end(known), id) == std::end(known)) return nullptr;
  std::lock_guard<std::mutex> lock(gCursorMu);
  SCursorTag*& c = gStandard[id];
  if (!c) {
    c = new SCursorTag;
    c->standard = static_cast<int>(id);
  }
  return c;
}

SCursorTag* DecodeCursor(const std::string& data) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()), data.size(), nullptr);
  // The loader has to be closed before its last reference goes, even after a failed write, so the
  // call stands before the && where it cannot be skipped.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  SCursorTag* c = nullptr;
  if (pb) {
    c = new SCursorTag;
    // The loader owns the pixbuf; without a reference of its own the cursor would lose the image
    // at the unref below.
    c->image = GDK_PIXBUF(g_object_ref(pb));
    // The .cur reader gives the hot spot as options.
    if (const gchar* x = gdk_pixbuf_get_option(pb, "x_hot")) c->hotX = std::atoi(x);
    if (const gchar* y = gdk_pixbuf_get_option(pb, "y_hot")) c->hotY = std::atoi(y);
  }
  g_object_unref(loader);
  return c;
}

SCursorTag* ResourceCursor(const SStringW& name) {
  // A name without a type gets the cursor type: "hand" becomes "cursor:hand", while a name with a
  // colon is kept. The lower-case key makes names differing only in case share one handle.
  SStringW resName = name.find(u':') == SStringW::npos ? SStringW(SStringW(u"cursor:") + name) : name;
  std::string key = resName.MakeLower().ToUtf8();
  {
    // Held only for the lookup, so other threads are not kept waiting while the image is read and
    // decoded. A failed load is not remembered and is tried again next time.
    std::lock_guard<std::mutex> lock(gCursorMu);
    auto it = gNamed.find(key);
    if (it != gNamed.end()) return it->second;
  }
  SApplication* app = SApplication::getSingletonPtr();
  std::string data;
  if (!app || !app->GetRawBuffer(resName, &data)) {
    SetLastUiError("cursor \"" + name.ToUtf8() + "\" not found in the resources");
    return nullptr;
  }
  SCursorTag* c = DecodeCursor(data);
  if (!c) {
    SetLastUiError("cursor \"" + name.ToUtf8() + "\" is not an image");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gCursorMu);
  SCursorTag*& slot = gNamed[key];
  if (slot) {  // another thread loaded it meanwhile: keep one handle per name
    g_object_unref(c->image);
    delete c;
  } else {
    slot = c;
  }
  return slot;
}

}  // namespace

void SetAsyncKeys(int keys) { gAsyncKeys = keys; }
void SetLockKeys(int keys) { gLockKeys = keys; }
int LockKeys() { return gLockKeys.load(); }
int AsyncKeys() { return gAsyncKeys.load(); }

// The reverse of loading, found by comparing handles. Resource names come back in the lower case
// of their key, and an unknown handle gives an empty string.
SStringW CursorNameOf(HCURSOR cursor) {
  if (!cursor) return SStringW();
  static const std::pair<int, const char*> standard[] = {{32512, "IDC_ARROW"}, {32513, "IDC_IBEAM"},
                                                         {32514, "IDC_WAIT"},  {32515, "IDC_CROSS"},
                                                         {32646, "IDC_SIZEALL"}, {32649, "IDC_HAND"}};
  std::lock_guard<std::mutex> lock(gCursorMu);
  for (const auto& s : standard)
    if (cursor->standard == s.first) return SStringW::FromUtf8(s.second);
  for (const auto& n : gNamed) {
    if (n.second != cursor) continue;
    const std::string& key = n.first;  // "cursor:name"
    // "cursor:" has 7 characters, so "cursor:hand" gives "hand"; a key of another type is returned
    // whole.
    return SStringW::FromUtf8(key.compare(0, 7, "cursor:") == 0 ? key.substr(7) : key);
  }
  return SStringW();
}

void SetMouseHost(HWND host) { tMouseHost = host; }
void LeaveMouseHost(HWND host) {
  // A leave that arrives after the mouse has entered another host must not clear that newer one.
  if (tMouseHost == host) tMouseHost = nullptr;
}

}  // namespace detail

using namespace detail;

namespace {
// Bit 1 is Caps Lock and bit 2 stands for any other key passed, so callers should ask only for the
// two toggle keys.
bool LockKeySet(int vk) { return (LockKeys() & (vk == static_cast<int>(VK_CAPITAL) ? 1 : 2)) != 0; }
}  // namespace

bool UiBackend::LockKeyOn(int vk) { return LockKeySet(vk); }

SHORT GetKeyState(int vk) {
  if (vk == static_cast<int>(VK_CAPITAL) || vk == static_cast<int>(VK_NUMLOCK)) {
    // Toggle keys report their state in the low bit.
    SApplication* app = SApplication::getSingletonPtr();
    bool on = app && app->GetBackend() ? app->GetBackend()->LockKeyOn(vk)
                                       : LockKeySet(vk);
    return on ? 1 : 0;
  }
  int bit = KeyBit(vk);
  // The high bit means down and makes the SHORT negative, so both a test for < 0 and a mask with
  // 0x8000 work.
  return (bit && (CurrentQueue()->keys & bit)) ? static_cast<SHORT>(0x8000) : 0;
}

// Unlike GetKeyState this reads the process-wide bits, which do not wait for the thread to take
// its messages.
SHORT GetAsyncKeyState(int vk) {
  int bit = KeyBit(vk);
  return (bit && (AsyncKeys() & bit)) ? static_cast<SHORT>(0x8000) : 0;
}

BOOL GetCursorPos(CPoint* pt) {
  SApplication* app = SApplication::getSingletonPtr();
  if (!pt || !app) return FALSE;
  return app->GetBackend()->GetCursorPos(pt);
}

BOOL TrackMouseEvent(TRACKMOUSEEVENT* tme) {
  if (!tme || tme->cbSize != sizeof(TRACKMOUSEEVENT)) return FALSE;
  HWND hwnd = tme->hwndTrack;
  DWORD flags = tme->dwFlags;
  // Run on the window's thread because leaveTracked is changed without a lock and WindowFromHandle
  // finds only that thread's windows. A window that is gone gives FALSE.
  return static_cast<BOOL>(CallOnOwner(hwnd, [hwnd, flags](SNativeWnd* w) -> LRESULT {
    auto q = CurrentQueue();
    if (flags & TME_CANCEL) {
      if (flags & TME_LEAVE) q->leaveTracked.erase(hwnd);
      return TRUE;
    }
    if (!(flags & TME_LEAVE)) return TRUE;
    SNativeWnd* top = w;
    while (top && !top->IsTopLevel()) top = WindowFromHandle(top->parent_);
    auto* host = dynamic_cast<SHostWnd*>(top);
    if (host == w) {
      // The backend reports every leave of a host; only an absent mouse needs saying now.
      if (!host->PointerWindow()) PostMessage(hwnd, WM_MOUSELEAVE);
      return TRUE;
    }
    // Tracking starts only if the pointer is over this very window; otherwise the leave has
    // already happened and is posted at once, so the caller does not wait for it in vain.
    if (host && host->PointerWindow() == hwnd) q->leaveTracked.insert(hwnd);
    else PostMessage(hwnd, WM_MOUSELEAVE);
    return TRUE;
  }));
}

HCURSOR LoadCursor(void*, const char16_t* name) {
  auto id = reinterpret_cast<std::uintptr_t>(name);
  if (id == 0) return nullptr;
  // Values below 0x10000 are numbers passed in place of a pointer, as on Windows, and must not be
  // read as text: 32512 goes to StandardCursor.
  if (id < 0x10000) return StandardCursor(id);
  return ResourceCursor(SStringW(name));
}

HCURSOR SetCursor(HCURSOR cursor) {
  HCURSOR old = tCursor;
  // Remembered even if no host of this thread has the mouse; it is then not shown now, but
  // GetCursor still returns it.
  tCursor = cursor;
  if (auto* host = dynamic_cast<SHostWnd*>(WindowFromHandle(tMouseHost)))
    if (host->Backend()) host->Backend()->SetCursor(cursor);
  return old;
}

HCURSOR GetCursor() { return tCursor; }

}  // namespace SOUI
