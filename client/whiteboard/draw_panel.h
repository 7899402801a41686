// The whiteboard's drawing surface: the "drawpanel" control, the board state
// it shares with the classroom and the palette, the native drawing window
// with its back buffer, and the shapes the peer draws.
//
// Everything runs on the UI thread; the exceptions are the slide loader's
// callback and the slide's decode, which hand their result to the UI thread
// (see OnSlideLoaded).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gfx/bitmap.h"
#include "gfx/brush.h"
#include "gfx/graphics.h"
#include "net_msg_queues.h"
#include "power_point.h"
#include "soui/gdi.h"
#include "soui/soui.h"
#include "whiteboard_command.h"

class ConnectManager;
class CLMDrawPanel;

// Messages of the drawing window (wParam: what the sender keeps; lParam 0).
constexpr SOUI::UINT kMsgSwitchPPT = 1132;       // pointer to a shared pointer to a CPowerPoint
constexpr SOUI::UINT kMsgRebuildBoard = 1133;    // RebuildBackBuffer
constexpr SOUI::UINT kMsgPageScroll = 1137;      // pointer to a double: the peer's scroll position
constexpr SOUI::UINT kMsgReloadPage = 1138;      // ReloadPage
// A slide image arrived decoded (wParam: heap SlideArrival, freed by the
// handler); the image is set on the UI thread.
constexpr SOUI::UINT kMsgSlideArrived = SOUI::WM_USER + 0x2F0;

// Aspect ratio of a page with no document, the blank board, or a ratio from
// the peer that is no positive finite number.
constexpr double kPanelDefaultAspect = 1.78;
// Pages narrower than this ratio are laid out at the board's width and scrolled.
constexpr double kTallPageRatio = 1.2;
// A tall page's height in pixels is capped so no ratio makes a giant back buffer.
constexpr int kMaxPageHeightPx = 16384;
// A stored scroll beyond this (board units, either sign) is corrupt.
constexpr double kMaxStoredScroll = 10000;
constexpr double kWheelStep = 50;  // board units per wheel notch
constexpr std::uint32_t kEraseBlockPreviewColor = 0x7FFFE600;

// One remote stroke being assembled; id 0 means free.
struct RemoteStrokeSlot {
  int m_nActID = 0;
  std::shared_ptr<CWhiteBoardShapeFrame> m_ptrShape;
};

// The one whiteboard of the process. The classroom and the palette read and
// write the settings fields directly; the rest belongs to the panel.
struct BoardState {
  BoardState();
  ~BoardState();
  BoardState(const BoardState&) = delete;
  BoardState& operator=(const BoardState&) = delete;

  // Settings.
  bool bCanDraw = true;
  int nDrawType = 1;
  std::uint32_t dwDrawColor = 0xFF000000;
  float fPenWidth = 3;
  int nTextSize = 14;
  float fEraserSize = 20;
  std::uint32_t dwEyeColor = 0;  // overlay over the page image; 0: none

  // Collaborators.
  SOUI::HWND hDrawWnd = nullptr;
  CLMDrawPanel* pDrawPanel = nullptr;
  ConnectManager* pConnectManager = nullptr;
  std::shared_ptr<CNetMsgSend> ptrNetMsgSend;
  std::shared_ptr<CPowerPointMgr> ptrSlideMgr;
  std::shared_ptr<CPowerPoint> ptrCurPPT;

  double dScroll = 0;  // board units scrolled down; 450 fill the view
  RemoteStrokeSlot objTmpShape1, objTmpShape2;

  // Geometry in pixels.
  int nWidth = 0;   // W
  int nHeight = 0;  // H
  int nPageHeight = 0;
  gfx::RectF rcImage, rcOverlay, rcView;

  // Local drawing: the points of the stroke being dragged (page pixels).
  std::vector<gfx::PointF> vecDragPoints;
  SOUI::HCURSOR hCursorPen = nullptr, hCursorCross = nullptr, hCursorEraser = nullptr;
  int nMouseDown = 0;
  gfx::PointF ptPress, ptLast;  // page pixels
  std::shared_ptr<CWhiteBoardShapeFrame> ptrLocalStroke;  // pen or eraser, board units

  // The text tool: the box is the drawing window's "EDIT" child.
  SOUI::HFONT hTextFont = nullptr;
  bool bTextJustCommitted = false;
  SOUI::HCURSOR hCursorSizeAll = nullptr;
  int nTextDragging = 0;
  int nTextPressX = 0, nTextPressY = 0;
  SOUI::WNDPROC oldTextBoxProc;

