// The local user's mouse on the drawing window: live feedback while the
// button is held, the finished shape into the back buffer and onto the page,
// and the shape streamed to the peer as start, middle and end commands.
#include <cmath>
#include <cstdlib>

#include "draw_panel.h"

using namespace SOUI;

namespace {

// Turns the scroll position into panel pixels, with 450 scroll units to one panel height: at
// nHeight 900 and dScroll 100 the offset is 200.
double ScrollOffset(const BoardState& b) { return b.nHeight / 450.0 * b.dScroll; }

// Adds the scroll offset, so drag points are page positions in panel pixels; with an offset of 200
// a press at y 50 gives 250. DrawOnWindow takes the offset off again.
gfx::PointF PagePoint(const BoardState& b, LPARAM lp) {
  return gfx::PointF(static_cast<float>(GET_X_LPARAM(lp)),
                     static_cast<float>(GET_Y_LPARAM(lp) + ScrollOffset(b)));
}

// The pen as the settings say, scaled to the panel.
void ApplyLivePen(BoardState& b) {
  b.pen.SetWidth(b.fPenWidth * b.nWidth / kBoardWidth);
  b.pen.SetColor(gfx::Color(b.dwDrawColor));
}

// Orders the corners, so a drag up or left works too: (30, 40) to (10, 20) gives x 10, y 20, width
// 20, height 20. Fractions are cut off.
gfx::Rect IntRect(const gfx::PointF& a, const gfx::PointF& c) {
  return gfx::Rect(static_cast<int>(std::min(a.X, c.X)), static_cast<int>(std::min(a.Y, c.Y)),
                   static_cast<int>(std::fabs(c.X - a.X)), static_cast<int>(std::fabs(c.Y - a.Y)));
}

// Unlike IntRect it keeps the drag's sign, so the width or height is negative after a drag left or
// up.
gfx::RectF FloatRect(const gfx::PointF& a, const gfx::PointF& c) { return gfx::RectF(a.X, a.Y, c.X - a.X, c.Y - a.Y); }

// Constrains p while Shift is held: lines become vertical or horizontal,
// figures fit a square on the side of the mouse.
void ApplyShift(const BoardState& b, gfx::PointF& p) {
  if (GetKeyState(VK_SHIFT) >= 0) return;
  const gfx::PointF& s = b.ptPress;
  const int tool = b.nDrawType;
  if (tool == kShapeLine) {
    // The longer axis stays free: from (10, 10) to (15, 40) the line becomes vertical at x 10. A
    // tie gives a horizontal line.
    if (std::fabs(p.Y - s.Y) > std::fabs(p.X - s.X))
      p.X = s.X;
    else
      p.Y = s.Y;
  } else if (tool >= kShapeEllipse && tool <= kShapeFilledRectangle) {
    const float dx = std::fabs(s.X - p.X);
    const float dy = std::fabs(s.Y - p.Y);
    // The shorter side sets the square: press (100, 100) and mouse (160, 130) give (130, 130).
    if (dx > dy)
      p.X = s.X > p.X ? s.X - dy : s.X + dy;
    else
      p.Y = s.Y > p.Y ? s.Y - dx : s.Y + dx;
  }
}

void SetToolCursor(const BoardState& b) {
  switch (b.nDrawType) {
    case kShapePen:
    case kShapeLine:
      SetCursor(b.hCursorPen);
      break;
    case kShapeEllipse:
    case kShapeFilledEllipse:
    case kShapeRectangle:
    case kShapeFilledRectangle:
    case kShapeEraseBlock:
    case kShapeText:
      SetCursor(b.hCursorCross);
      break;
    case kShapeEraser:
      SetCursor(b.hCursorEraser);
      break;
    default:
      break;
  }
}

void Present(BoardState& b) { PresentBackBuffer(b.backBuffer.get()); }

// Draws fn into a throw-away copy of the back buffer and shows the copy.
template <class Fn>
void Preview(BoardState& b, Fn fn) {
  if (!b.backBuffer) return;
  // Each preview starts from the untouched back buffer, so the shape of the previous move vanishes
  // by itself.
  std::unique_ptr<gfx::Bitmap> copy =
      b.backBuffer->Clone(gfx::Rect(0, 0, b.backBuffer->GetWidth(), b.backBuffer->GetHeight()));
  if (!copy || !copy->IsOk()) return;
  {
    gfx::Graphics g(copy.get());
    g.SetAntiAlias(true);
    fn(g);
  }
  PresentBackBuffer(copy.get());
}

// A segment straight onto the window (the live pen and eraser).
void DrawOnWindow(BoardState& b, const gfx::Pen& pen, const gfx::PointF& from, const gfx::PointF& to) {
  if (!b.pDC) return;
  // The window shows the page scrolled, while the points are page positions.
  const float dy = static_cast<float>(ScrollOffset(b));
  gfx::Graphics g(b.pDC->GetCairo());
  g.SetAntiAlias(true);
  g.DrawLine(pen, from.X, from.Y - dy, to.X, to.Y - dy);
  // Set because the window now holds a segment that the back buffer lacks.
  b.bWindowForeign = true;
  if (b.hDrawWnd) InvalidateRect(b.hDrawWnd, nullptr, FALSE);
}

// The brush is a picture of the clean page, so drawing with this pen brings the page back along
// the stroke. Round joins and caps leave no notches where segments meet.
std::unique_ptr<gfx::Pen> EraserPen(const gfx::Brush& brush, float width) {
  auto pen = std::make_unique<gfx::Pen>(brush, width);
  pen->SetLineJoin(gfx::LineJoinRound);
  pen->SetLineCap(gfx::LineCapRound, gfx::DashCapFlat);
  return pen;
}

// Needs the release point already added: press and release at the same place with no move between
// them give exactly two equal points.
bool IsClick(const BoardState& b) {
  return b.vecDragPoints.size() == 2 && b.vecDragPoints[0].X == b.vecDragPoints[1].X &&
         b.vecDragPoints[0].Y == b.vecDragPoints[1].Y;
}

std::shared_ptr<CWhiteBoardShapeCommand> MakeCommand(const BoardState& b, int flag,
                                                     const std::shared_ptr<CWhiteBoardShape>& shape) {
  return std::make_shared<CWhiteBoardShapeCommand>(flag, shape, b.ptrCurPPT->GetName(), 0,
                                                   b.ptrCurPPT->m_nCurPageIndex);
}

// Page and command get the same shape object, not copies. Without a current document nothing is
// stored or sent; without a sender the page still gets its shape.
void Dispatch(BoardState& b, int flag, const std::shared_ptr<CWhiteBoardShape>& shape, bool addToPage) {
  if (!b.ptrCurPPT) return;
  auto cmd = MakeCommand(b, flag, shape);
  if (addToPage) b.ptrCurPPT->AddShapeToCurPage(shape);
  if (b.ptrNetMsgSend) b.ptrNetMsgSend->PushCommand(cmd);
}

}  // namespace

