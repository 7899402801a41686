// Every action the send side makes, written by the service library and read
// back by it, decodes on another data manager to the shape it came from.
#include "connect_manager.h"
#include "data_manager_fixture.h"

namespace {

using namespace wbtest;

// Joins two managers without a network: the sender's action becomes JSON text, is parsed into a
// new action and goes straight to the receiver. What the encoder drops is therefore lost here as
// it would be on a real connection.
class RoundTripTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    // The sender gets no windows and no connection; its only way out is the action sender set
    // below.
    sender_ = std::make_unique<WhiteBoardDataManager>(nullptr, nullptr, nullptr);
    receiver_ = std::make_unique<WhiteBoardDataManager>(PanelSource(), nullptr, ClassroomSource());
    sender_->SetActionSender([this](const WhiteBoardDataAction& a) {
      const std::string wire = a.toJsonString();
      wire_.push_back(wire);
      // Looks up receiver_ at the time of the call, so the receiver has to live as long as the
      // sender may still send. TearDown therefore resets the sender first.
      receiver_->onWhiteBoardDataRec(WhiteBoardDataAction(wire));
      return true;
    });
  }
  void TearDown() override {
    sender_.reset();
    receiver_.reset();
    WindowsTest::TearDown();
  }

  // One command on the sender, everything it delivered on the receiver.
  std::vector<Delivered> Through(const std::shared_ptr<CWhiteBoardCommand>& command) {
    sender_->OnSendCommand(command);
    return Settle(*receiver_->GetNetMsgProc());
  }

  std::unique_ptr<WhiteBoardDataManager> sender_;
  std::unique_ptr<WhiteBoardDataManager> receiver_;
  std::vector<std::string> wire_;
};

std::shared_ptr<CWhiteBoardShapeCommand> FrameCmd(int kind, int flag, float x1, float y1, float x2, float y2,
                                                  float width, std::uint32_t color) {
  return std::make_shared<CWhiteBoardShapeCommand>(
      flag, std::make_shared<CWhiteBoardShapeFrame>(width, kind, color, x1, y1, x2, y2), "", 0, 0);
}

// Gives null for a delivery that is not a shape command. The pointer belongs to the delivery, so
// the list from Through has to outlive it.
const CWhiteBoardShape* ShapeOf(const Delivered& d) {
  auto* c = dynamic_cast<CWhiteBoardShapeCommand*>(d.command.get());
  return c != nullptr ? c->m_ptrShape.get() : nullptr;
}

TEST_F(RoundTripTest, FiguresArriveAsTheShapesTheyWere) {
  // Swapped red and blue bytes would change each colour used below except the black of the plain
  // rectangle.
  const std::uint32_t colors[] = {0xFFFF8000, 0xFF123456, 0xFF00FFAA, 0xFF000000, 0xFFABCDEF, 0xFF654321};
  const int kinds[] = {kShapeLine, kShapeEllipse, kShapeFilledEllipse, kShapeRectangle, kShapeFilledRectangle};
  for (size_t i = 0; i < std::size(kinds); ++i) {
    // The start moves with each kind, from (12.25, 400.5) for the line to (16.25, 396.5) for the
    // filled rectangle. These fractions are exact in binary, so the descriptions can be compared
    // as text.
    const float x1 = 12.25f + i, y1 = 400.5f - i;
    Through(FrameCmd(kinds[i], CMD_FLAG_START, x1, y1, x1, y1, 3, colors[i]));
    Through(FrameCmd(kinds[i], CMD_FLAG_MIDDLE, x1, y1, 20.5f, 30, 3, colors[i]));
    // The end lies above the panel at y = -12.125; it must arrive as it is, not clipped to the
    // page.
    auto final = FrameCmd(kinds[i], CMD_FLAG_END, x1, y1, 799.75f, -12.125f, 3, colors[i]);
    const auto got = Through(final);
    ASSERT_FALSE(got.empty()) << kinds[i];
    // The last delivery is compared, because the END may be preceded by others.
    EXPECT_EQ(DescribeShape(ShapeOf(got.back())), DescribeShape(final->m_ptrShape.get())) << kinds[i];
  }
  auto block = std::make_shared<CWhiteBoardShapeBlock>(kShapeEraseBlock, kOpaqueBlack, gfx::PointF(5, 6),
                                                       gfx::PointF(5, 6));
  Through(std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_START, block, "", 0, 0));
  auto blockEnd = std::make_shared<CWhiteBoardShapeBlock>(kShapeEraseBlock, kOpaqueBlack, gfx::PointF(5, 6),
                                                          gfx::PointF(300.5f, 200));
  const auto got = Through(std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_END, blockEnd, "", 0, 0));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(DescribeShape(ShapeOf(got.back())), DescribeShape(blockEnd.get()));

  // Backslash, tab, quotes, line break and non-ASCII letters each need correct escaping or
  // encoding to come back unchanged.
  auto text = std::make_shared<CWhiteBoardShapeFrame>(22.0f, kShapeText, 0xFF336699, 40.5f, 60, u"a\\b\t\"c\"\r\n中文");
  const auto texts = Through(std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_END, text, "", 0, 0));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(DescribeShape(ShapeOf(texts[0])), DescribeShape(text.get()));
  EXPECT_EQ(static_cast<const CWhiteBoardShapeFrame*>(ShapeOf(texts[0]))->m_strText, text->m_strText);
}

