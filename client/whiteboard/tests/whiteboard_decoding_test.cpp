// The receive side: live actions become shape and page commands, catch-up
// lists become whole documents; malformed actions are dropped.
#include "connect_manager.h"
#include "data_manager_fixture.h"

namespace {

using namespace wbtest;

// Writes one bracket per page: the index, a star on the current page, the scroll position when it
// is not 0, then the shapes in braces. A page 0 scrolled to -30 begins " [0 sc-30"; the current
// page 1 without shapes is " [1*]".
std::string DescribePages(const CPowerPoint& ppt) {
  std::string out;
  for (const auto& [index, page] : ppt.m_mapPages) {
    out += " [" + std::to_string(index) + (index == ppt.m_nCurPageIndex ? "*" : "");
    if (page->m_dScroll != 0) out += " sc" + Num(page->m_dScroll);
    for (const auto& s : page->m_ptrItems->m_vecItems) out += " {" + DescribeShape(s.get()) + "}";
    out += "]";
  }
  return out;
}

// Begins with the message number and then picks the form by the command's real class: "f" and the
// stage flag for a shape, "s" and the sub-type for a page or scroll, "k" and the kind for a whole
// document. A null command fails all three casts and ends as "?".
std::string DescribeDelivered(const Delivered& d) {
  std::string out = std::to_string(d.message) + " ";
  if (auto* s = dynamic_cast<CWhiteBoardShapeCommand*>(d.command.get())) {
    out += "f" + std::to_string(s->m_nCmdFlag) + " " + DescribeShape(s->m_ptrShape.get()) + " @" + s->m_strDocName +
           "#" + std::to_string(s->m_nDocId) + "p" + std::to_string(s->m_nPageIndex);
    // Printed only when set. In the expected texts below strokes carry their action id here, while
    // figures and text carry 0 and so have no "act" part.
    if (s->m_ptrShape && s->m_ptrShape->m_nActID != 0) out += " act" + std::to_string(s->m_ptrShape->m_nActID);
  } else if (auto* p = dynamic_cast<CWhiteBoardPicCommand*>(d.command.get())) {
    out += "s" + std::to_string(p->m_nSubType) + " " + p->m_strDocName + " addr=" + p->m_strAddr + " id" +
           std::to_string(p->m_nDocId) + " n" + std::to_string(p->m_nPageCount) + " p" +
           std::to_string(p->m_nPageIndex) + " sc" + Num(p->m_dScrollPos) + " r" + Num(p->m_dAspectRatio);
  } else if (auto* c = dynamic_cast<CWhiteBoardSlideCmd*>(d.command.get())) {
    const CPowerPoint& ppt = *c->m_ptrPPT;
    out += "k" + std::to_string(c->m_nKind) + " " + ppt.m_strName + " addr=" + ppt.m_strAddr + " id" +
           std::to_string(ppt.m_nId) + " n" + std::to_string(ppt.m_nPageCount) + " r" + Num(ppt.m_dAspectRatio) +
           (c->m_bIsCurrent ? " current" : "") + (ppt.m_bVisible ? "" : " hidden") + DescribePages(ppt);
  } else {
    out += "?";
  }
  return out;
}

class DecodingTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    connect_ = std::make_unique<ConnectManager>("https://127.0.0.1:1");
    // The manager gets a raw pointer to the connection, so the connection is made before it and,
    // in TearDown, destroyed after it.
    manager_ = std::make_unique<WhiteBoardDataManager>(PanelSource(), connect_.get(), ClassroomSource());
  }
  void TearDown() override {
    manager_.reset();
    connect_.reset();
    WindowsTest::TearDown();
  }
  // Calls the overload for a single action, once per entry. Handing over the vector itself would
  // take the catch-up path, which builds documents instead of live commands.
  void Live(const std::vector<WhiteBoardDataAction>& actions) {
    for (const auto& a : actions) manager_->onWhiteBoardDataRec(a);
  }
  // Waits for the queue to settle and takes what has arrived, so a second call returns only what
  // came after the first. Inside the class this name hides the type Delivered.
  std::vector<std::string> Delivered() {
    std::vector<std::string> out;
    for (const auto& d : Settle(*manager_->GetNetMsgProc())) out.push_back(DescribeDelivered(d));
    return out;
  }

  std::unique_ptr<ConnectManager> connect_;
  std::unique_ptr<WhiteBoardDataManager> manager_;
};