void SendShapeCommand(int kind, int flag, const gfx::PointF& from, const gfx::PointF& to, int width, bool addToPage) {
  BoardState& b = Board();
  if (width <= 0) return;
  // Coordinates go out in board units, so panels of different size agree: on a panel twice
  // kBoardWidth wide, x 300 becomes 150. The pen width is sent unscaled.
  const float s = width / kBoardWidth;
  auto shape = std::make_shared<CWhiteBoardShapeFrame>(kind == kShapeEraser ? b.fEraserSize : b.fPenWidth, kind,
                                                       b.dwDrawColor, from.X / s, from.Y / s, to.X / s, to.Y / s);
  Dispatch(b, flag, shape, addToPage);
}

void SendBlockCommand(int kind, int flag, const gfx::PointF& from, const gfx::PointF& to, int width, bool addToPage) {
  BoardState& b = Board();
  if (width <= 0) return;
  const float s = width / kBoardWidth;
  // An erase block carries the preview colour rather than the user's drawing colour.
  auto shape = std::make_shared<CWhiteBoardShapeBlock>(
      kind, kind == kShapeEraseBlock ? kEraseBlockPreviewColor : b.dwDrawColor, gfx::PointF(from.X / s, from.Y / s),
      gfx::PointF(to.X / s, to.Y / s));
  Dispatch(b, flag, shape, addToPage);
}

