// The text tool: the box's size and font, its growth, the commit of its
// text and where the text lands, headless.
#include <set>

#include "input_fixture.h"
#include "system_helpers.h"
#include "test_support.h"

using namespace SOUI;
using inputtest::InputTest;

namespace {

// Drives the text tool with headless mouse and key input and checks the edit box, the command sent
// and the pixels painted. SetUp prepares a one-page 800 x 450 board with the tool selected. A
// click on the board opens the box, and with a box open a click elsewhere commits its text as a
// shape that goes to both the send queue and the page. Tests call Flush after the commit, since it
// returns what was sent and empties the record.
class TextToolTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // board would be set up on a half-built panel.
    if (HasFatalFailure()) return;
    SetUpBoard();
    Board().nDrawType = kShapeText;
  }
  // The box in the drawing window's client coordinates.
  CRect BoxRect() {
    HWND box = FindTextBox();
    CRect rc;
    // With no box the result is an empty rectangle, so a comparison fails with a message.
    if (!box || !GetWindowRect(box, &rc)) return CRect();
    CPoint tl(rc.left, rc.top);
    ScreenToClient(Board().hDrawWnd, &tl);
    return CRect(tl.x, tl.y, tl.x + rc.Width(), tl.y + rc.Height());
  }
  LOGFONTW BoxFont() {
    LOGFONTW lf;
    // Stays -1 if the font cannot be read, which matches no expected height.
    lf.lfHeight = -1;
    auto font = reinterpret_cast<HFONT>(SendMessage(FindTextBox(), WM_GETFONT));
    GetObjectW(font, sizeof lf, &lf);
    return lf;
  }
  void Type(const std::u16string& text) { driver_->TypeText(host_->m_hWnd, text); }
  int Measure(const std::u16string& text) {
    HWND box = FindTextBox();
    HDC dc = GetDC(box);
    // A fresh device context has the default font, so the box's own must be selected or the width
    // would not match what the box shows.
    SelectObject(dc, reinterpret_cast<HFONT>(SendMessage(box, WM_GETFONT)));
    CSize size;
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    ReleaseDC(box, dc);
    return size.cx;
  }
};

}  // namespace

TEST_F(TextToolTest, TheBoxOpensAtTheClickWithAFontOfTheTextSize) {
  struct Case {
    int size;
    int fontPx;
    // The box is 11 font heights wide and 2 high: 13 pixels give 143 x 26, and 39 give 429 x 78.
    CSize box;
  } cases[] = {{14, 13, {143, 26}}, {28, 26, {286, 52}}, {42, 39, {429, 78}}};
  for (const auto& c : cases) {
    SetTextSize(c.size);
    ClickBoard(100, 100);
    ASSERT_NE(FindTextBox(), nullptr) << c.size;
    EXPECT_EQ(BoxRect(), CRect(100, 100, 100 + c.box.cx, 100 + c.box.cy)) << c.size;
    EXPECT_EQ(BoxFont().lfHeight, c.fontPx) << c.size;
    EXPECT_EQ(BoxFont().lfWeight, FW_NORMAL);
    EXPECT_EQ(GetFocus(), FindTextBox()) << "typing goes to the box";
    CommitTextBox();
  }
  EXPECT_TRUE(Flush().empty()) << "empty boxes send nothing";
  EXPECT_TRUE(PageShapes().empty());
}

TEST_F(TextToolTest, ARebuildRescalesTheBoxWithItsFont) {
  ClickBoard(100, 100);
  ASSERT_EQ(BoxFont().lfHeight, 13);
  RefreshBoard();
  driver_->PumpUntilIdle();
  // Points 11 at W 800, 15 pixels at 96 dpi: the box scaled by 15 / 13.
  EXPECT_EQ(BoxFont().lfHeight, 15);
  EXPECT_EQ(BoxFont().lfWeight, FW_MEDIUM);
  // In numbers: 100 becomes 115 (115.38 cut down), 143 becomes 165 and 26 becomes 30.
  EXPECT_EQ(BoxRect(), CRect(115, 115, 115 + 143 * 15 / 13, 115 + 26 * 15 / 13));
}

TEST_F(TextToolTest, ChangingTheTextSizeGivesTheOpenBoxTheNewFontAndRoom) {
  ClickBoard(100, 100);
  SetTextSize(42);  // points 32, 43 pixels: one line no longer has a line's room
  EXPECT_EQ(BoxFont().lfHeight, 43);
  // The width stays 143, and the bottom grows by 43 x 1.2 = 51.6, cut to 51, from 126 to 177.
  EXPECT_EQ(BoxRect(), CRect(100, 100, 243, 126 + static_cast<int>(43 * 1.2)));
  EXPECT_EQ(Board().nTextSize, 42);
}