// A dragged figure: start, n middles stepping by (dx, dy) from the start, end.
std::vector<WhiteBoardDataAction> Drag(const char* name, int id, std::vector<WhiteBoardDataAction::Param> params,
                                       float x0, float y0, int middles, float x1, float y1) {
  // Only the start carries the name and the parameters; the other points belong to it by id alone.
  // Middle i lies at (x0 + i, y0 + 2i), so 25 middles from (10,10) end at (35,60), and 0 middles
  // leave a start and an end.
  std::vector<WhiteBoardDataAction> out = {Act(x0, y0, id, name, false, std::move(params))};
  for (int i = 1; i <= middles; ++i) out.push_back(Act(x0 + i, y0 + 2 * i, id, "", false));
  out.push_back(Act(x1, y1, id, "", true));
  return out;
}

TEST_F(DecodingTest, LiveFiguresPreviewEveryTenthMiddleAndKeepSquare) {
  Live(Drag("line", 7, {I(3), S("#ff8000"), I(0)}, 10, 10, 25, 100, 40));
  // The start shows nothing. Middles 1, 11 and 21 become previews with flag 2, at (11,12), (21,32)
  // and (31,52); the others are not shown. The end comes with flag 3 and runs from the start point
  // to the last one.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{
                             "1130 f2 k2 ffff8000 w3 (10,10)-(11,12) @#1p-1",
                             "1130 f2 k2 ffff8000 w3 (10,10)-(21,32) @#1p-1",
                             "1130 f2 k2 ffff8000 w3 (10,10)-(31,52) @#1p-1",
                             "1130 f3 k2 ffff8000 w3 (10,10)-(100,40) @#1p-1",
                         }));
  // Keep-square: the line snaps to the longer axis; previews snap too.
  Live(Drag("line", 8, {I(3), S("#ff8000"), I(1)}, 10, 10, 1, 100, 40));
  // A square rectangle takes the smaller distance: dy 50 > dx 30 gives (30, -30).
  Live(Drag("rectangle", 9, {I(2), I(1), S("#000000"), I(1)}, 0, 0, 0, 30, -50));
  // The parameters are width, filled, colour and keep-square. This ellipse is squared to the
  // smaller distance with the signs kept, so (-50,30) becomes (-30,30). The next one is filled,
  // which changes kind 3 to kind 4, and without keep-square it stays at (-50,30).
  Live(Drag("ellipse", 10, {I(2), I(0), S("#000000"), I(1)}, 0, 0, 0, -50, 30));
  Live(Drag("ellipse", 11, {I(2), I(1), S("#000000"), I(0)}, 0, 0, 0, -50, 30));
  // For the line, the middle (11,12) is 1 across and 2 down, so it snaps upright to (10,12); the
  // end (100,40) is 90 across and 30 down, so it snaps level to (100,10).
  EXPECT_EQ(Delivered(), (std::vector<std::string>{
                             "1130 f2 k2 ffff8000 w3 (10,10)-(10,12) @#1p-1",
                             "1130 f3 k2 ffff8000 w3 (10,10)-(100,10) @#1p-1",
                             "1130 f3 k6 ff000000 w2 (0,0)-(30,-30) @#1p-1",
                             "1130 f3 k3 ff000000 w2 (0,0)-(-30,30) @#1p-1",
                             "1130 f3 k4 ff000000 w2 (0,0)-(-50,30) @#1p-1",
                         }));
  EXPECT_EQ(manager_->MaxId(), 11);
}

