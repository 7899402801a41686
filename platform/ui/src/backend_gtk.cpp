// The GTK 3 backend: one undecorated GtkWindow per host, painted from the
// host's back buffer; input and input-method text become window messages.
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
// Two calls of GDK's X11 side, declared here: its header brings Xlib's macros.
extern "C" guint32 gdk_x11_get_server_time(GdkWindow* window);
extern "C" GType gdk_x11_window_get_type(void);
#endif

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "backend.h"
#include "outside_data.h"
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

// The mouse message of a GTK button event, or 0 for one that has none (a
// button past the third; a triple click, whose first two clicks were already
// a press and a double click). `press` tells a press from a release.
UINT ButtonMessage(const GdkEventButton* e, bool* press) {
  *press = e->type == GDK_BUTTON_PRESS || e->type == GDK_2BUTTON_PRESS;
  if (e->type == GDK_3BUTTON_PRESS) return 0;
  const bool dbl = e->type == GDK_2BUTTON_PRESS;
  switch (e->button) {
    case 1: return dbl ? WM_LBUTTONDBLCLK : *press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    case 2: return dbl ? WM_MBUTTONDBLCLK : *press ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    case 3: return dbl ? WM_RBUTTONDBLCLK : *press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    default: return 0;
  }
}

// lParam bits 16-24 of a key message: the key's scan code (set 1) and the
// extended-key bit, from an X key code in the evdev numbering every current X
// server uses (key code - 8 is the kernel's key number, which equals the scan
// code over the basic block).
LPARAM KeyScanBits(guint16 keycode) {
  if (keycode < 8) return 0;
  const unsigned key = keycode - 8u;
  unsigned scan = 0;
  bool extended = false;
  if (key >= 1 && key <= 88) {
    scan = key;
    extended = key == 69;  // Num Lock
  } else {
    static const struct { unsigned key, scan; } kExtended[] = {
        {96, 0x1C},  {97, 0x1D},  {98, 0x35},  {99, 0x37},  {100, 0x38},  // keypad Enter, right Ctrl, keypad /, Print, right Alt
        {102, 0x47}, {103, 0x48}, {104, 0x49}, {105, 0x4B}, {106, 0x4D},  // Home, Up, Page Up, Left, Right
        {107, 0x4F}, {108, 0x50}, {109, 0x51}, {110, 0x52}, {111, 0x53},  // End, Down, Page Down, Insert, Delete
        {125, 0x5B}, {126, 0x5C}, {127, 0x5D}};                           // left and right logo keys, menu key
    for (const auto& k : kExtended)
      if (k.key == key) {
        scan = k.scan;
        extended = true;
      }
  }
  return static_cast<LPARAM>((scan & 0xFF) << 16) | (extended ? (LPARAM{1} << 24) : 0);
}

