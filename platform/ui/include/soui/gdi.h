// Device contexts, fonts and the native multi-line edit window: the few GDI
// and USER calls the whiteboard's text box makes. Text is measured and drawn
// with Pango. Fonts, brushes and device contexts are plain values behind a
// handle: any thread may make, read and delete them (the table is guarded);
// an edit window belongs to its parent's thread like any child window.
#pragma once

#include "soui/export.h"
#include "soui/hostwnd.h"
#include "soui/types.h"

namespace SOUI {

struct SGdiObjTag;
using HGDIOBJ = SGdiObjTag*;
using HFONT = HGDIOBJ;
using HBRUSH = HGDIOBJ;
struct SDcTag;
using HDC = SDcTag*;
using BYTE = unsigned char;

// The vertical resolution every device context reports (GetDeviceCaps).
constexpr int kLogPixelsY = 96;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;

constexpr int FW_NORMAL = 400;
constexpr int FW_MEDIUM = 500;
constexpr int FW_BOLD = 700;
constexpr DWORD ANSI_CHARSET = 0;
constexpr DWORD DEFAULT_CHARSET = 1;
constexpr DWORD OUT_DEFAULT_PRECIS = 0;
constexpr DWORD OUT_DEVICE_PRECIS = 5;
constexpr DWORD CLIP_DEFAULT_PRECIS = 0;
constexpr DWORD ANTIALIASED_QUALITY = 4;
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
constexpr int WHITE_BRUSH = 0;
constexpr int NULL_BRUSH = 5;

struct SOUI_API LOGFONTW {
  int lfHeight = 0;  // > 0: the character cell's height; < 0: the em height (pixels)
  int lfWidth = 0;
  int lfEscapement = 0;
  int lfOrientation = 0;
  int lfWeight = FW_NORMAL;
  BYTE lfItalic = 0;
  BYTE lfUnderline = 0;
  BYTE lfStrikeOut = 0;
  BYTE lfCharSet = 0;
  BYTE lfOutPrecision = 0;
  BYTE lfClipPrecision = 0;
  BYTE lfQuality = 0;
  BYTE lfPitchAndFamily = 0;
  char16_t lfFaceName[32] = {};
};

// a * b / c rounded to the nearest integer (halves away from zero); -1 when
// c is 0 or the result does not fit an int.
SOUI_API int MulDiv(int a, int b, int c);

SOUI_API HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                  DWORD quality, DWORD pitchAndFamily, const char16_t* face);
inline HFONT CreateFont(int h, int w, int e, int o, int wt, DWORD i, DWORD u, DWORD s, DWORD cs, DWORD op,
                        DWORD cp, DWORD q, DWORD pf, const char16_t* face) {
  return CreateFontW(h, w, e, o, wt, i, u, s, cs, op, cp, q, pf, face);
}
SOUI_API HFONT CreateFontIndirectW(const LOGFONTW* lf);
// Stock objects are never deleted (FALSE); an unknown handle gives FALSE.
SOUI_API BOOL DeleteObject(HGDIOBJ obj);
// A font's LOGFONTW; the number of bytes written, 0 for anything else.
SOUI_API int GetObjectW(HGDIOBJ obj, int size, void* out);
SOUI_API HGDIOBJ GetStockObject(int which);

// A device context of a window (or, for nullptr, of the screen). It measures
// text with the font selected into it; drawing goes through the window's
// render target.
SOUI_API HDC GetDC(HWND hwnd);
SOUI_API int ReleaseDC(HWND hwnd, HDC dc);
SOUI_API int GetDeviceCaps(HDC dc, int index);  // LOGPIXELSX/Y: 96
SOUI_API HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj);
// The colour's alpha is ignored: text is drawn opaque.
SOUI_API COLORREF SetTextColor(HDC dc, COLORREF color);
SOUI_API COLORREF GetTextColor(HDC dc);
SOUI_API int SetBkMode(HDC dc, int mode);
SOUI_API int GetBkMode(HDC dc);
SOUI_API BOOL GetTextExtentPoint32W(HDC dc, const char16_t* text, int count, CSize* size);