// Collects a pen or eraser stroke as one shape, which reaches the page only at the end; that is
// why callers pass addToPage false for the same tools. START replaces any unfinished stroke,
// MIDDLE without a start is ignored, and END adds no point.
void TrackLocalStroke(int kind, int flag, const gfx::PointF& point, int width) {
  BoardState& b = Board();
  if (width <= 0) return;
  const float s = width / kBoardWidth;
  const gfx::PointF unit(point.X / s, point.Y / s);
  if (flag == CMD_FLAG_START) {
    b.ptrLocalStroke = std::make_shared<CWhiteBoardShapeFrame>(kind == kShapeEraser ? b.fEraserSize : b.fPenWidth,
                                                               kind, b.dwDrawColor, unit.X, unit.Y, unit.X, unit.Y);
    b.ptrLocalStroke->m_vecPoints.push_back(unit);
  } else if (flag == CMD_FLAG_MIDDLE) {
    if (b.ptrLocalStroke) b.ptrLocalStroke->m_vecPoints.push_back(unit);
  } else if (flag == CMD_FLAG_END) {
    if (b.ptrCurPPT && b.ptrLocalStroke) b.ptrCurPPT->AddShapeToCurPage(b.ptrLocalStroke);
    b.ptrLocalStroke.reset();
  }
}

void OnDrawMouseDown(LPARAM lp) {
  BoardState& b = Board();
  if (b.hDrawWnd && GetFocus() != b.hDrawWnd) SetFocus(b.hDrawWnd);
  CommitTextBox();
  const gfx::PointF p = PagePoint(b, lp);
  b.nMouseDown = 1;
  // ptPress stays fixed for the whole drag, while ptLast moves on with each live segment.
  b.ptPress = p;
  b.ptLast = p;
  b.vecDragPoints.clear();  // a press always starts from empty drag points
  b.vecDragPoints.push_back(p);
  const int tool = b.nDrawType;
  const int w = b.nWidth;
  if (tool == kShapePen || tool == kShapeEraser) {
    TrackLocalStroke(tool, CMD_FLAG_START, p, w);
    SendShapeCommand(tool, CMD_FLAG_START, p, p, w, false);
  } else if (tool >= kShapeLine && tool <= kShapeFilledRectangle) {
    SendShapeCommand(tool, CMD_FLAG_START, p, p, w, false);
  } else if (tool == kShapeEraseBlock) {
    SendBlockCommand(tool, CMD_FLAG_START, p, p, w, false);
  }
}