TEST_F(RoundTripTest, StrokesArriveAsTheirPolylines) {
  for (int kind : {kShapePen, kShapeEraser}) {
    const std::vector<gfx::PointF> points = {{1, 2}, {3.5f, 4}, {7, 9.25f}, {10, 10}, {15.5f, 3}};
    // The polyline rebuilt from the deliveries. How many deliveries a segment makes is left open;
    // only the path they form is checked.
    std::vector<gfx::PointF> got;
    for (size_t i = 1; i < points.size(); ++i) {
      // Five points make four commands: START, MIDDLE, MIDDLE, END.
      const int flag = i == 1 ? CMD_FLAG_START : i + 1 == points.size() ? CMD_FLAG_END : CMD_FLAG_MIDDLE;
      const auto& a = points[i - 1];
      const auto& b = points[i];
      for (const auto& d : Through(FrameCmd(kind, flag, a.X, a.Y, b.X, b.Y, 6, 0xFF00FF00))) {
        auto* s = static_cast<const CWhiteBoardShapeFrame*>(ShapeOf(d));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->m_nType, kind);
        // Both kinds are sent in green, but the eraser's colour does not travel and arrives as
        // black.
        EXPECT_EQ(s->m_dwColor, kind == kShapePen ? 0xFF00FF00u : kOpaqueBlack);
        EXPECT_EQ(s->m_fPenWidth, 6);
        // The first delivery supplies the starting point; after that, each one has to begin
        // exactly where the path ends.
        if (got.empty()) got.push_back({s->m_fX1, s->m_fY1});
        EXPECT_EQ(s->m_fX1, got.back().X);
        EXPECT_EQ(s->m_fY1, got.back().Y);
        // A delivery without length adds no point. A dot at (1,2) followed by (1,2)-(3.5,4) gives
        // just those two points.
        if (s->m_fX2 != got.back().X || s->m_fY2 != got.back().Y) got.push_back({s->m_fX2, s->m_fY2});
      }
    }
    ASSERT_EQ(got.size(), points.size()) << kind;
    for (size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(got[i].X, points[i].X) << kind << " " << i;
      EXPECT_EQ(got[i].Y, points[i].Y) << kind << " " << i;
    }
  }
}

TEST_F(RoundTripTest, CoursewareArrivesAsThePagesItShowed) {
  struct Row {
    std::shared_ptr<CWhiteBoardPicCommand> command;
    // One entry for each delivery expected, so its length is checked as well as its content.
    std::vector<int> subKinds;  // of what the receiver delivers
  };
  auto pic = [](int sub, const char* name, const char* addr, int count, int page, double ratio, double scroll = 0) {
    return std::make_shared<CWhiteBoardPicCommand>(sub, name, addr, 0, count, page, scroll, ratio);
  };
  // The rows build on each other and must stay in order: the second turns a page of the document
  // opened by the first, and the scrolls act on that page. The return to 0 must be delivered like
  // any other scroll position.
  const Row rows[] = {
      {pic(3, "docA", "https://s/a?x=1&y=\"2\"", 12, 3, 1.33333), {3}},
      {pic(3, "docA", "https://s/a?x=1&y=\"2\"", 12, 4, 1.33333), {3}},  // switch only
      {pic(4, "docA", "", 12, 4, 1.33333, -125.75), {4}},
      {pic(4, "docA", "", 12, 4, 1.33333, 0), {4}},
      {pic(1, "draftboard", "", 3, 2, 1.0), {1}},
      {pic(2, "none", "", 0, 0, 1.0), {2}},
  };
  for (const auto& row : rows) {
    const auto got = Through(row.command);
    ASSERT_EQ(got.size(), row.subKinds.size());
    auto* p = dynamic_cast<CWhiteBoardPicCommand*>(got[0].command.get());
    ASSERT_NE(p, nullptr);
    const auto& c = *row.command;
    EXPECT_EQ(p->m_nSubType, row.subKinds[0]);
    EXPECT_EQ(p->m_strDocName, c.m_strDocName);
    EXPECT_EQ(p->m_nPageCount, c.m_nPageCount);
    EXPECT_DOUBLE_EQ(p->m_dAspectRatio, c.m_dAspectRatio);
    // Address and page are compared for kind 3 only and the scroll position for kind 4 only; the
    // other kinds are held to name, page count and ratio.
    if (c.m_nSubType == 3) {
      EXPECT_EQ(p->m_strAddr, c.m_strAddr);
      EXPECT_EQ(p->m_nPageIndex, c.m_nPageIndex);
    }
    if (c.m_nSubType == 4) {
      EXPECT_DOUBLE_EQ(p->m_dScrollPos, c.m_dScrollPos);
    }
  }
  // The last row leaves "none" as the current document on both sides, so the sender has to follow
  // its own commands too.
  EXPECT_EQ(receiver_->CurrentDocName(), "none");
  EXPECT_EQ(sender_->CurrentDocName(), "none");
}

}  // namespace