// A key message's lParam as Windows fills it: repeat count 1, scan code,
// extended bit, Alt held (29), key down before (30), released (31).
LPARAM KeyLParam(guint16 keycode, bool press, bool repeat, bool alt) {
  std::uint32_t lp = 1u | static_cast<std::uint32_t>(KeyScanBits(keycode));
  if (alt) lp |= 1u << 29;
  if (!press || repeat) lp |= 1u << 30;
  if (!press) lp |= 1u << 31;
  return static_cast<LPARAM>(lp);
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
  } else if (cursor->shape) {
    if (std::strcmp(cursor->shape, "default") == 0) return nullptr;
    c = gdk_cursor_new_from_name(display, cursor->shape);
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

// An outside drag over one host window while its data comes in: the data is
// fetched before the target hears of the drag, as a target reads it at once.
struct Incoming {
  GdkDragContext* ctx = nullptr;  // the drag (a reference held)
  std::deque<GdkAtom> wanted;     // types still to fetch, one request at a time
  bool useful = false;            // it offers something we take
  bool complete = false;          // every wanted type has come
  bool entered = false;           // the handler heard Enter and no Leave or Drop since
  bool inside = false;            // no leave since the last motion
  bool dropPending = false;
  guint32 dropTime = 0;
  guint leaveIdle = 0;
  CPoint screen;
  OutsideDrag data;
};

DWORD EffectsOf(GdkDragAction a) {
  return ((a & GDK_ACTION_COPY) ? 1u : 0u) | ((a & GDK_ACTION_MOVE) ? 2u : 0u) | ((a & GDK_ACTION_LINK) ? 4u : 0u);
}

// The action to tell the source for the effect a target chose: the source's
// suggestion when the effect allows it, else copy, move, link.
GdkDragAction ActionFor(DWORD effect, GdkDragAction suggested) {
  if (EffectsOf(suggested) & effect) return suggested;
  if (effect & 1) return GDK_ACTION_COPY;
  if (effect & 2) return GDK_ACTION_MOVE;
  if (effect & 4) return GDK_ACTION_LINK;
  return static_cast<GdkDragAction>(0);
}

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
    // Without a compositor the X server tells when a window is wholly covered.
    gtk_widget_add_events(window_, GDK_VISIBILITY_NOTIFY_MASK);
    g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(OnVisibility), this);
    g_signal_connect(im_, "commit", G_CALLBACK(OnCommit), this);
    gtk_widget_realize(area_);
    gtk_im_context_set_client_window(im_, gtk_widget_get_window(area_));
    gtk_widget_show(area_);
    // The drag loop finds our window under the pointer by its toplevel.
    g_object_set_data(G_OBJECT(window_), "soui-hwnd", hwnd_);
    // Drags of other programs (XDND): text, links and files, answered by
    // whoever takes outside drags (the registered drop target).
    gtk_drag_dest_set(area_, static_cast<GtkDestDefaults>(0), nullptr, 0,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(targets, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("text/x-moz-url"), 0, 0);
    gtk_drag_dest_set_target_list(area_, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(area_, "drag-motion", G_CALLBACK(OnDragMotion), this);
    g_signal_connect(area_, "drag-leave", G_CALLBACK(OnDragLeave), this);
    g_signal_connect(area_, "drag-drop", G_CALLBACK(OnDragDrop), this);
    g_signal_connect(area_, "drag-data-received", G_CALLBACK(OnDragData), this);
  }
  ~GtkHostWindow() override {
    // Nothing of this object may run once it goes (destroying a focused
    // window sends focus-out), and the input-method context outlives the
    // widget it serves.
    g_signal_handlers_disconnect_by_data(area_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(im_, this);
    ResetIncoming(false);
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
  HCURSOR ShownCursor() const override { return cursor_; }

 private:
  void Post(UINT msg, WPARAM wp, LPARAM lp) { PostMessage(hwnd_, msg, wp, lp); }

  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    if (!IsWindow(me->hwnd_)) return TRUE;
    // GTK draws a covered window too (a change of focus restyles it): the
    // pixels would go nowhere, and the back buffer is not kept for them.
    if (me->host_->IsObscured()) return TRUE;
    me->host_->PaintNow();
    IBitmap* bmp = me->host_->GetBackBuffer()->GetCurrentBitmap();
    cairo_set_source_surface(cr, bmp->GetSurface(), 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    return TRUE;
  }
  static gboolean OnVisibility(GtkWidget*, GdkEventVisibility* e, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    if (IsWindow(me->hwnd_)) me->host_->SetObscured(e->state == GDK_VISIBILITY_FULLY_OBSCURED);
    return FALSE;
  }
  static gboolean OnButton(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    me->lastTime_ = e->time;
    detail::SetAsyncKeys(ModifierKeys(e->state));
    if (e->type == GDK_3BUTTON_PRESS) return TRUE;
    bool press = false;
    const UINT msg = ButtonMessage(e, &press);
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
    // A press of a key already down is the keyboard's repeat.
    bool repeat = false;
    if (press) repeat = !me->down_.insert(e->hardware_keycode).second;
    else me->down_.erase(e->hardware_keycode);
    const LPARAM lp = KeyLParam(e->hardware_keycode, press, repeat, alt);
    if (vk) me->Post(press ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP), vk, lp);
    if (!press) return TRUE;
    if ((e->state & GDK_CONTROL_MASK) && vk >= 'A' && vk <= 'Z') {
      me->Post(WM_CHAR, vk - 'A' + 1, lp);  // control characters, as typed on Windows
      return TRUE;
    }
    // Characters carry their key's lParam, as on Windows.
    me->charLParam_ = lp;
    const bool taken = gtk_im_context_filter_keypress(me->im_, e);
    me->charLParam_ = 1;
    if (taken) return TRUE;
    if (vk == VK_RETURN || vk == VK_BACK || vk == VK_TAB || vk == VK_ESCAPE) me->Post(WM_CHAR, vk, lp);
    return TRUE;
  }
  static gboolean OnFocus(GtkWidget*, GdkEventFocus* e, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    if (e->in) gtk_im_context_focus_in(me->im_);
    else gtk_im_context_focus_out(me->im_);
    if (!e->in) me->down_.clear();  // keys released elsewhere are not repeats when they come back
    me->Post(WM_ACTIVATE, e->in ? 1 : 0, 0);
    return FALSE;
  }
  static void OnCommit(GtkIMContext*, const gchar* text, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    for (char16_t c : SStringW::FromUtf8(text)) me->Post(WM_CHAR, c, me->charLParam_);
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkHostWindow*>(self)->Post(WM_CLOSE, 0, 0);
    return TRUE;
  }
  // --- drags of other programs ---

  void ResetIncoming(bool tellLeave) {
    if (in_.leaveIdle) g_source_remove(in_.leaveIdle);
    in_.leaveIdle = 0;
    if (tellLeave && in_.entered) Deliver(OutsideDrag::Leave);
    if (in_.ctx) g_object_unref(in_.ctx);
    in_ = Incoming();
  }
  DWORD Deliver(OutsideDrag::Kind kind) {
    OutsideDrag d = in_.data;
    d.kind = kind;
    d.host = hwnd_;
    d.screen = in_.screen;
    d.effects = in_.ctx ? EffectsOf(gdk_drag_context_get_actions(in_.ctx)) : 0;
    GdkWindow* w = gtk_widget_get_window(area_);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(w));
    GdkModifierType mask = static_cast<GdkModifierType>(0);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
      gdk_window_get_device_position(w, pointer, nullptr, nullptr, &mask);
    d.keyState = static_cast<DWORD>(MouseKeys(mask));
    if (kind == OutsideDrag::Enter) in_.entered = true;
    if (kind == OutsideDrag::Leave || kind == OutsideDrag::Drop) in_.entered = false;
    return DeliverOutsideDrag(d);
  }
  CPoint ScreenPoint(gint x, gint y) {
    gint ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(area_), &ox, &oy);
    return CPoint(ox + x, oy + y);
  }
  void Begin(GdkDragContext* ctx, guint32 time) {
    ResetIncoming(true);
    in_.ctx = GDK_DRAG_CONTEXT(g_object_ref(ctx));
    GList* offered = gdk_drag_context_list_targets(ctx);
    auto first = [offered](std::initializer_list<const char*> names) {
      for (const char* n : names) {
        GdkAtom a = gdk_atom_intern(n, FALSE);
        if (g_list_find(offered, a)) return a;
      }
      return GdkAtom(GDK_NONE);
    };
    for (GdkAtom a : {first({"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"}),
                      first({"text/x-moz-url"}), first({"text/uri-list"})})
      if (a != GDK_NONE) in_.wanted.push_back(a);
    in_.useful = !in_.wanted.empty();
    FetchNext(time);
  }
  void FetchNext(guint32 time) {
    if (in_.wanted.empty()) {
      in_.complete = true;
      return;
    }
    GdkAtom a = in_.wanted.front();
    in_.wanted.pop_front();
    gtk_drag_get_data(area_, in_.ctx, a, time);
  }
  void Store(GtkSelectionData* sel) {
    if (gtk_selection_data_get_length(sel) < 0) return;
    gchar* name = gdk_atom_name(gtk_selection_data_get_target(sel));
    const std::string type = name ? name : "";
    g_free(name);
    if (type == "text/x-moz-url") {
      in_.data.link = DecodeMozUrl(gtk_selection_data_get_data(sel),
                                   static_cast<size_t>(gtk_selection_data_get_length(sel)));
      in_.data.hasLink = !in_.data.link.empty();
    } else if (type == "text/uri-list") {
      gchar** uris = gtk_selection_data_get_uris(sel);
      for (std::u16string& f : FilesFromUris(uris)) in_.data.files.push_back(std::move(f));
      g_strfreev(uris);
    } else if (guchar* text = gtk_selection_data_get_text(sel)) {
      in_.data.text = SStringW::FromUtf8(reinterpret_cast<const char*>(text));
      in_.data.hasText = true;
      g_free(text);
    }
  }
  void FinishDrop() {
    // A target reads the data as the drag enters: it hears Enter first.
    if (!in_.entered) Deliver(OutsideDrag::Enter);
    const DWORD effect = Deliver(OutsideDrag::Drop);
    const GdkDragAction a = ActionFor(effect, gdk_drag_context_get_suggested_action(in_.ctx));
    gtk_drag_finish(in_.ctx, a != 0, a == GDK_ACTION_MOVE, in_.dropTime);
    ResetIncoming(false);
  }
  void Status(guint32 time) {
    const DWORD effect = Deliver(in_.entered ? OutsideDrag::Over : OutsideDrag::Enter);
    gdk_drag_status(in_.ctx, ActionFor(effect, gdk_drag_context_get_suggested_action(in_.ctx)), time);
  }
  static gboolean OnDragMotion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    if (me->in_.leaveIdle) g_source_remove(me->in_.leaveIdle);
    me->in_.leaveIdle = 0;
    if (ctx != me->in_.ctx) me->Begin(ctx, time);
    me->in_.inside = true;
    me->in_.screen = me->ScreenPoint(x, y);
    if (me->in_.useful && me->in_.complete) me->Status(time);
    else gdk_drag_status(ctx, static_cast<GdkDragAction>(0), time);  // until the data is here
    return TRUE;
  }
  // GTK also reports a leave just before a drop: the leave waits for the
  // idle pass and a drop cancels it.
  static void OnDragLeave(GtkWidget*, GdkDragContext* ctx, guint, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    if (ctx != me->in_.ctx) return;
    me->in_.inside = false;
    if (!me->in_.leaveIdle) me->in_.leaveIdle = g_idle_add(OnLeaveIdle, me);
  }
  static gboolean OnLeaveIdle(gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    me->in_.leaveIdle = 0;
    if (me->in_.entered) me->Deliver(OutsideDrag::Leave);
    return G_SOURCE_REMOVE;
  }
  static gboolean OnDragDrop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    if (me->in_.leaveIdle) g_source_remove(me->in_.leaveIdle);
    me->in_.leaveIdle = 0;
    if (ctx != me->in_.ctx) me->Begin(ctx, time);
    me->in_.screen = me->ScreenPoint(x, y);
    if (!me->in_.useful) {
      gtk_drag_finish(ctx, FALSE, FALSE, time);
      me->ResetIncoming(true);
      return TRUE;
    }
    me->in_.dropPending = true;
    me->in_.dropTime = time;
    if (me->in_.complete) me->FinishDrop();
    return TRUE;
  }
  static void OnDragData(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                         gpointer self) {
    auto* me = static_cast<GtkHostWindow*>(self);
    if (ctx != me->in_.ctx || me->in_.complete) return;
    me->Store(sel);
    me->FetchNext(time);
    if (!me->in_.complete) return;
    if (me->in_.dropPending) me->FinishDrop();
    else if (me->in_.inside) me->Status(time);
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
  std::set<guint16> down_;  // key codes held, to tell repeats
  LPARAM charLParam_ = 1;   // the lParam of characters the input method commits
  Incoming in_;
};

