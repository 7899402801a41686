// The GTK 3 backend: one undecorated GtkWindow per host, painted from the
// host's back buffer; input and input-method text become window messages.
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "backend.h"
#include "queue.h"
#include "soui/msgloop.h"

namespace SOUI {
namespace {

UINT VkFromKeyval(guint kv) {
  if (kv >= GDK_KEY_a && kv <= GDK_KEY_z) return 'A' + (kv - GDK_KEY_a);
  if (kv >= GDK_KEY_A && kv <= GDK_KEY_Z) return 'A' + (kv - GDK_KEY_A);
  if (kv >= GDK_KEY_0 && kv <= GDK_KEY_9) return '0' + (kv - GDK_KEY_0);
  if (kv >= GDK_KEY_F1 && kv <= GDK_KEY_F12) return 0x70 + (kv - GDK_KEY_F1);
  switch (kv) {
    case GDK_KEY_BackSpace: return VK_BACK;
    case GDK_KEY_Tab: case GDK_KEY_ISO_Left_Tab: return VK_TAB;
    case GDK_KEY_Return: case GDK_KEY_KP_Enter: return VK_RETURN;
    case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: return VK_SHIFT;
    case GDK_KEY_Control_L: case GDK_KEY_Control_R: return VK_CONTROL;
    case GDK_KEY_Alt_L: case GDK_KEY_Alt_R: return VK_MENU;
    case GDK_KEY_Escape: return VK_ESCAPE;
    case GDK_KEY_space: return VK_SPACE;
    case GDK_KEY_Page_Up: return VK_PRIOR;
    case GDK_KEY_Page_Down: return VK_NEXT;
    case GDK_KEY_End: return VK_END;
    case GDK_KEY_Home: return VK_HOME;
    case GDK_KEY_Left: return VK_LEFT;
    case GDK_KEY_Up: return VK_UP;
    case GDK_KEY_Right: return VK_RIGHT;
    case GDK_KEY_Down: return VK_DOWN;
    case GDK_KEY_Insert: return VK_INSERT;
    case GDK_KEY_Delete: return VK_DELETE;
    default: return 0;
  }
}

WPARAM MouseKeys(guint state) {
  WPARAM k = 0;
  if (state & GDK_BUTTON1_MASK) k |= MK_LBUTTON;
  if (state & GDK_BUTTON2_MASK) k |= MK_MBUTTON;
  if (state & GDK_BUTTON3_MASK) k |= MK_RBUTTON;
  if (state & GDK_SHIFT_MASK) k |= MK_SHIFT;
  if (state & GDK_CONTROL_MASK) k |= MK_CONTROL;
  return k;
}

int ModifierKeys(guint state) {
  return ((state & GDK_SHIFT_MASK) ? 1 : 0) | ((state & GDK_CONTROL_MASK) ? 2 : 0);
}

// GDK cursors of our cursors, made on first use (GTK thread).
GdkCursor* GdkCursorFor(GdkDisplay* display, HCURSOR cursor) {
  static std::map<HCURSOR, GdkCursor*> cache;
  if (!cursor || cursor->standard == 32512) return nullptr;  // the arrow: the window's default
  auto it = cache.find(cursor);
  if (it != cache.end()) return it->second;
  GdkCursor* c = nullptr;
  if (cursor->image) {
    c = gdk_cursor_new_from_pixbuf(display, cursor->image, cursor->hotX, cursor->hotY);
  } else {
    const char* name = "default";
    switch (cursor->standard) {
      case 32513: name = "text"; break;
      case 32514: name = "wait"; break;
      case 32515: name = "crosshair"; break;
      case 32646: name = "move"; break;
      case 32649: name = "pointer"; break;
      default: break;
    }
    c = gdk_cursor_new_from_name(display, name);
  }
  cache[cursor] = c;
  return c;
}

class GtkBackend;

class GtkHostWindow : public IBackendWindow {
 public:
  GtkHostWindow(SHostWnd* host) : host_(host), hwnd_(host->m_hWnd) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    area_ = gtk_drawing_area_new();
    gtk_widget_set_can_focus(area_, TRUE);
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                     GDK_LEAVE_NOTIFY_MASK | GDK_FOCUS_CHANGE_MASK);
    gtk_container_add(GTK_CONTAINER(window_), area_);
    im_ = gtk_im_multicontext_new();
    g_signal_connect(area_, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(OnButton), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(OnButton), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(area_, "scroll-event", G_CALLBACK(OnScroll), this);
    g_signal_connect(area_, "leave-notify-event", G_CALLBACK(OnLeave), this);
    g_signal_connect(area_, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(area_, "key-release-event", G_CALLBACK(OnKey), this);
    g_signal_connect(area_, "focus-in-event", G_CALLBACK(OnFocus), this);
    g_signal_connect(area_, "focus-out-event", G_CALLBACK(OnFocus), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);
    g_signal_connect(im_, "commit", G_CALLBACK(OnCommit), this);
    gtk_widget_realize(area_);
    gtk_im_context_set_client_window(im_, gtk_widget_get_window(area_));
    gtk_widget_show(area_);
  }
  ~GtkHostWindow() override {
    // Nothing of this object may run once it goes (destroying a focused
    // window sends focus-out), and the input-method context outlives the
    // widget it serves.
    g_signal_handlers_disconnect_by_data(area_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(im_, this);
    gtk_im_context_set_client_window(im_, nullptr);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    g_object_unref(im_);
  }

  void SetVisible(bool visible) override {
    if (visible) {
      gtk_widget_show(window_);
      gtk_widget_grab_focus(area_);
    } else {
      gtk_widget_hide(window_);
    }
  }
  void SetRect(const CRect& rc) override {
    applying_ = true;
    gtk_window_move(GTK_WINDOW(window_), rc.left, rc.top);
    gtk_widget_set_size_request(area_, rc.Width(), rc.Height());
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, rc.Width()), std::max(1, rc.Height()));
    applying_ = false;
  }
  void SetTitle(const SStringW& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.ToUtf8().c_str()); }
  void SetTopmost(bool topmost) override { gtk_window_set_keep_above(GTK_WINDOW(window_), topmost); }
  void Minimize(bool m) override {
    if (m) gtk_window_iconify(GTK_WINDOW(window_));
    else gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void Activate() override { gtk_window_present(GTK_WINDOW(window_)); }
  void Present(const CRect& rc) override { gtk_widget_queue_draw_area(area_, rc.left, rc.top, rc.Width(), rc.Height()); }
  void BeginMoveDrag(CPoint p) override {
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, p.x, p.y, lastTime_);
  }
  void SetCursor(HCURSOR cursor) override {
    if (cursor == cursor_) return;
    cursor_ = cursor;
    GdkWindow* w = gtk_widget_get_window(area_);
    if (w) gdk_window_set_cursor(w, GdkCursorFor(gdk_window_get_display(w), cursor));
  }
  void* NativeWindow() const override { return window_; }

