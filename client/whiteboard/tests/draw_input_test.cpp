// The local user's mouse on the drawing window: what is drawn, what goes
// onto the page and what reaches the send queue, headless.
#include "input_fixture.h"

using namespace SOUI;
using inputtest::InputTest;

namespace {

// A point in window or page pixels. As an aggregate it lets the tests write expected points in
// braces, as in {100, 100}.
struct Pt {
  float x, y;
};

// The ASSERT on a null frame returns from this helper only, so the caller carries on and needs its
// own check before it uses the frame. Failures are reported at these lines, not at the call, and
// what tells which command was being checked.
void ExpectPoints(CWhiteBoardShapeFrame* f, Pt first, Pt second, const std::string& what) {
  ASSERT_NE(f, nullptr) << what;
  EXPECT_FLOAT_EQ(f->m_fX1, first.x) << what;
  EXPECT_FLOAT_EQ(f->m_fY1, first.y) << what;
  EXPECT_FLOAT_EQ(f->m_fX2, second.x) << what;
  EXPECT_FLOAT_EQ(f->m_fY2, second.y) << what;
}

}  // namespace

TEST_F(InputTest, APenClickDrawsADotAndSendsStartAndEnd) {
  SetUpBoard();
  ClickBoard(100, 100);
  // Flush returns what was sent since the previous Flush, so a test that flushes after each drag
  // can count that drag alone.
  auto sent = Flush();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->m_nCmdFlag, CMD_FLAG_START);
  EXPECT_EQ(sent[1]->m_nCmdFlag, CMD_FLAG_END);
  ExpectPoints(Frame(sent[0]), {100, 100}, {100, 100}, "start");
  ExpectPoints(Frame(sent[1]), {100, 100}, {101, 101}, "end: the press plus one pixel");
  for (const auto& c : sent) {
    EXPECT_EQ(c->m_strDocName, "lesson.pptx");
    EXPECT_EQ(c->m_nDocId, 0);
    EXPECT_EQ(c->m_ptrShape->GetType(), kShapePen);
  }
  EXPECT_TRUE(Ink(100, 100)) << "the dot";
  EXPECT_TRUE(Ink(101, 101));
  EXPECT_FALSE(Ink(110, 110));
  // The page holds the local stroke with the press point.
  auto shapes = PageShapes();
  ASSERT_EQ(shapes.size(), 1u);
  auto* stroke = dynamic_cast<CWhiteBoardShapeFrame*>(shapes[0].get());
  ASSERT_NE(stroke, nullptr);
  // The end command carries (101, 101), but a release at the press point adds no second point to
  // the stored stroke.
  ASSERT_EQ(stroke->m_vecPoints.size(), 1u);
  EXPECT_FLOAT_EQ(stroke->m_vecPoints[0].X, 100);
  EXPECT_FALSE(Board().nMouseDown);
  EXPECT_TRUE(Board().vecDragPoints.empty());
}

TEST_F(InputTest, APenDragStreamsOneCommandPerMoveAndPutsTheStrokeOnThePage) {
  SetUpBoard();
  Board().dwDrawColor = 0xFF0000FF;
  Press(100, 200);
  Move(150, 200);
  Move(200, 200);
  // The mask drops the alpha byte, so opaque blue 0xFF0000FF compares as 0x0000FF.
  EXPECT_EQ(WindowPixel(175, 200) & 0xFFFFFF, 0x0000FFu) << "live feedback on the window";
  EXPECT_FALSE(Ink(175, 200)) << "the back buffer waits for the release";
  Release(200, 200);
  auto sent = Flush();
  // One command for the press, one for each of the two moves and one for the release. The first
  // point stays at the press while the second follows the cursor, so the release at 200 repeats
  // the last move's 200.
  ASSERT_EQ(sent.size(), 4u);
  const int flags[] = {CMD_FLAG_START, CMD_FLAG_MIDDLE, CMD_FLAG_MIDDLE, CMD_FLAG_END};
  const float seconds[] = {100, 150, 200, 200};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]->m_nCmdFlag, flags[i]);
    ExpectPoints(Frame(sent[i]), {100, 200}, {seconds[i], 200}, "command " + std::to_string(i));
    EXPECT_EQ(sent[i]->m_ptrShape->m_dwColor, 0xFF0000FFu);
  }
  EXPECT_TRUE(Ink(175, 200));
  auto shapes = PageShapes();
  ASSERT_EQ(shapes.size(), 1u);
  auto* stroke = dynamic_cast<CWhiteBoardShapeFrame*>(shapes[0].get());
  ASSERT_NE(stroke, nullptr);
  EXPECT_EQ(stroke->m_vecPoints.size(), 3u) << "the press and every move";
}