// Calls into GTK made for other threads, run in the order they were made by
// the thread that iterates GTK's main context. An idle source is attached
// every time (g_main_context_invoke would run the call on the calling thread
// whenever it could acquire the context, and GTK belongs to one thread).
class GtkCalls {
 public:
  static void Run(std::function<void()> fn) {
    Queue& q = queue();
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(q.mu);
      q.calls.push_back(std::move(fn));
      schedule = !q.scheduled;
      q.scheduled = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, Drain, nullptr, nullptr);
  }

 private:
  struct Queue {
    std::mutex mu;
    std::deque<std::function<void()>> calls;
    bool scheduled = false;
  };
  // Never destroyed: a thread that ends while the process exits destroys
  // its windows after the statics are gone, and they still post here.
  static Queue& queue() {
    static Queue* q = new Queue;
    return *q;
  }
  static gboolean Drain(gpointer) {
    Queue& q = queue();
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard<std::mutex> lock(q.mu);
      calls.swap(q.calls);
      q.scheduled = false;
    }
    for (auto& c : calls) c();
    return G_SOURCE_REMOVE;
  }
};

// The GTK side of a window whose owner thread is not GTK's: lives on GTK's
// thread; input and close requests are posted to the window's queue.
struct OffThreadSide {
  HWND hwnd = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  cairo_surface_t* frame = nullptr;  // the pixels last presented
  std::set<guint16> down;