 private:
  void Post(UINT msg, WPARAM wp, LPARAM lp) { PostMessage(hwnd_, msg, wp, lp); }

  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    if (!IsWindow(me->hwnd_)) return TRUE;
    me->host_->PaintNow();
    IBitmap* bmp = me->host_->GetBackBuffer()->GetCurrentBitmap();
    cairo_set_source_surface(cr, bmp->GetSurface(), 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    return TRUE;
  }
  static gboolean OnButton(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    me->lastTime_ = e->time;
    detail::SetAsyncKeys(ModifierKeys(e->state));
    if (e->type == GDK_3BUTTON_PRESS) return TRUE;
    bool press = e->type == GDK_BUTTON_PRESS || e->type == GDK_2BUTTON_PRESS;
    bool dbl = e->type == GDK_2BUTTON_PRESS;
    UINT msg = 0;
    if (e->button == 1) msg = dbl ? WM_LBUTTONDBLCLK : press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    else if (e->button == 2) msg = dbl ? WM_MBUTTONDBLCLK : press ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    else if (e->button == 3) msg = dbl ? WM_RBUTTONDBLCLK : press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    if (!msg) return FALSE;
    if (press) gtk_widget_grab_focus(me->area_);
    me->Post(msg, MouseKeys(e->state), MAKELPARAM(static_cast<int>(e->x), static_cast<int>(e->y)));
    return TRUE;
  }
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    detail::SetAsyncKeys(ModifierKeys(e->state));
    me->Post(WM_MOUSEMOVE, MouseKeys(e->state), MAKELPARAM(static_cast<int>(e->x), static_cast<int>(e->y)));
    return TRUE;
  }
  static gboolean OnScroll(GtkWidget*, GdkEventScroll* e, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    detail::SetAsyncKeys(ModifierKeys(e->state));
    int delta = 0;
    if (e->direction == GDK_SCROLL_UP) delta = 120;
    else if (e->direction == GDK_SCROLL_DOWN) delta = -120;
    else if (e->direction == GDK_SCROLL_SMOOTH) delta = static_cast<int>(-e->delta_y * 120);
    if (delta) me->Post(WM_MOUSEWHEEL, MAKEWPARAM(static_cast<int>(MouseKeys(e->state)), delta),
                        MAKELPARAM(static_cast<int>(e->x), static_cast<int>(e->y)));
    return TRUE;
  }
  static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer self) {
    static_cast<GtkHostWindow*>(self)->Post(WM_MOUSELEAVE, 0, 0);
    return FALSE;
  }
  static gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    bool press = e->type == GDK_KEY_PRESS;
    UINT vk = VkFromKeyval(e->keyval);
    // The event's state is from before the key: apply the key itself.
    int keys = ModifierKeys(e->state);
    detail::SetLockKeys(((e->state & GDK_LOCK_MASK) ? 1 : 0) | ((e->state & GDK_MOD2_MASK) ? 2 : 0));
    int bit = vk == VK_SHIFT ? 1 : vk == VK_CONTROL ? 2 : 0;
    detail::SetAsyncKeys(press ? (keys | bit) : (keys & ~bit));
    bool alt = (e->state & GDK_MOD1_MASK) != 0;
    if (vk) me->Post(press ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP), vk, 1);
    if (!press) return TRUE;
    if ((e->state & GDK_CONTROL_MASK) && vk >= 'A' && vk <= 'Z') {
      me->Post(WM_CHAR, vk - 'A' + 1, 1);  // control characters, as typed on Windows
      return TRUE;
    }
    if (gtk_im_context_filter_keypress(me->im_, e)) return TRUE;
    if (vk == VK_RETURN || vk == VK_BACK || vk == VK_TAB || vk == VK_ESCAPE) me->Post(WM_CHAR, vk, 1);
    return TRUE;
  }
  static gboolean OnFocus(GtkWidget*, GdkEventFocus* e, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    if (e->in) gtk_im_context_focus_in(me->im_);
    else gtk_im_context_focus_out(me->im_);
    me->Post(WM_ACTIVATE, e->in ? 1 : 0, 0);
    return FALSE;
  }
  static void OnCommit(GtkIMContext*, const gchar* text, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    for (char16_t c : SStringW::FromUtf8(text)) me->Post(WM_CHAR, c, 1);
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkHostWindow*>(self)->Post(WM_CLOSE, 0, 0);
    return TRUE;
  }
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    if (me->applying_ || !IsWindow(me->hwnd_)) return FALSE;
    // The window manager moved the window (a caption drag): follow it.
    CRect rc = me->host_->rect_;
    if (rc.left != e->x || rc.top != e->y) {
      me->host_->rect_.MoveToXY(e->x, e->y);
      detail::PublishState(me->host_);
    }
    return FALSE;
  }

  SHostWnd* host_;
  HWND hwnd_;
  GtkWidget* window_;
  GtkWidget* area_;
  GtkIMContext* im_;
  guint32 lastTime_ = GDK_CURRENT_TIME;
  bool applying_ = false;
  HCURSOR cursor_ = nullptr;
};