void OnDrawMouseMove(LPARAM lp) {
  BoardState& b = Board();
  if (b.hDrawWnd) {
    // Windows ends hover and leave tracking once it has reported, so it is requested anew on each
    // move.
    TRACKMOUSEEVENT tme;
    tme.dwFlags = TME_HOVER | TME_LEAVE;
    tme.hwndTrack = b.hDrawWnd;
    tme.dwHoverTime = HOVER_DEFAULT;
    TrackMouseEvent(&tme);
    if (GetFocus() != b.hDrawWnd) {
      // An open text box keeps the focus; the drawing window takes it only when it has no child
      // window.
      if (HWND box = FindTextBox())
        SetFocus(box);
      else if (!GetWindow(b.hDrawWnd, GW_CHILD))
        SetFocus(b.hDrawWnd);
    }
  }
  SetToolCursor(b);
  if (!b.nMouseDown) return;
  gfx::PointF p = PagePoint(b, lp);
  // Constrained before the point is stored, so what is recorded, sent and shown agree.
  ApplyShift(b, p);
  b.vecDragPoints.push_back(p);
  const int w = b.nWidth;
  const gfx::PointF s = b.ptPress;
  switch (b.nDrawType) {
    case kShapePen:
      TrackLocalStroke(kShapePen, CMD_FLAG_MIDDLE, p, w);
      SendShapeCommand(kShapePen, CMD_FLAG_MIDDLE, s, p, w, false);
      if (b.pDC) {
        ApplyLivePen(b);
        // Only the newest segment is drawn; moving ptLast on joins the next one to it.
        DrawOnWindow(b, b.pen, b.ptLast, p);
        b.ptLast = p;
      }
      break;
    case kShapeLine:
      SendShapeCommand(kShapeLine, CMD_FLAG_MIDDLE, s, p, w, false);
      ApplyLivePen(b);
      Preview(b, [&](gfx::Graphics& g) { g.DrawLine(b.pen, s, p); });
      break;
    case kShapeEllipse:
      SendShapeCommand(kShapeEllipse, CMD_FLAG_MIDDLE, s, p, w, false);
      ApplyLivePen(b);
      Preview(b, [&](gfx::Graphics& g) { g.DrawEllipse(b.pen, FloatRect(s, p)); });
      break;
    case kShapeFilledEllipse:
      SendShapeCommand(kShapeFilledEllipse, CMD_FLAG_MIDDLE, s, p, w, false);
      Preview(b, [&](gfx::Graphics& g) { g.FillEllipse(gfx::SolidBrush(gfx::Color(b.dwDrawColor)), FloatRect(s, p)); });
      break;
    case kShapeRectangle:
      SendShapeCommand(kShapeRectangle, CMD_FLAG_MIDDLE, s, p, w, false);
      ApplyLivePen(b);
      Preview(b, [&](gfx::Graphics& g) { g.DrawRectangle(b.pen, IntRect(s, p)); });
      break;
    case kShapeFilledRectangle:
      SendShapeCommand(kShapeFilledRectangle, CMD_FLAG_MIDDLE, s, p, w, false);
      Preview(b, [&](gfx::Graphics& g) { g.FillRectangle(gfx::SolidBrush(gfx::Color(b.dwDrawColor)), IntRect(s, p)); });
      break;
    case kShapeEraser:
      TrackLocalStroke(kShapeEraser, CMD_FLAG_MIDDLE, p, w);
      SendShapeCommand(kShapeEraser, CMD_FLAG_MIDDLE, s, p, w, false);
      if (b.pDC && PageTexture(b)) {
        // The clean page limited to the view, so it lines up with the window.
        // Made once per rebuild and scroll position (shared with the peer's live eraser).
        const int top = static_cast<int>(ScrollOffset(b));
        if (!b.liveEraserBrush || b.liveEraserOffset != top) {
          std::unique_ptr<gfx::Bitmap> clean = PageTexture(b)->GetImage();
          // With a scroll offset of 200 the part used starts at page row 200, the row now at the
          // window's top.
          b.liveEraserBrush = std::make_unique<gfx::TextureBrush>(*clean, gfx::Rect(0, top, b.nWidth, b.nHeight));
          b.liveEraserOffset = top;
        }
        DrawOnWindow(b, *EraserPen(*b.liveEraserBrush, b.fEraserSize * w / kBoardWidth), b.ptLast, p);
        b.ptLast = p;
      }
      break;
    case kShapeEraseBlock:
      SendBlockCommand(kShapeEraseBlock, CMD_FLAG_MIDDLE, s, p, w, false);
      // Shows a plain coloured block while dragging; the clean page appears only on release.
      Preview(b, [&](gfx::Graphics& g) {
        g.FillRectangle(gfx::SolidBrush(gfx::Color(kEraseBlockPreviewColor)), IntRect(s, p));
      });
      break;
    default:
      break;
  }
}