  void Create() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    area = gtk_drawing_area_new();
    gtk_widget_set_can_focus(area, TRUE);
    gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                    GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                    GDK_LEAVE_NOTIFY_MASK);
    gtk_container_add(GTK_CONTAINER(window), area);
    g_signal_connect(area, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(area, "button-press-event", G_CALLBACK(OnButton), this);
    g_signal_connect(area, "button-release-event", G_CALLBACK(OnButton), this);
    g_signal_connect(area, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(area, "scroll-event", G_CALLBACK(OnScroll), this);
    g_signal_connect(area, "leave-notify-event", G_CALLBACK(OnLeave), this);
    g_signal_connect(area, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(area, "key-release-event", G_CALLBACK(OnKey), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
    gtk_widget_show(area);
  }
  void Destroy() {
    if (!window) return;
    g_signal_handlers_disconnect_by_data(area, this);
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
    g_object_unref(window);
    window = area = nullptr;
    if (frame) cairo_surface_destroy(frame);
    frame = nullptr;
  }

  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* me = static_cast<OffThreadSide*>(self);
    if (!me->frame) return TRUE;
    cairo_set_source_surface(cr, me->frame, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    return TRUE;
  }
  static gboolean OnButton(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* me = static_cast<OffThreadSide*>(self);
    detail::SetAsyncKeys(ModifierKeys(e->state));
    if (e->type == GDK_3BUTTON_PRESS) return TRUE;
    bool press = false;
    const UINT msg = ButtonMessage(e, &press);
    if (!msg) return FALSE;
    if (press) gtk_widget_grab_focus(me->area);
    PostMessage(me->hwnd, msg, MouseKeys(e->state), MAKELPARAM(static_cast<int>(e->x), static_cast<int>(e->y)));
    return TRUE;
  }
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
    auto* me = static_cast<OffThreadSide*>(self);
    detail::SetAsyncKeys(ModifierKeys(e->state));
    PostMessage(me->hwnd, WM_MOUSEMOVE, MouseKeys(e->state),
                MAKELPARAM(static_cast<int>(e->x), static_cast<int>(e->y)));
    return TRUE;
  }
  static gboolean OnScroll(GtkWidget*, GdkEventScroll* e, gpointer self) {
    auto* me = static_cast<OffThreadSide*>(self);
    int delta = 0;
    if (e->direction == GDK_SCROLL_UP) delta = 120;
    else if (e->direction == GDK_SCROLL_DOWN) delta = -120;
    else if (e->direction == GDK_SCROLL_SMOOTH) delta = static_cast<int>(-e->delta_y * 120);
    if (delta)
      PostMessage(me->hwnd, WM_MOUSEWHEEL, MAKEWPARAM(static_cast<int>(MouseKeys(e->state)), delta),
                  MAKELPARAM(static_cast<int>(e->x), static_cast<int>(e->y)));
    return TRUE;
  }
  static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer self) {
    PostMessage(static_cast<OffThreadSide*>(self)->hwnd, WM_MOUSELEAVE, 0, 0);
    return FALSE;
  }
  static gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer self) {
    auto* me = static_cast<OffThreadSide*>(self);
    bool press = e->type == GDK_KEY_PRESS;
    UINT vk = VkFromKeyval(e->keyval);
    bool alt = (e->state & GDK_MOD1_MASK) != 0;
    bool repeat = false;
    if (press) repeat = !me->down.insert(e->hardware_keycode).second;
    else me->down.erase(e->hardware_keycode);
    const LPARAM lp = KeyLParam(e->hardware_keycode, press, repeat, alt);
    if (vk) PostMessage(me->hwnd, press ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP), vk, lp);
    if (press) {
      const guint32 c = gdk_keyval_to_unicode(e->keyval);
      if (c && c < 0x10000 && !(e->state & GDK_CONTROL_MASK)) PostMessage(me->hwnd, WM_CHAR, c, lp);
    }
    return TRUE;
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    PostMessage(static_cast<OffThreadSide*>(self)->hwnd, WM_CLOSE, 0, 0);
    return TRUE;
  }
};