TEST_F(TextToolTest, TypingNearTheRightEdgeWidensTheBoxByFiveFontHeights) {
  ClickBoard(100, 100);
  const int fh = BoxFont().lfHeight;
  bool grew = false;
  // The limit of 40 keys ends the loop if the box does not widen; grew then fails the test.
  for (int i = 0; i < 40 && !grew; ++i) {
    const std::u16string before = GetWindowText(FindTextBox());
    const CRect was = BoxRect();
    Type(u"W");
    const CRect now = BoxRect();
    if (now.Width() == was.Width()) {
      EXPECT_GE(was.Width() - Measure(before), 2 * fh) << "no growth while there is room";
      continue;
    }
    grew = true;
    // The room is measured with the text before the key. At a font height of 13 the box widens
    // once less than 26 pixels are left, by 65, so 143 becomes 208.
    EXPECT_LT(was.Width() - Measure(before), 2 * fh);
    EXPECT_EQ(now.Width(), was.Width() + 5 * fh);
    EXPECT_EQ(now.left, was.left);
    EXPECT_EQ(now.Height(), was.Height());
  }
  EXPECT_TRUE(grew);
  // A third line has no room below: the box grows downward by 1.2 font heights.
  Type(u"\r");
  const CRect was = BoxRect();
  Type(u"x");
  // The sum is cut, not the step: from a bottom of 126, 15.6 + 126 = 141.6 gives 141.
  EXPECT_EQ(BoxRect().bottom, static_cast<int>(fh * 1.2 + was.bottom));
}

TEST_F(TextToolTest, TwoLinesCommitAsOneTextSentOnce) {
  Board().dwDrawColor = 0xFF0000C0;
  ClickBoard(100, 100);
  Type(u"ab\rcd");
  ASSERT_EQ(SendMessage(FindTextBox(), EM_GETLINECOUNT), 2);
  ClickBoard(400, 300);  // commits, opens nothing
  EXPECT_EQ(FindTextBox(), nullptr);
  auto sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->m_nCmdFlag, CMD_FLAG_END);
  auto* text = Frame(sent[0]);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->GetType(), kShapeText);
  // Enter is typed as a carriage return, but the shape stores a single line feed.
  EXPECT_EQ(text->m_strText, u"ab\ncd");
  EXPECT_FLOAT_EQ(text->m_fPenWidth, 14);
  EXPECT_FLOAT_EQ(text->m_fX1, 100);
  EXPECT_FLOAT_EQ(text->m_fY1, 100);
  EXPECT_EQ(text->m_dwColor, 0xFF0000C0u);
  ASSERT_EQ(PageShapes().size(), 1u);
  // Page and command share one shape object, so a change made through one shows in the other.
  EXPECT_EQ(PageShapes()[0], sent[0]->m_ptrShape);

  // Drawn on two lines: two bands of ink with a blank row between them.
  std::vector<int> rows;
  for (int y = 95; y < 160; ++y) {
    for (int x = 100; x < 140; ++x) {
      if (Ink(x, y)) {
        rows.push_back(y);
        break;
      }
    }
  }
  ASSERT_FALSE(rows.empty());
  bool gap = false;
  // Only inked rows are listed, so a jump of more than 1 between neighbours, such as 107 to 112,
  // means a blank row.
  for (size_t i = 1; i < rows.size(); ++i) gap = gap || rows[i] > rows[i - 1] + 1;
  EXPECT_TRUE(gap) << "rows " << rows.front() << " to " << rows.back();
  const std::string log = testsupport::readFile(GetUserDataDir() + "CPanel.log");
  EXPECT_NE(log.find("the text:ab\ncd"), std::string::npos) << log;

  ClickBoard(400, 300);  // the second click opens a box
  EXPECT_NE(FindTextBox(), nullptr);
}

TEST_F(TextToolTest, TheTextLandsWhereTheBoxWasAfterADrag) {
  ClickBoard(100, 100);
  Press(110, 110);  // on the box
  Move(125, 120);
  Move(140, 130);
  EXPECT_EQ(HeadlessDriver::CursorName(), u"IDC_SIZEALL");
  Release(140, 130);
  // The pointer went from (110, 110) to (140, 130), so the box moves by (30, 20) and keeps its 143
  // x 26 size.
  EXPECT_EQ(BoxRect(), CRect(130, 120, 273, 146));
  Type(u"x");
  ClickBoard(500, 300);
  auto sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FLOAT_EQ(Frame(sent[0])->m_fX1, 130);
  EXPECT_FLOAT_EQ(Frame(sent[0])->m_fY1, 120);
}

TEST_F(TextToolTest, TheTextLandsOnThePageAfterScrolling) {
  // The aspect is width over height, 400 / 500 = 0.8, which makes the page taller than the view
  // and leaves room to scroll.
  doc_ = ShowDocument("tall.pptx", 8, 0.8, MakeImage("tall.png", 400, 500, 0xFFFFFFFF, 0xFFFFFFFF));
  RefreshBoard();
  driver_->PumpUntilIdle();
  OnPageScrollProc(-100);
  ClickBoard(50, 60);
  EXPECT_EQ(BoxRect().TopLeft(), CPoint(50, 60)) << "the box opens where it was clicked";
  Type(u"y");
  ClickBoard(500, 300);
  auto sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FLOAT_EQ(Frame(sent[0])->m_fX1, 50);
  // The shape is stored in page coordinates: 60 in the window plus 100 scrolled away gives 160.
  EXPECT_FLOAT_EQ(Frame(sent[0])->m_fY1, 160);
  EXPECT_EQ(sent[0]->m_strDocName, "tall.pptx");
}

TEST_F(TextToolTest, WithoutASendQueueTheTextIsDroppedAndTheBoxRemoved) {
  ClickBoard(100, 100);
  Type(u"gone");
  // Taken away while the box is open with text in it, so the commit itself meets the missing
  // queue.
  SetNetMsgSend(nullptr);
  ClickBoard(400, 300);
  EXPECT_EQ(FindTextBox(), nullptr);
  // The shape is not kept locally either, so the page does not show text that was not sent.
  EXPECT_TRUE(PageShapes().empty());
  EXPECT_FALSE(Ink(105, 105));
}
