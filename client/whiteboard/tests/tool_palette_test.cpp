// The tool buttons and the palette: codes to the classroom, choices into
// the board, skins named back, hiding, headless.
#include "input_fixture.h"

using namespace SOUI;
using inputtest::InputTest;

namespace {

// Stands in for the classroom: hears the tool buttons and the palette, and
// re-applies the palette's choice as the classroom does.
class Toolbar : public SHostWnd {
 public:
  Toolbar() : SHostWnd(u"LAYOUT:toolbar") {}
  // Stays null until SetUp has built the palette; OnTool then records the code and applies
  // nothing.
  CTipsDlg* palette = nullptr;
  std::vector<int> codes;
  std::vector<std::pair<int, std::u16string>> skins;
  std::vector<int> uploads;

  BEGIN_MSG_MAP_EX(Toolbar)
    MESSAGE_HANDLER_EX(kMsgToolButton, OnTool)
    MESSAGE_HANDLER_EX(kMsgToolSkin, OnSkin)
    MESSAGE_HANDLER_EX(kMsgUploadChoice, OnUpload)
  END_MSG_MAP()
  LRESULT OnTool(UINT, WPARAM wp, LPARAM) {
    codes.push_back(static_cast<int>(wp));
    if (palette) palette->ApplyToolSetting(static_cast<int>(wp));
    return 0;
  }
  LRESULT OnSkin(UINT, WPARAM wp, LPARAM lp) {
    // The skin name comes as a raw char16_t array in LPARAM, and the receiver owns it: it is
    // copied into a u16string first and then released with delete[]. Dropping the release would
    // leak one name per choice.
    auto* name = reinterpret_cast<char16_t*>(lp);
    skins.emplace_back(static_cast<int>(wp), name);
    delete[] name;
    return 0;
  }
  LRESULT OnUpload(UINT, WPARAM wp, LPARAM) {
    uploads.push_back(static_cast<int>(wp));
    return 0;
  }
};

class PaletteTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so this one has to
    // stop by itself before it uses a board that was not built.
    if (HasFatalFailure()) return;
    SetUpBoard();
    ASSERT_NE(toolbar_.Create(nullptr, 0, 600, 400, 60), nullptr) << GetLastUiError();
    toolbar_.ShowWindow(SW_SHOW);
    // Points the buttons the tests press at the toolbar window, which is where their codes then
    // arrive.
    for (const char16_t* name : {u"BtnCuxi", u"BtnColor", u"BtnMystery"})
      toolbar_.FindChildByName2<CLmButton>(name)->m_hHostWnd = toolbar_.m_hWnd;
    ASSERT_NE(palette_.Create(nullptr, 500, 600, 0, 0), nullptr) << GetLastUiError();
    palette_.SendMessage(WM_INITDIALOG);
    palette_.m_hHostWnd = toolbar_.m_hWnd;
    palette_.m_pDrawPanel = panel_;
    toolbar_.palette = &palette_;
  }
  void TearDown() override {
    // The palette goes first because it holds the toolbar's handle and a pointer to the panel, and
    // the base fixture is torn down last.
    palette_.DestroyWindow();
    toolbar_.DestroyWindow();
    InputTest::TearDown();
  }
  // Shows the palette on a page and clicks a choice there.
  void Choose(int page, const char16_t* button) {
    palette_.ShowToolPage(page);
    palette_.ShowWindow(SW_SHOW);
    // A failed ASSERT leaves just this helper; the calling test runs on to its own expectations.
    ASSERT_TRUE(driver_->Click(palette_.m_hWnd, button)) << SStringW(button).ToUtf8();
  }
  Toolbar toolbar_;
  CTipsDlg palette_;
};

}  // namespace