TEST_F(DecodingTest, StrokesShowSegmentByAndErasingBlocksPreview) {
  Live({Act(1, 1, 3, "brush", false, {I(4), S("#00FF00")}), Act(2, 2, 3, "", false), Act(3, 5, 3, "", true),
        Act(5, 5, 4, "eraser", false, {I(20)}), Act(6, 6, 4, "", true)});
  // The erasing block is previewed like a figure and not like a stroke: of its 11 middles the 1st
  // and the 11th are shown.
  Live(Drag("eraserrectangle", 5, {I(10)}, 0, 0, 11, 40, 40));
  // A stroke shows its start as a segment of no length, then one segment per point, each beginning
  // where the last one ended: (1,1)-(2,2), then (2,2)-(3,5). The eraser sends no colour and comes
  // out black.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{
                             "1130 f1 k1 ff00ff00 w4 (1,1)-(1,1) @#1p-1 act3",
                             "1130 f2 k1 ff00ff00 w4 (1,1)-(2,2) @#1p-1 act3",
                             "1130 f3 k1 ff00ff00 w4 (2,2)-(3,5) @#1p-1 act3",
                             "1130 f1 k7 ff000000 w20 (5,5)-(5,5) @#1p-1 act4",
                             "1130 f3 k7 ff000000 w20 (5,5)-(6,6) @#1p-1 act4",
                             "1130 f2 k8 ff000000 (0,0)-(1,2) @#1p-1",
                             "1130 f2 k8 ff000000 (0,0)-(11,22) @#1p-1",
                             "1130 f3 k8 ff000000 (0,0)-(40,40) @#1p-1",
                         }));
  // The pools are gone: a further end has nothing to join.
  Live({Act(7, 7, 3, "", true)});
  EXPECT_TRUE(Delivered().empty());
  EXPECT_EQ(LogCount("WhiteBoardDataManager::onWhiteBoardDataRec:line error 738"), 1);
}

TEST_F(DecodingTest, PointsWithoutPoolAreLoggedAndChangeNothing) {
  // A middle and an end without a start are told apart by the number in the log text: 765 for the
  // middle, 738 for the end.
  Live({Act(1, 1, 30, "", false), Act(1, 1, 31, "", true)});
  EXPECT_TRUE(Delivered().empty());
  EXPECT_EQ(LogCount("[E][WhiteBoardDataManager]: WhiteBoardDataManager::onWhiteBoardDataRec:line error 765"), 1);
  EXPECT_EQ(LogCount("[E][WhiteBoardDataManager]: WhiteBoardDataManager::onWhiteBoardDataRec:line error 738"), 1);
  EXPECT_EQ(manager_->MaxId(), 31) << "ids count even when the action is dropped";
}

TEST_F(DecodingTest, ReceivedIdsOnlyRaiseTheCounter) {
  Live({Act(0, 0, 12, "unknown", false)});
  Live({Act(0, 0, 99, "unknown", false)});
  // The entry is written with the counter's old value: 12 stands beside the incoming 99, and the
  // counter is 99 afterwards.
  EXPECT_EQ(LogCount("WhiteBoardDataManager actionid=99, mMaxId=12"), 1);
  Live({Act(0, 0, 5, "unknown", false)});
  EXPECT_EQ(manager_->MaxId(), 99);
  EXPECT_EQ(LogCount("actionid=5,"), 0);
  EXPECT_TRUE(Delivered().empty()) << "unknown names are dropped";
}

TEST_F(DecodingTest, TextIsOneFinishedShape) {
  // Text needs no start and no pool: one action with the end mark is the whole shape. Its string
  // comes in as UTF-8, where E4 B8 AD is one character, and is kept as UTF-16.
  Live({Act(12.5f, 30, 2, "texttool", true, {I(18), S("#123456")}, "a\tb\"\xE4\xB8\xAD"),
        Act(1, 2, 3, "texttool", true, {}, "x")});
  // Takes the commands themselves, since the description leaves out the text that is compared at
  // the end.
  const auto got = Settle(*manager_->GetNetMsgProc());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(DescribeDelivered(got[0]), "1130 f3 k9 ff123456 w18 (12.5,30) @#1p-1");
  EXPECT_EQ(DescribeDelivered(got[1]), "1130 f3 k9 ff000000 w14 (1,2) @#1p-1") << "defaults: size 14, black";
  auto* shape = static_cast<CWhiteBoardShapeFrame*>(static_cast<CWhiteBoardShapeCommand*>(got[0].command.get())
                                                        ->m_ptrShape.get());
  EXPECT_EQ(shape->m_strText, u"a\tb\"中");
}