  // Drawing objects.
  gfx::Pen pen;
  std::unique_ptr<gfx::Bitmap> backBuffer;
  std::unique_ptr<gfx::Graphics> backGraphics;
  // The clean page that erasing paints with; made when first needed
  // (PageTexture), from cleanPage.
  std::unique_ptr<gfx::TextureBrush> pageTexture;
  // What the back buffer's clean page was painted from at its last build:
  // the page image (null for a blank one), where it and the overlay lie.
  struct CleanPage {
    std::shared_ptr<gfx::Bitmap> image;
    gfx::RectF rcImage;
    gfx::RectF rcOverlay;
    std::uint32_t eyeColor = 0;
  } cleanPage;
  std::shared_ptr<gfx::Bitmap> blankPage;  // 800 x 450 white
  // The drawing window's render target, held between rebuilds.
  SOUI::IRenderTarget* pDC = nullptr;
  // The drawing window must repaint the back buffer on its next WM_PAINT
  // (its surface was resized or the board rebuilt); otherwise it keeps what
  // was presented and drawn live on it.
  bool bWindowStale = true;
  // Since the window last showed the back buffer's view: the peer's live
  // ink on it (window pixels), and whether anything else was drawn there (a
  // preview, the local pen), after which only a full present matches again.
  gfx::Rect rcWindowMarks;
  bool bWindowForeign = false;
  SOUI::WNDPROC oldWndProc;
  // The clean page limited to the view at liveEraserOffset, for the peer's
  // live eraser segments; made on first use after each rebuild.
  std::unique_ptr<gfx::TextureBrush> liveEraserBrush;
  int liveEraserOffset = -1;
};

// The board; a new panel starts a fresh one.
BoardState& Board();

namespace detail {
// Where the board lives; tests put a fresh one there (draw_panel_testing.h).
std::unique_ptr<BoardState>& BoardSlot();
}  // namespace detail

class CLMDrawPanel : public SOUI::SWindow {
 public:
  SOUI_CLASS_NAME(SOUI::SWindow, u"drawpanel")

  CLMDrawPanel();
  ~CLMDrawPanel() override;

  SOUI::BOOL ProcessSwndMessage(SOUI::UINT msg, SOUI::WPARAM wp, SOUI::LPARAM lp, SOUI::LRESULT& result) override;
};

// Operations of the classroom and the palette.
void SetNetMsgSend(const std::shared_ptr<CNetMsgSend>& send);
void SetSlideMgr(const std::shared_ptr<CPowerPointMgr>& mgr);
void ResetDrawBoard();
void RefreshBoard();
void ShowDrawWindow(int cmd);

// The panel's parts, callable on the UI thread.
// Creates the hidden drawing window for panel (its first show).
void CreateDrawWindow(CLMDrawPanel* panel);
SOUI::LRESULT DrawWndProc(SOUI::HWND hwnd, SOUI::UINT msg, SOUI::WPARAM wp, SOUI::LPARAM lp);
void FitBoardToPanel();
void RebuildBackBuffer();
void ReloadPage();
void PresentBackBuffer(const gfx::Bitmap* bitmap);
// The clean page of the current back buffer as a texture, made on first use;
// null without a back buffer.
gfx::TextureBrush* PageTexture(BoardState& b);
void OnPageScrollProc(double scrollToPos);
void SendScrollCommand(int width, double pixelOffset);
void OnSwitchPPT(const std::shared_ptr<CPowerPoint>* ppt);
// The slide loader's callback for the document doc that asked: any thread.
// The file is decoded on the image decoder's thread; the image is set and the
// page rebuilt on the drawing window's thread.
void OnSlideLoaded(SOUI::HWND drawWnd, const std::weak_ptr<CPowerPoint>& doc, unsigned int pageIndex,
                   const char* path);

// Local drawing input (tools 1 to 8) in the drawing window; points are page
// pixels, W the panel width in pixels.
void OnDrawMouseDown(SOUI::LPARAM lp);
void OnDrawMouseMove(SOUI::LPARAM lp);
void OnDrawMouseUp(SOUI::LPARAM lp);
void SendShapeCommand(int kind, int flag, const gfx::PointF& from, const gfx::PointF& to, int width, bool addToPage);
void SendBlockCommand(int kind, int flag, const gfx::PointF& from, const gfx::PointF& to, int width, bool addToPage);
void TrackLocalStroke(int kind, int flag, const gfx::PointF& point, int width);

// The text tool (9): the box, its commit, the text size.
constexpr int kTextBoxId = 8;
// The box's font family: the whiteboard's text font.
constexpr const char16_t* kTextBoxFace = u"Noto Sans CJK SC";
constexpr int kTextLineCut = 2048;  // characters read of one line at the commit
SOUI::HWND FindTextBox();
void OpenTextBox(float x, float y);
void CommitTextBox();
void SetTextSize(int size);
void RescaleTextBox();
SOUI::HWND CreateTextBox(int x, int y, int width, int height);
SOUI::LRESULT TextBoxWndProc(SOUI::HWND hwnd, SOUI::UINT msg, SOUI::WPARAM wp, SOUI::LPARAM lp);

// Shapes from the peer.
void OnExecuteNetCmd(std::shared_ptr<CWhiteBoardCommand>* cmd);
void ExecNetShapeCmd(const std::shared_ptr<CWhiteBoardCommand>& cmd);
void DrawFromNetShape(const std::shared_ptr<CWhiteBoardShape>& shape, int flag);
void EraseFromNetRect(const std::shared_ptr<CWhiteBoardShape>& shape, int flag);
void DrawFromNetCurveWithActID(const std::shared_ptr<CWhiteBoardShape>& shape, int flag, double offset, int kind);

// Appends "Y-M-D-h:m:s---message\n" to CPanel.log in the user data folder;
// any thread. The message is cut at 1023 characters.
void PanelLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