gboolean NoopTimeout(gpointer fired) {
  *static_cast<bool*>(fired) = true;
  return G_SOURCE_REMOVE;
}

// GTK belongs to the thread that started it: calls from other threads are
// carried out there, as a cross-thread send.
class GtkBackend : public UiBackend {
 public:
  BackendKind Kind() const override { return BackendKind::Gtk; }
  std::unique_ptr<IBackendWindow> CreateWindow(SHostWnd* host) override {
    return std::make_unique<GtkHostWindow>(host);
  }
  void Pump() override {
    while (g_main_context_iteration(nullptr, FALSE)) {}
  }
  void Wait(int timeoutMs) override {
    bool fired = false;
    guint id = 0;
    if (timeoutMs >= 0) id = g_timeout_add(static_cast<guint>(timeoutMs), NoopTimeout, &fired);
    g_main_context_iteration(nullptr, TRUE);
    if (id && !fired) g_source_remove(id);
  }
  void Wake() override { g_main_context_wakeup(nullptr); }
  bool OwnsThread() const override { return std::this_thread::get_id() == owner_; }
  CRect ScreenRect() const override {
    if (!OwnsThread()) {
      CRect rc;
      detail::CallOnQueue(detail::BackendQueue(), [&]() -> LRESULT { rc = ScreenRect(); return 0; });
      return rc;
    }
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m && d) m = gdk_display_get_monitor(d, 0);
    if (!m) return CRect(0, 0, 1920, 1080);
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    return CRect(r.x, r.y, r.x + r.width, r.y + r.height);
  }
  bool RunFileOpen(const FileOpenRequest& req, std::string* path) override {
    if (!OwnsThread())
      return detail::CallOnQueue(detail::BackendQueue(), [&]() -> LRESULT { return RunFileOpen(req, path); }) != 0;
    // Modal to its owner: the owner takes no input meanwhile. Without one it
    // still stays above the active window.
    HWND owner = req.owner;
    auto* ownerHost = dynamic_cast<SHostWnd*>(WindowFromHandle(owner ? owner : GetActiveWindow()));
    GtkWindow* parent = ownerHost && ownerHost->Backend()
                            ? static_cast<GtkWindow*>(ownerHost->Backend()->NativeWindow()) : nullptr;
    GtkWidget* dlg = gtk_file_chooser_dialog_new(req.title.empty() ? "Open" : req.title.ToUtf8().c_str(), parent,
                                                 GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                 "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    g_object_ref_sink(dlg);
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    gtk_window_set_position(GTK_WINDOW(dlg), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // The chooser sizes itself from its font; on a small screen that runs
    // past the bottom, so its size is capped by the work area (GTK then
    // keeps a centred window inside it).
    CRect screen = ScreenRect();
    GdkGeometry limits{};
    limits.max_width = std::max(200, screen.Width() - 40);
    limits.max_height = std::max(200, screen.Height() - 40);
    gtk_window_set_geometry_hints(GTK_WINDOW(dlg), nullptr, &limits, GDK_HINT_MAX_SIZE);
    for (const FileFilter& f : req.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.ToUtf8().c_str());
      std::string pats = f.patterns.ToUtf8();
      size_t start = 0;
      while (start <= pats.size()) {
        size_t semi = pats.find(';', start);
        std::string p = pats.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (!p.empty()) gtk_file_filter_add_pattern(filter, p.c_str());
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), filter);
    }
    // The dialog runs under a loop from the factory, so the browser's work goes on.
    struct State { int response = 0; bool done = false; SMessageLoop* loop = nullptr; } st;
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog*, gint r, gpointer p) {
      auto* s = static_cast<State*>(p);
      s->response = r;
      s->done = true;
      if (s->loop) s->loop->Quit(0);
    }), &st);
    // Escape and the close button answer through "response" (as a cancel);
    // the dialog itself stays until it is destroyed below, once.
    g_signal_connect(dlg, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
      return TRUE;
    }), nullptr);
    bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled) EnableWindow(owner, FALSE);
    gtk_widget_show_all(dlg);
    IMsgLoopFactory* factory = SApplication::getSingleton().GetMsgLoopFactory();
    SMessageLoop* loop = factory->CreateMsgLoop();
    st.loop = loop;
    if (!st.done) loop->Run();
    st.loop = nullptr;
    factory->DestoryMsgLoop(loop);
    bool ok = false;
    if (st.response == GTK_RESPONSE_ACCEPT) {
      gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
      if (f) {
        *path = f;
        g_free(f);
        ok = true;
      }
    }
    gtk_widget_destroy(dlg);
    g_object_unref(dlg);
    if (ownerWasEnabled && IsWindow(owner)) EnableWindow(owner, TRUE);
    return ok;
  }
  bool SetClipboardText(const SStringW& text) override {
    if (!OwnsThread())
      return detail::CallOnQueue(detail::BackendQueue(), [&]() -> LRESULT { return SetClipboardText(text); }) != 0;
    std::string s = text.ToUtf8();
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), s.c_str(), static_cast<gint>(s.size()));
    return true;
  }
  bool GetClipboardText(SStringW* text) override {
    if (!OwnsThread())
      return detail::CallOnQueue(detail::BackendQueue(), [&]() -> LRESULT { return GetClipboardText(text); }) != 0;
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!t) return false;
    *text = SStringW::FromUtf8(t);
    g_free(t);
    return true;
  }
  bool LockKeyOn(int vk) override {
    if (!OwnsThread()) return UiBackend::LockKeyOn(vk);
    GdkDisplay* d = gdk_display_get_default();
    GdkKeymap* keymap = d ? gdk_keymap_get_for_display(d) : nullptr;
    if (!keymap) return UiBackend::LockKeyOn(vk);
    return vk == static_cast<int>(VK_CAPITAL) ? gdk_keymap_get_caps_lock_state(keymap)
                                             : gdk_keymap_get_num_lock_state(keymap);
  }
  bool GetCursorPos(CPoint* pt) override {
    if (!OwnsThread())
      return detail::CallOnQueue(detail::BackendQueue(), [&]() -> LRESULT { return GetCursorPos(pt); }) != 0;
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    gdk_device_get_position(pointer, nullptr, &pt->x, &pt->y);
    return true;
  }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace

std::unique_ptr<UiBackend> CreateGtkBackend() {
  // Without a session bus the settings GTK saves (the file chooser's size and
  // folder) cannot be stored and every attempt warns; keep them in memory then.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  bool sessionBus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ||
                    (runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
  if (!sessionBus) g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkBackend>();
}

}  // namespace SOUI