TEST_F(PaletteTest, EachPageShowsAloneWithItsChoices) {
  // Indexed by page number. A null entry marks a page for which no choice is looked up, here pages
  // 2 and 7.
  const char16_t* firstChoice[CTipsDlg::kPageCount] = {u"BtnCuxi4",   u"BtnColor17", nullptr,      u"BtnCircle2",
                                                       u"BtnSquare2", u"BtnText3",   u"BtnErase5", nullptr,
                                                       u"BtnUpload3", u"BtnUpload2", u"BtnUpload1", u"BtnEyeColor4"};
  palette_.ShowWindow(SW_SHOW);
  for (int page = 0; page < CTipsDlg::kPageCount; ++page) {
    ASSERT_NE(palette_.Page(page), nullptr) << page;
    palette_.ShowToolPage(page);
    // Compares all pages with the one asked for, so a page left visible from the previous round
    // fails as well.
    for (int other = 0; other < CTipsDlg::kPageCount; ++other)
      EXPECT_EQ(palette_.Page(other)->IsVisible(), other == page) << page << " " << other;
    if (firstChoice[page]) {
      // Looked up in the page: the upload choices repeat on three pages.
      SWindow* choice = palette_.Page(page)->FindChildByName(firstChoice[page]);
      ASSERT_NE(choice, nullptr) << page;
      EXPECT_TRUE(choice->IsVisible(true)) << page;
    }
  }
}

TEST_F(PaletteTest, TheWidthButtonAppliesThePalettesDefaultWidth) {
  // The board starts at 3, which differs from the palette's default of 1, so the change after the
  // click can be seen.
  ASSERT_FLOAT_EQ(Board().fPenWidth, 3);
  ASSERT_TRUE(driver_->Click(toolbar_.m_hWnd, u"BtnCuxi"));
  EXPECT_EQ(toolbar_.codes, std::vector<int>{1});
  EXPECT_FLOAT_EQ(Board().fPenWidth, 1);
  EXPECT_FLOAT_EQ(Board().pen.GetWidth(), 1);
  // A choice is remembered and re-applied by the next button press.
  Choose(0, u"BtnCuxi4");
  EXPECT_FLOAT_EQ(Board().fPenWidth, 8);
  // Sets the board back behind the palette's back: if 8 returns after the click, it can come only
  // from the choice the palette remembered.
  Board().fPenWidth = 3;
  driver_->Click(toolbar_.m_hWnd, u"BtnCuxi");
  EXPECT_FLOAT_EQ(Board().fPenWidth, 8);
  // Skin names arrive as posted messages, so the queue must run before the comparison. Two button
  // presses and one choice leave one entry: pressing a tool button posts no skin.
  driver_->PumpUntilIdle();
  EXPECT_EQ(toolbar_.skins, (std::vector<std::pair<int, std::u16string>>{{1, u"skin_cuxi4"}}));
}

TEST_F(PaletteTest, AnUnknownToolButtonPostsZero) {
  driver_->Click(toolbar_.m_hWnd, u"BtnMystery");
  driver_->Click(toolbar_.m_hWnd, u"BtnColor");
  // The unknown button is not silent: its code 0 reaches the toolbar ahead of the colour button's
  // 2.
  EXPECT_EQ(toolbar_.codes, (std::vector<int>{0, 2}));
  EXPECT_EQ(toolbar_.FindChildByName2<CLmButton>(u"BtnMystery")->m_nToolCode, 0);
}

TEST_F(PaletteTest, ChoicesChangeTheBoardAndNameTheToolbarsSkin) {
  struct Case {
    int page;
    const char16_t* button;
    std::function<bool()> applied;
    int skinKind;  // 0: no skin posted
    const char16_t* skin;
  } cases[] = {
      {1, u"BtnColor12", [] { return Board().dwDrawColor == 0xFFFFFFFF; }, 2, u"skin_color12"},
      {1, u"BtnColor2", [] { return Board().dwDrawColor == 0xFFED1941; }, 2, u"skin_color2"},
      {3, u"BtnCircle2", [] { return Board().nDrawType == 4; }, 3, u"skin_circle_2"},
      {4, u"BtnSquare1", [] { return Board().nDrawType == 5; }, 4, u"skin_square_1"},
      {5, u"BtnText2", [] { return Board().nDrawType == 9 && Board().nTextSize == 28; }, 0, nullptr},
      {6, u"BtnErase4", [] { return Board().nDrawType == 7 && Board().fEraserSize == 25; }, 0, nullptr},
  };
  for (const auto& c : cases) {
    const std::string what = SStringW(c.button).ToUtf8();
    // Emptied in each round so that the exact comparison below sees nothing but this choice's
    // name.
    toolbar_.skins.clear();
    Choose(c.page, c.button);
    driver_->PumpUntilIdle();
    EXPECT_TRUE(c.applied()) << what;
    EXPECT_FALSE(palette_.IsWindowVisible()) << what << ": a choice hides the palette";
    if (c.skinKind) {
      EXPECT_EQ(toolbar_.skins, (std::vector<std::pair<int, std::u16string>>{{c.skinKind, c.skin}})) << what;
    } else {
      EXPECT_TRUE(toolbar_.skins.empty()) << what;
    }
  }
  // The white pen draws white over a black rectangle.
  Choose(1, u"BtnColor1");
  // The shape kind is set on the board directly, so the palette supplies just the colour.
  Board().nDrawType = kShapeFilledRectangle;
  Drag(100, 100, 200, 200);
  // Makes sure of the black ground first; on the white page a white stroke would prove nothing.
  ASSERT_EQ(BufferPixel(150, 150), 0xFF000000u);
  Choose(1, u"BtnColor12");
  Board().nDrawType = kShapePen;
  // The stroke runs along y = 150 from x = 120 to 180, so it covers the pixel tested before,
  // (150,150).
  Drag(120, 150, 180, 150);
  EXPECT_EQ(BufferPixel(150, 150), 0xFFFFFFFFu);

  Choose(8, u"BtnUpload3");
  driver_->PumpUntilIdle();
  EXPECT_EQ(toolbar_.uploads, std::vector<int>{3});
}