TEST_F(DecodingTest, ColourTexts) {
  // A colour counts only as a hash with six digits after it; other lengths and names give black. A
  // bad digit inside the right length counts as 0 and spoils only its own part: "#zz8000" gives 0,
  // 128, 0.
  const struct {
    const char* text;
    int r, g, b;
  } rows[] = {{"#FF8000", 255, 128, 0}, {"#ff8000", 255, 128, 0}, {"#ff8", 0, 0, 0},      {"black", 0, 0, 0},
              {"#ff80001", 0, 0, 0},    {"#zz8000", 0, 128, 0},  {"", 0, 0, 0},          {nullptr, 0, 0, 0}};
  for (const auto& row : rows) {
    // Starts at 9, a value no row expects, so a parser that returns without setting its results is
    // caught.
    int r = 9, g = 9, b = 9;
    ParseColor(row.text, r, g, b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{row.r, row.g, row.b})) << (row.text ? row.text : "null");
  }
  // A character that is no hex digit gives 0 and not an error, which is why "#zz8000" above still
  // yields a green part.
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', 0}, {'#', 0}};
  for (const auto& [c, v] : digits) EXPECT_EQ(HexDigitValue(c), v) << c;
}

TEST_F(DecodingTest, ParametersOfTheWrongTypeOrMissingKeepTheirDefaults) {
  // No conversion between types takes place: the text "3" leaves the width at 1, the number 5
  // leaves the colour black, and 1.0 does not turn keep-square on. If it did, the line would snap
  // to (0,20).
  Live(Drag("line", 1, {S("3"), I(5), D(1.0)}, 0, 0, 0, 10, 20));                    // width, colour, keep-square
  Live(Drag("rectangle", 2, {I(2)}, 0, 0, 0, 10, 20));                                // no filled flag: outline
  // A wrong parameter affects only itself: the colour after the filled flag is still read.
  // Keep-square given as text stays off, or the end would be (10,10).
  Live(Drag("ellipse", 3, {I(2), S("1"), S("#ff0000"), S("1")}, 0, 0, 0, 10, 20));  // filled as text: outline
  Live(Drag("brush", 4, {}, 0, 0, 0, 10, 20));
  // A size of 20.5 is not rounded; being no integer, it is passed over and the default of 14
  // stands.
  Live({Act(0, 0, 5, "texttool", true, {D(20.5), I(0)}, "t")});
  EXPECT_EQ(Delivered(), (std::vector<std::string>{
                             "1130 f3 k2 ff000000 w1 (0,0)-(10,20) @#1p-1",
                             "1130 f3 k5 ff000000 w2 (0,0)-(10,20) @#1p-1",
                             "1130 f3 k3 ffff0000 w2 (0,0)-(10,20) @#1p-1",
                             "1130 f1 k1 ff000000 w1 (0,0)-(0,0) @#1p-1 act4",
                             "1130 f3 k1 ff000000 w1 (0,0)-(10,20) @#1p-1 act4",
                             "1130 f3 k9 ff000000 w14 (0,0) @#1p-1",
                         }));
}

TEST_F(DecodingTest, LiveSlidesShowPagesThroughTheClassroom) {
  // The peer switches by these addresses, and the place in the list is the page: 101 is page 0,
  // 102 is page 1 and 103 is page 2.
  std::vector<int> addrs = {101, 102, 103};
  connect_->addSlideLocalCache("docA", "t", "a.pdf", true, &addrs);
  // A load only sets the current document; the command comes with the switch or scroll after it.
  // The twelve actions therefore give seven commands.
  Live({Act(0, 0, -1, "!load-slides", true, {S("docA"), I(3), D(1.5), S("https://s/a")}),
        Act(0, 0, -1, "!switch-slide", true, {I(103)}), Act(0, 0, -1, "!scroll-slide", true, {D(-40.5)}),
        Act(0, 0, -1, "!switch-slide", true, {I(999)}),  // not listed: page 0
        Act(0, 0, -1, "!load-slides", true, {S("docB"), I(4)}),
        Act(0, 0, -1, "!switch-slide", true, {I(2)}),  // no cache entry: the number is the page
        Act(0, 0, -1, "!scroll-slide", true, {I(-7)}),
        Act(0, 0, -1, "!load-slides", true, {S("draftboard"), I(2), I(1)}),
        Act(0, 0, -1, "!switch-slide", true, {I(1)}), Act(0, 0, -1, "!load-slides", true, {S("none"), I(0), I(1)}),
        Act(0, 0, -1, "!switch-slide", true, {I(1)}), Act(0, 0, -1, "!load-slides", true, {I(5)})});
  // Sub-type 3 is a page of a document, 4 a scroll, 1 the blank board and 2 "none". A scroll
  // repeats the page and carries no address, and the next switch starts again at scroll 0.
  // Documents are numbered from 1 as they appear, while the blank board and "none" hold 51 and 52.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{
                             "1131 s3 docA addr=https://s/a id1 n3 p2 sc0 r1.5",
                             "1131 s4 docA addr= id1 n3 p2 sc-40.5 r1.5",
                             "1131 s3 docA addr=https://s/a id1 n3 p0 sc0 r1.5",
                             "1131 s3 docB addr= id2 n4 p2 sc0 r1",
                             "1131 s4 docB addr= id2 n4 p2 sc-7 r1",
                             "1131 s1 draftboard addr=draftboard id51 n2 p1 sc0 r1",
                             "1131 s2 none addr=Null id52 n0 p0 sc0 r1",
                         }));
  EXPECT_EQ(manager_->CurrentDocName(), "none") << "a load without a name is ignored";
  EXPECT_EQ(LogCount("received scrollPos=-40.500000."), 1);
  // Shapes go to the current document and page.
  Live({Act(0, 0, -1, "!load-slides", true, {S("docA"), I(3), D(1.5)}), Act(0, 0, -1, "!switch-slide", true, {I(102)}),
        Act(1, 2, 50, "texttool", true, {I(9), S("#000000")}, "x")});
  const auto got = Delivered();
  ASSERT_EQ(got.size(), 2u);
  // The first command is the page switch. The text then carries the document's name, its id, still
  // 1 after the second load, and page 1, the place of address 102.
  EXPECT_EQ(got[1], "1130 f3 k9 ff000000 w9 (1,2) @docA#1p1");
}