// A host's window, used on the host's thread, carried out on GTK's thread.
// Presenting copies the host's pixels, so GTK never reads what the host's
// thread draws into.
class OffThreadGtkWindow : public IBackendWindow {
 public:
  explicit OffThreadGtkWindow(SHostWnd* host) : host_(host), side_(std::make_shared<OffThreadSide>()) {
    side_->hwnd = host->m_hWnd;
    GtkCalls::Run([side = side_] { side->Create(); });
  }
  ~OffThreadGtkWindow() override {
    Run([](OffThreadSide& s) { s.Destroy(); });
  }
  void SetVisible(bool visible) override {
    Run([visible](OffThreadSide& s) {
      if (visible) gtk_widget_show(s.window);
      else gtk_widget_hide(s.window);
    });
  }
  void SetRect(const CRect& rc) override {
    Run([rc](OffThreadSide& s) {
      gtk_window_move(GTK_WINDOW(s.window), rc.left, rc.top);
      gtk_widget_set_size_request(s.area, rc.Width(), rc.Height());
      gtk_window_resize(GTK_WINDOW(s.window), std::max(1, rc.Width()), std::max(1, rc.Height()));
    });
  }
  void SetTitle(const SStringW& title) override {
    std::string t = title.ToUtf8();
    Run([t](OffThreadSide& s) { gtk_window_set_title(GTK_WINDOW(s.window), t.c_str()); });
  }
  void SetTopmost(bool topmost) override {
    Run([topmost](OffThreadSide& s) { gtk_window_set_keep_above(GTK_WINDOW(s.window), topmost); });
  }
  void Minimize(bool m) override {
    Run([m](OffThreadSide& s) {
      if (m) gtk_window_iconify(GTK_WINDOW(s.window));
      else gtk_window_deiconify(GTK_WINDOW(s.window));
    });
  }
  void Activate() override { Run([](OffThreadSide& s) { gtk_window_present(GTK_WINDOW(s.window)); }); }
  void Present(const CRect&) override {
    IBitmap* bmp = host_->GetBackBuffer()->GetCurrentBitmap();
    cairo_surface_t* src = bmp ? bmp->GetSurface() : nullptr;
    if (!src) return;
    cairo_surface_flush(src);
    const int w = cairo_image_surface_get_width(src), h = cairo_image_surface_get_height(src);
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(copy);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Owned by the call until it runs; a call never run (GTK gone) leaks one frame.
    Run([copy](OffThreadSide& s) {
      if (s.frame) cairo_surface_destroy(s.frame);
      s.frame = copy;
      gtk_widget_queue_draw(s.area);
    }, [copy] { cairo_surface_destroy(copy); });
  }
  void BeginMoveDrag(CPoint) override {}
  void SetCursor(HCURSOR cursor) override {
    if (cursor == cursor_) return;
    cursor_ = cursor;
    Run([cursor](OffThreadSide& s) {
      GdkWindow* w = gtk_widget_get_window(s.area);
      if (w) gdk_window_set_cursor(w, GdkCursorFor(gdk_window_get_display(w), cursor));
    });
  }
  // GTK's objects are not this thread's to touch.
  void* NativeWindow() const override { return nullptr; }
  HCURSOR ShownCursor() const override { return cursor_; }

 private:
  // fn runs on GTK's thread while the side has a window; otherwise the
  // fallback (which frees what fn would have taken over) does.
  void Run(std::function<void(OffThreadSide&)> fn, std::function<void()> otherwise = nullptr) {
    GtkCalls::Run([side = side_, fn = std::move(fn), otherwise = std::move(otherwise)] {
      if (side->window) {
        fn(*side);
      } else if (otherwise) {
        otherwise();
      }
    });
  }

  SHostWnd* host_;
  std::shared_ptr<OffThreadSide> side_;
  HCURSOR cursor_ = nullptr;
};

// The real pointer of a drag loop: an input-only window holds a grab of the
// pointer and keyboard, so every move, release and key comes to it wherever
// the pointer is; the window under the pointer is asked of the X server.
class GtkDragPointer : public IDragPointerSource {
 public:
  static std::unique_ptr<IDragPointerSource> Start(const DragOffer* offer) {
    std::unique_ptr<GtkDragPointer> p(new GtkDragPointer);
    if (offer) p->offer_ = *offer;
    if (!p->Grab()) return nullptr;
    return p;
  }
  ~GtkDragPointer() override {
    EndOutside();
    g_signal_handlers_disconnect_by_data(grabber_, this);
    if (grabbed_) {
      gtk_grab_remove(grabber_);
      gdk_seat_ungrab(seat_);
    }
    gtk_widget_destroy(grabber_);
    g_object_unref(grabber_);
  }

  DragLoopStep Next() override {
    if (steps_.empty() && !ended_) {
      IMsgLoopFactory* factory = SApplication::getSingleton().GetMsgLoopFactory();
      SMessageLoop* loop = factory->CreateMsgLoop();
      loop_ = loop;
      const int code = loop->Run();
      loop_ = nullptr;
      factory->DestoryMsgLoop(loop);
      if (steps_.empty()) {
        // The loop met WM_QUIT: the drag ends, and the quit goes on outward.
        ended_ = true;
        PostThreadMessage(GetCurrentThreadId(), WM_QUIT, static_cast<WPARAM>(code));
      }
    }
    DragLoopStep step;
    step.kind = DragLoopStep::Escape;
    if (!steps_.empty()) {
      step = steps_.front();
      steps_.pop_front();
    }
    return step;
  }

  DWORD OutsideEffect() const override {
    if (!ctx_ || !gdk_drag_context_get_dest_window(ctx_)) return 0;
    return EffectsOf(gdk_drag_context_get_selected_action(ctx_)) & offer_.effects;
  }