TEST_F(PaletteTest, TheLastEyeColourRemovesTheOverlay) {
  Choose(11, u"BtnEyeColor2");
  // A spot with nothing drawn on it, so its colour shows the overlay alone. An alpha of 0x3F, 63
  // of 255, in black darkens the white page by about a quarter.
  const gfx::ARGB tinted = BufferPixel(400, 400);
  EXPECT_NE(tinted, 0xFFFFFFFFu);
  EXPECT_EQ(Board().dwEyeColor, 0x3F000000u);
  Choose(11, u"BtnEyeColor4");
  EXPECT_EQ(Board().dwEyeColor, 0u);
  EXPECT_EQ(BufferPixel(400, 400), 0xFFFFFFFFu) << "the page was rebuilt without an overlay";
  // The eye-colour button re-applies the palette's choice.
  Board().dwEyeColor = 0x3F4A802F;
  // Tool codes are not page numbers: code 10 re-applies what was chosen on page 11, as code 1 does
  // for page 0.
  palette_.ApplyToolSetting(10);
  EXPECT_EQ(Board().dwEyeColor, 0u);
}

TEST_F(PaletteTest, APaletteWithoutAPanelIgnoresClicksAndStaysOpen) {
  // The host window stays set, so the empty skin list below shows that without a panel not even
  // the name is posted.
  palette_.m_pDrawPanel = nullptr;
  Choose(1, u"BtnColor12");
  Choose(0, u"BtnCuxi4");
  driver_->PumpUntilIdle();
  EXPECT_TRUE(palette_.IsWindowVisible());
  EXPECT_EQ(Board().dwDrawColor, 0xFF000000u);
  EXPECT_FLOAT_EQ(Board().fPenWidth, 3);
  EXPECT_TRUE(toolbar_.skins.empty());
}

TEST_F(PaletteTest, AClickOutsideHidesThePaletteAndChangesNothing) {
  palette_.ShowToolPage(1);
  palette_.ShowWindow(SW_SHOW);
  // The palette must hold the activation before the click lands on another window.
  ASSERT_EQ(GetActiveWindow(), palette_.m_hWnd);
  driver_->ClickAt(host_->m_hWnd, CPoint(5, 5));
  EXPECT_FALSE(palette_.IsWindowVisible());
  EXPECT_EQ(Board().dwDrawColor, 0xFF000000u);
  EXPECT_TRUE(toolbar_.skins.empty());
  EXPECT_TRUE(toolbar_.codes.empty());
}

TEST_F(PaletteTest, ASkinNameNobodyCanReceiveIsFreedByThePalette) {
  SHostWnd gone(u"LAYOUT:toolbar");
  ASSERT_NE(gone.Create(nullptr), nullptr);
  // The handle is taken while the window lives and is stale after DestroyWindow. It is not null,
  // so the palette does try to post.
  palette_.m_hHostWnd = gone.m_hWnd;
  gone.DestroyWindow();
  Choose(1, u"BtnColor3");  // the post fails: the name would leak
  // The failed post holds back neither the colour nor the hiding. No expectation here sees the
  // freed name; a lost one would show only in a leak checker.
  EXPECT_EQ(Board().dwDrawColor, 0xFF45B97Cu);
  EXPECT_FALSE(palette_.IsWindowVisible());
}