TEST_F(DecodingTest, SwitchesAndScrollsWithoutADocumentAreIgnored) {
  Live({Act(0, 0, -1, "!switch-slide", true, {I(1)}), Act(0, 0, -1, "!scroll-slide", true, {D(3.5)})});
  EXPECT_TRUE(Delivered().empty());
  // -1 stands for no page yet; the ignored switch to 1 must not alter it.
  EXPECT_EQ(manager_->CurrentPageIndex(), -1);
}

TEST_F(DecodingTest, ACatchUpOfOneStartDoesNotClear) {
  // Asking for an id assigns it, so this serves as a probe: if the manager were cleared, the
  // numbering would begin again at 1.
  EXPECT_EQ(manager_->GetDocumentId("known"), 1);
  manager_->onWhiteBoardDataRec(std::vector<WhiteBoardDataAction>{Act(4, 4, 20, "brush", false, {I(2), S("#ff0000")})});
  // The empty document name takes a number like other names. "known" already has 1, so the stroke
  // comes with 2; in the tests without such a probe it comes with 1.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"1130 f1 k1 ffff0000 w2 (4,4)-(4,4) @#2p-1 act20"}));
  EXPECT_EQ(manager_->GetDocumentId("known"), 1) << "a list of one does not clear";
  // The pool is there: the live end joins it.
  Live({Act(5, 6, 20, "", true)});
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"1130 f3 k1 ffff0000 w2 (4,4)-(5,6) @#2p-1 act20"}));
  EXPECT_EQ(LogCount("line error"), 0);
  EXPECT_EQ(manager_->MaxId(), 20);
}

// The list a (re)connection brings ends where the server was when it sent it:
// a stroke the peer was drawing then has its start there and its rest live.
// The panel draws a pen or eraser stroke only from a live start, so the start
// and the points so far go to it once the documents are built; figures are
// drawn whole at their live end and need nothing.
TEST_F(DecodingTest, AStrokeTheCatchUpEndsInTheMiddleOfGoesOnLive) {
  // The list holds one finished stroke, a line with only its start, a stroke with two middles and
  // an eraser with only its start. No document is loaded in it, so no document command follows,
  // and of the open ones just the two strokes are shown.
  manager_->onWhiteBoardDataRec(std::vector<WhiteBoardDataAction>{
      Act(1, 1, 1, "brush", false, {I(3), S("#0000ff")}), Act(9, 1, 1, "", true),
      Act(0, 0, 2, "line", false, {I(2), S("#ff0000"), I(0)}),
      Act(10, 10, 3, "brush", false, {I(4), S("#00ff00")}), Act(12, 10, 3, "", false), Act(14, 10, 3, "", false),
      Act(5, 5, 4, "eraser", false, {I(20)})});
  EXPECT_EQ(Delivered(), (std::vector<std::string>{
                             "1130 f1 k1 ff00ff00 w4 (10,10)-(10,10) @#1p-1 act3",
                             "1130 f2 k1 ff00ff00 w4 (10,10)-(12,10) @#1p-1 act3",
                             "1130 f2 k1 ff00ff00 w4 (12,10)-(14,10) @#1p-1 act3",
                             "1130 f1 k7 ff000000 w20 (5,5)-(5,5) @#1p-1 act4",
                         }))
      << "the finished stroke stays in the list; the open ones start on the panel";
  Live({Act(16, 10, 3, "", false), Act(6, 6, 4, "", true), Act(18, 10, 3, "", true), Act(4, 4, 2, "", true)});
  // Stroke 3 goes on from (14,10), the last point of the list, so the line has no gap. The figure
  // appears now for the first time, whole, from its start (0,0) in the list to its live end.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{
                             "1130 f2 k1 ff00ff00 w4 (14,10)-(16,10) @#1p-1 act3",
                             "1130 f3 k7 ff000000 w20 (5,5)-(6,6) @#1p-1 act4",
                             "1130 f3 k1 ff00ff00 w4 (16,10)-(18,10) @#1p-1 act3",
                             "1130 f3 k2 ffff0000 w2 (0,0)-(4,4) @#1p-1",
                         }));
  EXPECT_EQ(LogCount("line error"), 0);
}