TEST_F(InputTest, AnEraserClickRestoresARoundSpotOfTheCleanPage) {
  SetUpBoard();
  Board().nDrawType = kShapeFilledRectangle;
  Drag(100, 100, 300, 300);
  // The spot must be inked first, or the missing ink after the eraser click would prove nothing.
  ASSERT_TRUE(Ink(200, 200));
  Board().nDrawType = kShapeEraser;
  Board().fEraserSize = 40;  // a spot of 40 pixels at W 800
  ClickBoard(200, 200);
  EXPECT_FALSE(Ink(200, 200));
  // A spot 40 wide has a radius of 20. A distance of 17 lies inside and 23 outside, while (16, 16)
  // is about 22.6 away: outside the circle, though a square of the same width would cover it.
  EXPECT_FALSE(Ink(200 + 17, 200));
  EXPECT_FALSE(Ink(200, 200 - 17));
  EXPECT_TRUE(Ink(200 + 23, 200)) << "outside the spot";
  EXPECT_TRUE(Ink(200 + 16, 200 + 16)) << "a round spot, not a square";
  auto sent = Flush();
  ASSERT_EQ(sent.size(), 6u);  // the rectangle's four, the eraser's two
  EXPECT_EQ(sent[5]->m_ptrShape->GetType(), kShapeEraser);
  ExpectPoints(Frame(sent[5]), {200, 200}, {201, 201}, "eraser end");
  EXPECT_FLOAT_EQ(Frame(sent[5])->m_fPenWidth, 40);
}

// A line keeps its longer direction: (180, 130) is 80 across and 30 down, so it ends at (180,
// 100). A figure takes the shorter side for both and keeps the direction of the mouse: (20, 130)
// is 80 left and 30 down, so it ends 30 left and 30 down at (70, 130).
TEST_F(InputTest, ShiftConstrainsLinesAndFigures) {
  struct Case {
    int tool;
    int toX, toY;
    Pt end;
  } cases[] = {
      {kShapeLine, 180, 130, {180, 100}},      // horizontal
      {kShapeLine, 120, 200, {100, 200}},      // vertical
      {kShapeEllipse, 180, 130, {130, 130}},   // a square on the side of the mouse
      {kShapeEllipse, 20, 130, {70, 130}},
      {kShapeRectangle, 130, 20, {130, 70}},
  };
  SetUpBoard();
  // Shift goes down once and stays held for all five cases.
  driver_->KeyDown(host_->m_hWnd, VK_SHIFT);
  for (const auto& c : cases) {
    const std::string what = "tool " + std::to_string(c.tool) + " to " + std::to_string(c.toX) + "," +
                             std::to_string(c.toY);
    Board().nDrawType = c.tool;
    Drag(100, 100, c.toX, c.toY);
    auto sent = Flush();
    ASSERT_FALSE(sent.empty()) << what;
    ExpectPoints(Frame(sent.back()), {100, 100}, c.end, what);
    // The shape kept on the page must have the same constrained end as the one sent, or the two
    // boards would differ.
    auto* onPage = dynamic_cast<CWhiteBoardShapeFrame*>(PageShapes().back().get());
    ASSERT_NE(onPage, nullptr);
    EXPECT_FLOAT_EQ(onPage->m_fX2, c.end.x) << what;
    EXPECT_FLOAT_EQ(onPage->m_fY2, c.end.y) << what;
  }
  driver_->KeyUp(host_->m_hWnd, VK_SHIFT);
  // The key release has to be handled before the next drag. That drag repeats the first case,
  // which ended at (180, 100) under Shift.
  driver_->PumpUntilIdle();
  Board().nDrawType = kShapeLine;
  Drag(100, 100, 180, 130);
  ExpectPoints(Frame(Flush().back()), {100, 100}, {180, 130}, "without Shift");
}

TEST_F(InputTest, EveryCommandOfAFigureCarriesItsKind) {
  struct Case {
    int tool;
    // The kinds are written as plain numbers, so renumbering a shape constant fails here. The
    // erase block must stay last, because the checks after the loop look at what it left over the
    // filled rectangle in the same place.
    int kind;
  } cases[] = {{kShapeFilledRectangle, 6}, {kShapeFilledEllipse, 4}, {kShapeEraseBlock, 8}};
  SetUpBoard();
  for (const auto& c : cases) {
    Board().nDrawType = c.tool;
    Drag(50, 60, 250, 160);
    auto sent = Flush();
    ASSERT_EQ(sent.size(), 4u) << c.tool;
    for (const auto& cmd : sent) EXPECT_EQ(cmd->m_ptrShape->GetType(), c.kind) << c.tool;
    EXPECT_EQ(PageShapes().back()->GetType(), c.kind) << "the end command's shape is on the page";
  }
  // The filled rectangle shows in the drawing colour; the erase block
  // brought the clean page back over it.
  EXPECT_FALSE(Ink(150, 110));
  auto* block = dynamic_cast<CWhiteBoardShapeBlock*>(PageShapes().back().get());
  ASSERT_NE(block, nullptr);
  // The block is stored with the preview colour, not with the drawing colour of the board.
  EXPECT_EQ(block->m_dwColor, kEraseBlockPreviewColor);
}