// Styles of CreateWindowExW.
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD ES_LEFT = 0x0000;
constexpr DWORD ES_MULTILINE = 0x0004;
constexpr DWORD ES_AUTOVSCROLL = 0x0040;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_WANTRETURN = 0x1000;

constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT EM_GETLINE = 0x00C4;
constexpr UINT EM_LINELENGTH = 0x00C1;

// Window classes of the program's own top-level windows. A class names a
// window procedure (any callable; a plain function converts) and a background
// brush; its windows show the arrow cursor. The other fields are accepted and
// not used.
using ATOM = unsigned short;
using HINSTANCE = void*;
struct SIconTag;
using HICON = SIconTag*;
struct SMenuTag;
using HMENU = SMenuTag*;
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
// System colours for a class background, given as (HBRUSH)(COLOR_... + 1).
constexpr int COLOR_WINDOW = 5;
constexpr int BLACK_BRUSH = 4;
struct SOUI_API WNDCLASSEXW {
  UINT cbSize = sizeof(WNDCLASSEXW);
  UINT style = 0;
  WNDPROC lpfnWndProc;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  HINSTANCE hInstance = nullptr;
  HICON hIcon = nullptr;
  HCURSOR hCursor = nullptr;
  HBRUSH hbrBackground = nullptr;  // a stock brush, or a system colour + 1; none: nothing is drawn
  const char16_t* lpszMenuName = nullptr;
  const char16_t* lpszClassName = nullptr;
  HICON hIconSm = nullptr;
};
// Registers a class for CreateWindowExW (names compared without case); any
// thread. 0 with GetLastUiError() when the name is taken (a class stays
// registered for the process's life), empty, or has no procedure.
SOUI_API ATOM RegisterClassExW(const WNDCLASSEXW* wc);

// With a registered class and no parent: a top-level window (WS_POPUP; the
// style bits are kept, see GetWindowStyle in window_extras.h) at (x, y) on the
// screen with that size, hidden unless WS_VISIBLE, owned by the calling
// thread. Its procedure gets WM_CREATE, then everything a window gets;
// WM_PAINT carries its render target in wParam (the background is filled
// first). Native children made in it are composed over it. On the thread that
// runs GTK it is a GTK window there; made on another thread it is a GTK window
// all the same (GTK's side runs on GTK's thread, input comes through this
// thread's queue); headless it is an image surface. With a parent of this
// thread it is made a child of it at (x, y) in the parent's client
// coordinates, as SetParent would.
//
// Creates a child window of class "EDIT" (any
// case): a text field over its parent, transparent where the parent's
// WM_CTLCOLOREDIT answer (wParam: its HDC, lParam: the edit) is the null
// brush, white otherwise. ES_MULTILINE takes line breaks (Enter is "\r"),
// WS_BORDER draws a frame. The edit answers WM_CHAR and the cursor keys,
// EM_GETLINECOUNT, EM_GETLINE (wParam: line; lParam: a buffer whose first
// char16_t holds its size in characters; no terminator is added),
// EM_LINELENGTH, WM_SETFONT, WM_GETFONT; every change of its text sends
// WM_COMMAND (EN_CHANGE, id) to the parent. GetWindowText gives the lines
// joined with "\r\n". Subclass it with SetWindowProc. nullptr with
// GetLastUiError() for an unknown class or a parent not of this thread.
SOUI_API HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* text, DWORD style, int x, int y,
                     int width, int height, HWND parent, INT_PTR id, void* instance = nullptr, void* param = nullptr);
inline HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* text, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  return CreateWindowExW(exStyle, className, text, style, x, y, width, height, parent,
                         reinterpret_cast<INT_PTR>(menu), instance, param);
}
SOUI_API int GetDlgCtrlID(HWND hwnd);

}  // namespace SOUI