TEST_F(DecodingTest, CatchUpBuildsDocumentsWithPagesShapesAndScroll) {
  std::vector<WhiteBoardDataAction> list = {
      Act(0, 0, -1, "!load-slides", true, {S("A"), I(5), D(1.5), S("https://s/A")}),
      Act(0, 0, -1, "!switch-slide", true, {I(0)}),
      Act(1, 1, 1, "brush", false, {I(3), S("#0000ff")})};
  // With the start and the end these make 102 points, the last middle at x = 101. The description
  // shows a stroke's last segment and its point count, hence (101,1)-(200,1) and 102pts.
  for (int i = 0; i < 100; ++i) list.push_back(Act(2.0f + i, 1, 1, "", false));
  list.push_back(Act(200, 1, 1, "", true));
  // The list leaves A, draws on the blank board and returns. The second load of A must find the
  // same document: the count rises from 5 to 6 while page 0 keeps its shapes and scroll position.
  const std::vector<WhiteBoardDataAction> rest = {
      Act(0, 0, 2, "line", false, {I(2), S("#ff0000"), I(0)}), Act(5, 5, 2, "", false), Act(9, 9, 2, "", true),
      Act(0, 0, -1, "!scroll-slide", true, {D(-30)}),
      Act(0, 0, -1, "!load-slides", true, {S("draftboard"), I(1), I(1)}),
      Act(0, 0, -1, "!switch-slide", true, {I(0)}),
      Act(3, 3, 3, "eraser", false, {I(20)}), Act(4, 4, 3, "", false), Act(5, 5, 3, "", true),
      Act(0, 0, -1, "!switch-slide", true, {I(1)}),
      Act(0, 0, -1, "!load-slides", true, {S("A"), I(6), D(1.5), S("https://s/A")}),
      Act(0, 0, -1, "!switch-slide", true, {I(1)}),
      Act(7, 8, 4, "texttool", true, {I(16), S("#00ff00")}, "hi"),
      Act(0, 0, 5, "eraserrectangle", false, {I(10)}), Act(3, 3, 5, "", false), Act(6, 6, 5, "", true)};
  list.insert(list.end(), rest.begin(), rest.end());
  manager_->onWhiteBoardDataRec(list);
  // The blank board was loaded with one page and is expected with two, since the list switched it
  // to page 1. A is marked current because it was loaded last, and each document keeps its own
  // current page.
  EXPECT_EQ(Delivered(),
            (std::vector<std::string>{
                "1135 k3 A addr=https://s/A id1 n6 r1.5 current [0 sc-30 {k1 ff0000ff w3 (101,1)-(200,1) 102pts} "
                "{k2 ffff0000 w2 (0,0)-(9,9)}] [1* {k9 ff00ff00 w16 (7,8)} {k8 ff000000 (0,0)-(6,6)}]",
                "1135 k1 draftboard addr= id51 n2 r1 [0 {k7 ff000000 w20 (4,4)-(5,5) 3pts}] [1*]",
            }))
      << "nothing reaches the panel; the documents come with the flush, the blank board last";
  // Live actions after the catch-up go on from here, so the current document and page must be
  // those the list ended on.
  EXPECT_EQ(manager_->CurrentDocName(), "A");
  EXPECT_EQ(manager_->CurrentPageIndex(), 1);
  EXPECT_EQ(manager_->MaxId(), 5);
}