TEST_F(InputTest, LeavingTheWindowWithTheButtonHeldEndsTheShape) {
  SetUpBoard();
  Board().nDrawType = kShapeLine;
  Press(100, 100);
  Move(300, 100);
  Move(850, 100);  // off the board
  EXPECT_FALSE(Board().nMouseDown);
  auto sent = Flush();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()->m_nCmdFlag, CMD_FLAG_END);
  // The end point is not clamped to the board's width of 800.
  ExpectPoints(Frame(sent.back()), {100, 100}, {850, 100}, "ends where the cursor is");
  EXPECT_EQ(PageShapes().size(), 1u);
  Release(850, 100);  // the release out there ends nothing more
  EXPECT_TRUE(Flush().empty());
  EXPECT_EQ(PageShapes().size(), 1u);
}

TEST_F(InputTest, NothingIsDrawnWhileDrawingIsNotAllowed) {
  SetUpBoard();
  Board().bCanDraw = false;
  // Each tool gets both a drag and a click. The point (150, 125) checked below is the middle of
  // the drag, where a line or a filled rectangle would have left ink.
  for (int tool : {kShapePen, kShapeLine, kShapeFilledRectangle, kShapeText}) {
    Board().nDrawType = tool;
    Drag(100, 100, 200, 150);
    ClickBoard(120, 120);
  }
  EXPECT_TRUE(Flush().empty());
  EXPECT_TRUE(PageShapes().empty());
  EXPECT_FALSE(Ink(150, 125));
  EXPECT_EQ(FindTextBox(), nullptr);
}

TEST_F(InputTest, AScrolledPageStoresAndSendsPagePoints) {
  SetUpBoard(0.8, MakeImage("tall.png", 400, 500, 0xFFFFFFFF, 0xFFFFFFFF));
  // The 400 by 500 image doubles to fill a width of 800, which makes the page 1000 high and leaves
  // room to scroll in a window of 450.
  ASSERT_EQ(Board().nPageHeight, 1000);
  OnPageScrollProc(-100);  // 100 pixels down at H 450
  Board().nDrawType = kShapeLine;
  Press(10, 10);
  EXPECT_FLOAT_EQ(Board().ptPress.X, 10);
  // Window y 10 plus the 100 scrolled gives page y 110. The press point, the commands and the back
  // buffer all use page coordinates.
  EXPECT_FLOAT_EQ(Board().ptPress.Y, 110);
  Move(60, 10);
  Release(60, 10);
  auto sent = Flush();
  ASSERT_EQ(sent.size(), 3u);
  ExpectPoints(Frame(sent[0]), {10, 110}, {10, 110}, "start");
  ExpectPoints(Frame(sent[2]), {10, 110}, {60, 110}, "end");
  EXPECT_TRUE(Ink(35, 110)) << "drawn on the page where it was seen";
}

TEST_F(InputTest, WithoutADocumentTheStrokeIsDrawnButNotSent) {
  // Sends are recorded even here, so an empty Flush means that nothing was sent. SetUpBoard is
  // left out, and the ASSERT below confirms that there is no current document.
  RecordSends();
  SizePanel(800, 450);
  ASSERT_EQ(Board().ptrCurPPT, nullptr);
  Drag(100, 100, 300, 100);
  EXPECT_TRUE(Ink(200, 100));
  EXPECT_TRUE(Flush().empty());
}

TEST_F(InputTest, ABoardOfNoWidthSendsAndStoresNothing) {
  // Points are scaled by the board's width: none means no shape at all
  // rather than infinite coordinates sent to the peer.
  SetUpBoard();
  // Both flags are tried because a stroke is begun by the start and finished by the end. The
  // functions are called directly with a width of 0, without any mouse input.
  for (int flag : {CMD_FLAG_START, CMD_FLAG_END}) {
    SendShapeCommand(kShapePen, flag, {10, 10}, {20, 20}, 0, true);
    SendBlockCommand(kShapeEraseBlock, flag, {10, 10}, {20, 20}, 0, true);
    TrackLocalStroke(kShapePen, flag, {10, 10}, 0);
  }
  EXPECT_TRUE(Flush().empty());
  EXPECT_TRUE(PageShapes().empty());
  // No half-begun stroke may stay behind after the start was refused.
  EXPECT_EQ(Board().ptrLocalStroke, nullptr);
}

TEST_F(InputTest, TheCursorFollowsTheTool) {
  struct Case {
    int tool;
    // Names are compared letter for letter, so the spelling cusor_cross has to match the cursor's
    // name exactly.
    const char16_t* cursor;
  } cases[] = {{kShapePen, u"cursor_pen"},      {kShapeLine, u"cursor_pen"},
               {kShapeEllipse, u"cusor_cross"}, {kShapeEraseBlock, u"cusor_cross"},
               {kShapeText, u"cusor_cross"},    {kShapeEraser, u"cursor_eraser"}};
  SetUpBoard();
  int x = 100;
  for (const auto& c : cases) {
    Board().nDrawType = c.tool;
    // The mouse goes to a new place for each tool, since the cursor is checked after a move and
    // not after the tool is set.
    Move(x += 5, 100);
    EXPECT_EQ(HeadlessDriver::CursorName(), SStringW(c.cursor)) << c.tool;
  }
}