void OnDrawMouseUp(LPARAM lp) {
  BoardState& b = Board();
  gfx::PointF p = PagePoint(b, lp);
  ApplyShift(b, p);
  b.vecDragPoints.push_back(p);
  const int w = b.nWidth;
  const gfx::PointF s = b.ptPress;
  const int tool = b.nDrawType;
  const bool down = b.nMouseDown != 0;
  const bool click = IsClick(b);
  gfx::Graphics* g = b.backGraphics.get();
  if (down && tool == kShapePen) {
    // A click has no length, so the line is stretched by one pixel each way: (50, 50) to (51, 51).
    const gfx::PointF q = click ? gfx::PointF(p.X + 1, p.Y + 1) : p;
    TrackLocalStroke(kShapePen, CMD_FLAG_END, p, w);
    SendShapeCommand(kShapePen, CMD_FLAG_END, s, q, w, false);
    if (g) {
      ApplyLivePen(b);
      if (click) {
        const gfx::PointF& first = b.vecDragPoints.front();
        g->DrawLine(b.pen, first, gfx::PointF(first.X + 1, first.Y + 1));
      } else {
        // The moves drew only on the window, so the whole stroke is drawn again into the back
        // buffer. Press and release guarantee at least two points.
        g->DrawLines(b.pen, b.vecDragPoints.data(), static_cast<int>(b.vecDragPoints.size()));
      }
      Present(b);
    }
  } else if (down && tool == kShapeLine) {
    if (g) {
      ApplyLivePen(b);
      const gfx::PointF end = (p.X == s.X && p.Y == s.Y) ? gfx::PointF(p.X + 1, p.Y + 1) : p;
      g->DrawLine(b.pen, s, end);
      Present(b);
    }
    // A finished line is stored here with its real end point; the one-pixel stretch above affects
    // only the drawing.
    SendShapeCommand(kShapeLine, CMD_FLAG_END, s, p, w, true);
  } else if (down && tool >= kShapeEllipse && tool <= kShapeFilledRectangle) {
    if (g) {
      ApplyLivePen(b);
      const gfx::SolidBrush fill(gfx::Color(b.dwDrawColor));
      if (tool == kShapeEllipse) g->DrawEllipse(b.pen, FloatRect(s, p));
      if (tool == kShapeFilledEllipse) g->FillEllipse(fill, FloatRect(s, p));
      if (tool == kShapeRectangle) g->DrawRectangle(b.pen, IntRect(s, p));
      if (tool == kShapeFilledRectangle) g->FillRectangle(fill, IntRect(s, p));
      Present(b);
    }
    SendShapeCommand(tool, CMD_FLAG_END, s, p, w, true);
  } else if (down && tool == kShapeEraser) {
    const gfx::PointF q(p.X + 1, p.Y + 1);
    TrackLocalStroke(kShapeEraser, CMD_FLAG_END, p, w);
    SendShapeCommand(kShapeEraser, CMD_FLAG_END, s, q, w, false);
    gfx::TextureBrush* texture = g ? PageTexture(b) : nullptr;
    if (texture) {
      // Diameter in panel pixels: on a panel twice kBoardWidth wide, an eraser size of 10 gives
      // 20.
      const float d = w * b.fEraserSize / kBoardWidth;
      if (click) {
        g->FillEllipse(*texture, gfx::RectF(p.X - d / 2, p.Y - d / 2, d, d));
      } else {
        g->DrawLines(*EraserPen(*texture, d), b.vecDragPoints.data(), static_cast<int>(b.vecDragPoints.size()));
      }
      Present(b);
    }
  } else if (down && tool == kShapeEraseBlock) {
    gfx::TextureBrush* texture = g ? PageTexture(b) : nullptr;
    if (texture) {
      g->FillRectangle(*texture, IntRect(s, p));
      Present(b);
    }
    SendBlockCommand(kShapeEraseBlock, CMD_FLAG_END, s, p, w, true);
  } else if (tool == kShapeText) {
    Present(b);
    // The box opens at the top left of the drag, whichever direction it went. While
    // bTextJustCommitted is set, no new box opens.
    if (!b.bTextJustCommitted) OpenTextBox(std::min(s.X, p.X), std::min(s.Y, p.Y));
  }
  // Runs for every tool, so a following move without a button draws nothing and the next stroke
  // starts with no old points.
  b.vecDragPoints.clear();
  b.nMouseDown = 0;
}