TEST_F(DecodingTest, CatchUpKeepsTheFiguresOfTheBoardBeforeAnyDocument) {
  manager_->onWhiteBoardDataRec(std::vector<WhiteBoardDataAction>{
      Act(0, 0, -1, "!load-slides", true, {S("none"), I(0), D(1.78)}),
      Act(1, 1, 1, "brush", false, {I(3), S("#0000ff")}),
      Act(5, 1, 1, "", true)});
  // The list has no switch, and the count stays 0 as loaded. The stroke still gets a page 0, and
  // that page is the current one.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{
                             "1135 k2 none addr= id52 n0 r1.78 current [0* {k1 ff0000ff w3 (1,1)-(5,1) 2pts}]"}))
      << "the board's one page holds the stroke";
}

TEST_F(DecodingTest, NoDocumentIsSkippedAmongMoreThanTwo) {
  std::vector<int> addrs = {1};
  // The false given here comes back as "hidden" on B, whereas A has no cache entry and stays
  // visible.
  connect_->addSlideLocalCache("B", "t", "b.pdf", false, &addrs);
  auto load = [](const char* name) { return Act(0, 0, -1, "!load-slides", true, {S(name), I(2), I(1)}); };
  manager_->onWhiteBoardDataRec(std::vector<WhiteBoardDataAction>{load("none"), load("A"), load("B")});
  // With three documents in the list, "none" is not among those delivered; in the list of two
  // below it is, ahead of A. It holds the fixed id 52 and so uses up no number: A is 1 and B is 2.
  // Neither has brackets, as no page was switched to or drawn on.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"1135 k3 A addr= id1 n2 r1", "1135 k3 B addr= id2 n2 r1 current hidden"}));
  manager_->onWhiteBoardDataRec(std::vector<WhiteBoardDataAction>{load("none"), load("A")});
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"1135 k2 none addr= id52 n2 r1 [0*]", "1135 k3 A addr= id1 n2 r1 current"}))
      << "the list cleared the ids: A is 1 again";
}

TEST_F(DecodingTest, ClearNumbersDocumentsFromOneAgain) {
  EXPECT_EQ(manager_->GetDocumentId("A"), 1);
  EXPECT_EQ(manager_->GetDocumentId("B"), 2);
  // Asking again returns the number already given, so looking a document up does not move the
  // numbering on.
  EXPECT_EQ(manager_->GetDocumentId("A"), 1);
  EXPECT_EQ(manager_->GetDocumentId("draftboard"), 51);
  EXPECT_EQ(manager_->GetDocumentId("none"), 52);
  // Opens a pool that the end after the clear must not find.
  Live({Act(0, 0, 8, "line", false, {I(1)})});
  manager_->Clear();
  EXPECT_EQ(manager_->GetDocumentId("C"), 1);
  Live({Act(1, 1, 8, "", true)});  // its pool went with the clear
  EXPECT_TRUE(Delivered().empty());
  EXPECT_EQ(LogCount("line error 738"), 1);
}

TEST_F(DecodingTest, ConcurrentCallersAreSerialised) {
  // The service library calls from its message thread and its pool threads.
  auto strokes = [&](int base) {
    // The ids run from 1000 to 1049 and from 2000 to 2049. They do not overlap, so however the
    // threads interleave, an end has just one start to join.
    for (int i = 0; i < 50; ++i) {
      const int id = base + i;
      manager_->onWhiteBoardDataRec(Act(0, 0, id, "line", false, {I(1), S("#000000"), I(0)}));
      manager_->onWhiteBoardDataRec(Act(1, 1, id, "", true));
    }
  };
  std::thread a(strokes, 1000), b(strokes, 2000);
  a.join();
  b.join();
  // A start delivers nothing and an end delivers one finished line: two threads with 50 lines each
  // give 100. A start lost between the threads would appear below as a line error.
  EXPECT_EQ(Delivered().size(), 100u);
  EXPECT_EQ(LogCount("line error"), 0);
  // The counter keeps the highest id, 2000 + 49, whichever thread finishes last.
  EXPECT_EQ(manager_->MaxId(), 2049);
}

}  // namespace