  DWORD DropOutside() override {
    const DWORD effect = OutsideEffect();
    if (effect == 0) {
      EndOutside();
      return 0;
    }
    // The other program asks for the data (our selection) and then says it
    // is done; the program's work goes on meanwhile. A program that never
    // answers does not hold the drag for ever.
    gdk_drag_drop(ctx_, lastTime_);
    dropped_ = true;
    const gulong finished = g_signal_connect(ctx_, "dnd-finished", G_CALLBACK(OnDropFinished), this);
    const guint limit = g_timeout_add_seconds(kDropAnswerSeconds, OnDropTimeout, this);
    IMsgLoopFactory* factory = SApplication::getSingleton().GetMsgLoopFactory();
    while (!dropDone_) {
      SMessageLoop* loop = factory->CreateMsgLoop();
      loop_ = loop;
      const int code = loop->Run();
      loop_ = nullptr;
      factory->DestoryMsgLoop(loop);
      if (!dropDone_) {
        // WM_QUIT: the wait ends, and the quit goes on outward.
        PostThreadMessage(GetCurrentThreadId(), WM_QUIT, static_cast<WPARAM>(code));
        break;
      }
    }
    if (!dropTimedOut_) g_source_remove(limit);
    g_signal_handler_disconnect(ctx_, finished);
    const bool ok = dropDone_ && !dropTimedOut_ && gdk_drag_drop_succeeded(ctx_);
    EndOutside();
    return ok ? effect : 0;
  }

 private:
  static constexpr guint kDropAnswerSeconds = 30;
  enum OfferInfo : guint { kOfferText = 1, kOfferLink, kOfferUris };

  // The pointer is over none of our windows: the drag goes on to the window
  // of another program there (GDK speaks XDND with it), started at the first
  // such move. Over one of ours it leaves the other program's window.
  void OutsideMotion(bool ours, gint x, gint y) {
    if (offer_.Empty() || outsideFailed_ || dropped_) return;
    if (ours) {
      if (ctx_ && gdk_drag_context_get_dest_window(ctx_))
        gdk_drag_motion(ctx_, nullptr, GDK_DRAG_PROTO_NONE, x, y, static_cast<GdkDragAction>(0),
                        static_cast<GdkDragAction>(0), lastTime_);
      return;
    }
    if (!ctx_ && !BeginOutside(x, y)) return;
    GdkWindow* dest = nullptr;
    GdkDragProtocol protocol = GDK_DRAG_PROTO_NONE;
    gdk_drag_find_window_for_screen(ctx_, nullptr, gtk_widget_get_screen(grabber_), x, y, &dest, &protocol);
    gdk_drag_motion(ctx_, dest, protocol, x, y, SuggestedAction(), PossibleActions(), lastTime_);
    if (dest) g_object_unref(dest);
    // The drag's selection is known once a window with a protocol is found:
    // the other program reads the data from it, owned by the grab's window.
    if (selection_ == GDK_NONE && (selection_ = gdk_drag_get_selection(ctx_)) != GDK_NONE) {
      gtk_selection_owner_set(grabber_, selection_, lastTime_);
      gtk_selection_add_targets(grabber_, selection_, targets_, static_cast<guint>(targetCount_));
    }
  }

  bool BeginOutside(gint x, gint y) {
    if (offer_.more) {
      auto more = std::move(offer_.more);
      offer_.more = nullptr;
      more(&offer_);
    }
    if (offer_.Empty()) {
      outsideFailed_ = true;
      return false;
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (offer_.hasText) gtk_target_list_add_text_targets(list, kOfferText);
    if (offer_.hasLink) gtk_target_list_add(list, gdk_atom_intern_static_string("text/x-moz-url"), 0, kOfferLink);
    if (!offer_.files.empty() || offer_.hasLink) gtk_target_list_add_uri_targets(list, kOfferUris);
    gint n = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
    GList* atoms = nullptr;
    for (gint i = n - 1; i >= 0; --i) atoms = g_list_prepend(atoms, gdk_atom_intern(table[i].target, FALSE));
    GdkWindow* w = gtk_widget_get_window(grabber_);
    ctx_ = gdk_drag_begin_from_point(w, pointer_, atoms, x, y);
    g_list_free(atoms);
    gtk_target_list_unref(list);
    if (!ctx_) {
      gtk_target_table_free(table, n);
      outsideFailed_ = true;
      return false;
    }
    targets_ = table;
    targetCount_ = n;
    g_signal_connect(grabber_, "selection-get", G_CALLBACK(OnSelectionGet), this);
    return true;
  }

  // Leaves the other program's window unless the drag dropped there, and
  // gives up the selection.
  void EndOutside() {
    if (!ctx_) return;
    if (!dropped_) gdk_drag_abort(ctx_, lastTime_);
    if (selection_ != GDK_NONE) {
      gtk_selection_clear_targets(grabber_, selection_);
      if (gdk_selection_owner_get(selection_) == gtk_widget_get_window(grabber_))
        gtk_selection_owner_set(nullptr, selection_, lastTime_);
      selection_ = GDK_NONE;
    }
    g_object_unref(ctx_);
    ctx_ = nullptr;
    gtk_target_table_free(targets_, targetCount_);
    targets_ = nullptr;
    targetCount_ = 0;
  }

  // Control copies, Shift moves, both link; else copy before move before link.
  GdkDragAction SuggestedAction() const {
    const DWORD allowed = offer_.effects;
    const bool control = (state_ & GDK_CONTROL_MASK) != 0, shift = (state_ & GDK_SHIFT_MASK) != 0;
    DWORD want = control && shift ? 4u : control ? 1u : shift ? 2u : 0u;
    if (!(want & allowed)) want = (allowed & 1) ? 1u : (allowed & 2) ? 2u : (allowed & 4) ? 4u : 0u;
    return ActionFor(want, static_cast<GdkDragAction>(0));
  }
  GdkDragAction PossibleActions() const {
    guint a = 0;
    if (offer_.effects & 1) a |= GDK_ACTION_COPY;
    if (offer_.effects & 2) a |= GDK_ACTION_MOVE;
    if (offer_.effects & 4) a |= GDK_ACTION_LINK;
    return static_cast<GdkDragAction>(a);
  }

  static std::string Utf8(const std::u16string& text) {
    gchar* s = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()), static_cast<glong>(text.size()),
                               nullptr, nullptr, nullptr);
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }

  static void OnSelectionGet(GtkWidget*, GtkSelectionData* data, guint info, guint, gpointer self) {
    const DragOffer& o = static_cast<GtkDragPointer*>(self)->offer_;
    if (info == kOfferText) {
      const std::string text = Utf8(o.text);
      gtk_selection_data_set_text(data, text.c_str(), static_cast<gint>(text.size()));
    } else if (info == kOfferLink) {
      // As other browsers offer it: UTF-16, address, line feed, title.
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(o.link.data()), static_cast<gint>(o.link.size() * 2));
    } else if (info == kOfferUris) {
      std::vector<std::string> uris;
      for (const std::u16string& path : o.files) {
        gchar* uri = g_filename_to_uri(Utf8(path).c_str(), nullptr, nullptr);
        if (uri) uris.emplace_back(uri);
        g_free(uri);
      }
      if (o.files.empty()) uris.push_back(Utf8(o.link.substr(0, o.link.find(u'\n'))));
      std::vector<gchar*> list;
      for (std::string& u : uris) list.push_back(&u[0]);
      list.push_back(nullptr);
      gtk_selection_data_set_uris(data, list.data());
    }
  }
  static void OnDropFinished(GdkDragContext*, gpointer self) {
    auto* me = static_cast<GtkDragPointer*>(self);
    me->dropDone_ = true;
    if (me->loop_) me->loop_->Quit(0);
  }
  static gboolean OnDropTimeout(gpointer self) {
    auto* me = static_cast<GtkDragPointer*>(self);
    me->dropDone_ = me->dropTimedOut_ = true;
    if (me->loop_) me->loop_->Quit(0);
    return G_SOURCE_REMOVE;
  }

  GtkDragPointer() {
    grabber_ = gtk_invisible_new();
    g_object_ref_sink(grabber_);
    gtk_widget_add_events(grabber_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                        GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
    gtk_widget_show(grabber_);
    // The invisible window is made at once: its events go on the window
    // itself (property changes included, which the server time needs).
    GdkWindow* w = gtk_widget_get_window(grabber_);
    gdk_window_set_events(w, static_cast<GdkEventMask>(gdk_window_get_events(w) | GDK_PROPERTY_CHANGE_MASK |
                                                       GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                                       GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK |
                                                       GDK_KEY_RELEASE_MASK));
    g_signal_connect(grabber_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(grabber_, "button-release-event", G_CALLBACK(OnRelease), this);
    g_signal_connect(grabber_, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(grabber_, "key-release-event", G_CALLBACK(OnKey), this);
    g_signal_connect(grabber_, "grab-broken-event", G_CALLBACK(OnGrabBroken), this);
    seat_ = gdk_display_get_default_seat(gtk_widget_get_display(grabber_));
    pointer_ = seat_ ? gdk_seat_get_pointer(seat_) : nullptr;
  }

  bool Grab() {
    if (!pointer_) return false;
    GdkWindow* w = gtk_widget_get_window(grabber_);
    if (gdk_seat_grab(seat_, w, static_cast<GdkSeatCapabilities>(GDK_SEAT_CAPABILITY_ALL_POINTING |
                                                                   GDK_SEAT_CAPABILITY_KEYBOARD),
                      FALSE, nullptr, nullptr, nullptr, nullptr) != GDK_GRAB_SUCCESS)
      return false;
    grabbed_ = true;
    gtk_grab_add(grabber_);
#ifdef GDK_WINDOWING_X11
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, gdk_x11_window_get_type())) grabTime_ = gdk_x11_get_server_time(w);
#endif
    if (grabTime_ != 0) lastTime_ = grabTime_;
    // The drag starts where the pointer is, with the buttons and keys held now.
    gint x = 0, y = 0;
    GdkModifierType mask = static_cast<GdkModifierType>(0);
    gdk_device_get_position(pointer_, nullptr, &x, &y);
    gdk_window_get_device_position(gdk_get_default_root_window(), pointer_, nullptr, nullptr, &mask);
    state_ = mask;
    if (state_ & GDK_BUTTON1_MASK) Push(DragLoopStep::Move, x, y);
    else Push(DragLoopStep::Release, x, y);  // released before the drag began: it drops at once
    return true;
  }

  // Our host window under the pointer, asked of the X server (the grab does
  // not change what is under it).
  HWND HostUnderPointer() {
    GdkWindow* w = gdk_device_get_window_at_position(pointer_, nullptr, nullptr);
    if (!w) return nullptr;
    gpointer widget = nullptr;
    gdk_window_get_user_data(gdk_window_get_toplevel(w), &widget);
    if (!widget) return nullptr;
    HWND hwnd = static_cast<HWND>(g_object_get_data(G_OBJECT(widget), "soui-hwnd"));
    return hwnd && IsWindow(hwnd) && IsWindowVisible(hwnd) ? hwnd : nullptr;
  }

  void Push(DragLoopStep::Kind kind, gint x, gint y) {
    DragLoopStep s;
    s.kind = kind;
    s.screen = CPoint(x, y);
    s.window = kind == DragLoopStep::Move ? HostUnderPointer() : nullptr;
    s.keyState = static_cast<DWORD>(MouseKeys(state_));
    x_ = x;
    y_ = y;
    if (kind == DragLoopStep::Move) OutsideMotion(s.window != nullptr, x, y);
    steps_.push_back(s);
    if (kind != DragLoopStep::Move) ended_ = true;
    if (loop_) loop_->Quit(0);
  }

  // Pointer events GDK had queued before the grab are handed to the grab's
  // window too: only what happened since the grab counts.
  bool Stale(GdkWindow* w, guint32 time) const {
    if (w != gtk_widget_get_window(grabber_)) return true;
    return grabTime_ != 0 && time != GDK_CURRENT_TIME && static_cast<gint32>(time - grabTime_) < 0;
  }

  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
    auto* me = static_cast<GtkDragPointer*>(self);
    if (me->ended_ || me->Stale(e->window, e->time)) return TRUE;
    me->state_ = static_cast<GdkModifierType>(e->state);
    me->lastTime_ = e->time;
    me->Push(DragLoopStep::Move, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root));
    return TRUE;
  }
  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* me = static_cast<GtkDragPointer*>(self);
    if (me->ended_ || e->button != 1 || me->Stale(e->window, e->time)) return TRUE;
    me->state_ = static_cast<GdkModifierType>(e->state);
    me->lastTime_ = e->time;
    me->Push(DragLoopStep::Release, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root));
    return TRUE;
  }
  static gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer self) {
    auto* me = static_cast<GtkDragPointer*>(self);
    if (me->ended_ || me->Stale(e->window, e->time)) return TRUE;
    me->lastTime_ = e->time;
    const bool press = e->type == GDK_KEY_PRESS;
    if (e->keyval == GDK_KEY_Escape) {
      if (press) me->Push(DragLoopStep::Escape, me->x_, me->y_);
      return TRUE;
    }
    // Shift and Control change the effect: the target hears of it at once.
    guint bit = 0;
    if (e->keyval == GDK_KEY_Shift_L || e->keyval == GDK_KEY_Shift_R) bit = GDK_SHIFT_MASK;
    if (e->keyval == GDK_KEY_Control_L || e->keyval == GDK_KEY_Control_R) bit = GDK_CONTROL_MASK;
    if (!bit) return TRUE;
    guint state = e->state;
    state = press ? (state | bit) : (state & ~bit);
    me->state_ = static_cast<GdkModifierType>(state);
    me->Push(DragLoopStep::Move, me->x_, me->y_);
    return TRUE;
  }
  static gboolean OnGrabBroken(GtkWidget*, GdkEvent*, gpointer self) {
    auto* me = static_cast<GtkDragPointer*>(self);
    me->grabbed_ = false;
    if (!me->ended_) me->Push(DragLoopStep::Escape, me->x_, me->y_);
    return TRUE;
  }

  GtkWidget* grabber_ = nullptr;
  GdkSeat* seat_ = nullptr;
  GdkDevice* pointer_ = nullptr;
  bool grabbed_ = false;
  bool ended_ = false;
  GdkModifierType state_ = static_cast<GdkModifierType>(0);
  gint x_ = 0, y_ = 0;
  guint32 grabTime_ = 0;  // the X server's time when the grab began (0: unknown)
  std::deque<DragLoopStep> steps_;
  SMessageLoop* loop_ = nullptr;
  // Our drag over other programs' windows.
  DragOffer offer_;
  GdkDragContext* ctx_ = nullptr;
  GdkAtom selection_ = GDK_NONE;
  GtkTargetEntry* targets_ = nullptr;  // what the selection offers
  gint targetCount_ = 0;
  guint32 lastTime_ = GDK_CURRENT_TIME;  // of the last input event
  bool outsideFailed_ = false;
  bool dropped_ = false;
  bool dropDone_ = false;
  bool dropTimedOut_ = false;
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
  std::unique_ptr<IBackendWindow> CreateWindowOffThread(SHostWnd* host) override {
    return std::make_unique<OffThreadGtkWindow>(host);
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
  std::unique_ptr<IDragPointerSource> StartDragPointer(const DragOffer* offer) override {
    return GtkDragPointer::Start(offer);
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
  // Everything here is drawn with cairo: GDK's GL set-up when it opens the
  // display would only load the GL driver (Mesa with LLVM, about 50 MB and a
  // tenth of a second). GDK reads the switch at its start; the programs this
  // process starts later get the environment as it was.
  const bool glChosen = std::getenv("GDK_GL") != nullptr;
  if (!glChosen) g_setenv("GDK_GL", "disable", TRUE);
  const bool started = gtk_init_check(nullptr, nullptr);
  if (!glChosen) g_unsetenv("GDK_GL");
  if (!started) return nullptr;
  return std::make_unique<GtkBackend>();
}

}  // namespace SOUI
