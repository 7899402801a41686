/*
 * Turns clicks on the tool buttons and in the palette into board settings. A tool button posts a
 * code derived from its name to the host window, while the palette shows one page of choices at a
 * time. A click there is split into a group and a number, the number picks a value from a table,
 * and the value is remembered, applied to the shared BoardState and, for width, colour, circle and
 * square, reported to the host as a skin name. ApplyToolSetting puts a remembered value back into
 * the board without going through a click.
 */
#include "tool_palette.h"

#include <cstring>

using namespace SOUI;

namespace {

// The position is the page number that ShowToolPage takes: 0 is cuxi_window and 11 is
// eyecolor_window.
constexpr const char16_t* kPageNames[CTipsDlg::kPageCount] = {
    u"cuxi_window",   u"color_window",  u"line_window",          u"circle_window",
    u"square_window", u"text_window",   u"erase_window",         u"regionErase_window",
    u"upload_window", u"upload_window_student", u"upload_window_preteacher", u"eyecolor_window"};

// The tables are read by the number in a button's name, counted from 1: "BtnCuxi3" picks 4 here.
// Reordering a table changes what the existing buttons do.
constexpr int kWidths[] = {1, 2, 4, 8};
constexpr std::uint32_t kColors[] = {0xFF000000, 0xFFED1941, 0xFF45B97C, 0xFF019AD6, 0xFFBED742, 0xFFF58220,
                                     0xFF53261F, 0xFFFFE601, 0xFFE7C59F, 0xFF543044, 0xFFEA66A6, 0xFFFFFFFF,
                                     0xFFA1A3A6, 0xFFAFDFE4, 0xFFF8ABA6, 0xFF72BAA7, 0xFF987165};
// These values go straight into nDrawType, so they must stay equal to the board's shape kinds.
constexpr int kCircles[] = {3, 4};
constexpr int kSquares[] = {5, 6};
constexpr int kTextSizes[] = {14, 28, 42};
constexpr int kEraserSizes[] = {10, 15, 20, 25, 30};
constexpr std::uint32_t kEyeColors[] = {0x3FB3A04A, 0x3F000000, 0x3F4A802F, 0};

// Splits "BtnColor12" into "BtnColor" and 12; the number is 0 without digits.
std::u16string SplitName(const std::u16string& name, int* number) {
  size_t end = name.size();
  while (end > 0 && name[end - 1] >= u'0' && name[end - 1] <= u'9') --end;
  *number = 0;
  // With no digits, or more than four, the whole name comes back with number 0. The limit also
  // keeps the sum below from overflowing.
  if (end == name.size() || name.size() - end > 4) return name;
  for (size_t i = end; i < name.size(); ++i) *number = *number * 10 + (name[i] - u'0');
  return name.substr(0, end);
}

template <class T, size_t N>
bool Pick(const T (&table)[N], int n, T* out) {
  // On a number outside the table the output is left alone, so the remembered choice survives.
  if (n < 1 || static_cast<size_t>(n) > N) return false;
  *out = table[n - 1];
  return true;
}

std::u16string Number(int n) { return SStringW::FromUtf8(std::to_string(n)); }

}  // namespace

int CLmButton::CodeOfName(const SStringW& name) {
  // ApplyToolSetting takes the same codes, so the two must be changed together.
  static const std::pair<const char16_t*, int> codes[] = {
      {u"BtnCuxi", 1}, {u"BtnColor", 2}, {u"BtnCircle", 3},      {u"BtnSquare", 4}, {u"BtnText", 5},
      {u"BtnEraser", 6}, {u"BtnLine", 7}, {u"BtnRegionErase", 8}, {u"BtnUpload", 9}, {u"BtnEyeColor", 10}};
  for (const auto& c : codes)
    if (name == c.first) return c.second;
  return 0;
}

void CLmButton::OnLButtonUp(UINT flags, CPoint pt) {
  m_nToolCode = CodeOfName(GetName());
  // An unknown name is posted too, as code 0. The message is queued, so the host handles it after
  // this call.
  if (m_hHostWnd && IsWindow(m_hHostWnd)) PostMessage(m_hHostWnd, kMsgToolButton, static_cast<WPARAM>(m_nToolCode), 0);
  SButton::OnLButtonUp(flags, pt);
}

CTipsDlg::CTipsDlg() : SHostWnd(u"LAYOUT:XML_LmTips") {}

BOOL CTipsDlg::OnInitDialog(HWND, LPARAM) {
  // A page missing from the layout should leave a null entry, which ShowToolPage skips.
  for (int i = 0; i < kPageCount; ++i) m_pPages[i] = FindChildByName(kPageNames[i]);
  return TRUE;
}

LRESULT CTipsDlg::OnActivate(UINT, WPARAM wp, LPARAM) {
  // The palette closes itself when another window is activated.
  if (LOWORD(wp) == WA_INACTIVE) {
    ShowWindow(SW_HIDE);
    return 0;
  }
  // Marks the activation as not handled, so that the default processing still takes place.
  SetMsgHandled(FALSE);
  return 0;
}

// A number outside 0 to 11 matches no page and hides them all.
void CTipsDlg::ShowToolPage(int page) {
  for (int i = 0; i < kPageCount; ++i)
    if (m_pPages[i]) m_pPages[i]->SetVisible(i == page);
}

bool CTipsDlg::_HandleEvent(EventArgs* e) {
  if (e->GetID() != EVT_CMD) return false;
  if (e->nameFrom.empty() || !m_pDrawPanel) return false;
  int n = 0;
  const std::u16string group = SplitName(e->nameFrom, &n);
  if (group == u"BtnCuxi") OnWidth(n);
  else if (group == u"BtnColor") OnColor(n);
  else if (group == u"BtnCircle") OnCircle(n);
  else if (group == u"BtnSquare") OnSquare(n);
  else if (group == u"BtnText") OnText(n);
  else if (group == u"BtnErase") OnEraser(n);
  else if (group == u"BtnUpload") OnUpload(n);
  else if (group == u"BtnEyeColor") OnEyeColor(n);
  else return false;
  // A known group counts as handled even when its number is out of range and nothing changes.
  return true;
}

void CTipsDlg::Hide() { ShowWindow(SW_HIDE); }

void CTipsDlg::PostSkin(int which, const std::u16string& skin) {
  // The message is read after this method has returned, so the name must live on the heap and not
  // in the caller's string.
  auto* text = new char16_t[skin.size() + 1];
  std::memcpy(text, skin.c_str(), (skin.size() + 1) * sizeof(char16_t));
  // Nobody to free it when the post fails: it is freed here.
  if (!m_hHostWnd || !::SOUI::PostMessage(m_hHostWnd, kMsgToolSkin, static_cast<WPARAM>(which), reinterpret_cast<LPARAM>(text)))
    delete[] text;
}

// The handlers share this order: pick, apply, report, hide. "BtnCuxi3" stores width 4 and reports
// "skin_cuxi3"; a bad number returns early and leaves the palette open.
void CTipsDlg::OnWidth(int n) {
  if (!Pick(kWidths, n, &m_nPenWidth)) return;
  ApplyToolSetting(1);
  PostSkin(1, u"skin_cuxi" + Number(n));
  Hide();
}

void CTipsDlg::OnColor(int n) {
  if (!Pick(kColors, n, &m_dwColor)) return;
  ApplyToolSetting(2);
  PostSkin(2, u"skin_color" + Number(n));
  Hide();
}

void CTipsDlg::OnCircle(int n) {
  if (!Pick(kCircles, n, &m_nCircleKind)) return;
  Board().nDrawType = m_nCircleKind;
  PostSkin(3, u"skin_circle_" + Number(n));
  Hide();
}

void CTipsDlg::OnSquare(int n) {
  if (!Pick(kSquares, n, &m_nSquareKind)) return;
  Board().nDrawType = m_nSquareKind;
  PostSkin(4, u"skin_square_" + Number(n));
  Hide();
}

void CTipsDlg::OnText(int n) {
  if (!Pick(kTextSizes, n, &m_nTextSize)) return;
  ApplyToolSetting(5);
  Hide();
}

void CTipsDlg::OnEraser(int n) {
  if (!Pick(kEraserSizes, n, &m_nEraserSize)) return;
  ApplyToolSetting(6);
  Hide();
}

void CTipsDlg::OnUpload(int n) {
  if (n < 1 || n > 3) return;
  if (m_hHostWnd) ::SOUI::PostMessage(m_hHostWnd, kMsgUploadChoice, static_cast<WPARAM>(n), 0);
  Hide();
}

void CTipsDlg::OnEyeColor(int n) {
  if (!Pick(kEyeColors, n, &m_dwEyeColor)) return;
  BoardState& b = Board();
  b.dwEyeColor = m_dwEyeColor;
  // The rebuild is sent, not posted, so it has finished before the repaint is requested. Code 10
  // in ApplyToolSetting goes through RefreshBoard instead.
  if (b.hDrawWnd) {
    ::SOUI::SendMessage(b.hDrawWnd, kMsgRebuildBoard);
    ::SOUI::InvalidateRect(b.hDrawWnd, nullptr, TRUE);
  }
  Hide();
}

// Codes 7, 8 and 9 have no remembered setting and change nothing.
void CTipsDlg::ApplyToolSetting(int code) {
  BoardState& b = Board();
  switch (code) {
    case 1:
      b.fPenWidth = static_cast<float>(m_nPenWidth);
      // fPenWidth stays in board units; the pen gets it scaled to the panel's present width.
      b.pen.SetWidth(b.fPenWidth * b.nWidth / kBoardWidth);
      break;
    case 2:
      b.dwDrawColor = m_dwColor;
      b.pen.SetColor(gfx::Color(b.dwDrawColor));
      break;
    case 3:
      b.nDrawType = m_nCircleKind;
      break;
    case 4:
      b.nDrawType = m_nSquareKind;
      break;
    case 5:
      b.nDrawType = kShapeText;
      // This also changes the font of a text box that is still open.
      SetTextSize(m_nTextSize);
      break;
    case 6:
      b.nDrawType = kShapeEraser;
      b.fEraserSize = static_cast<float>(m_nEraserSize);
      break;
    case 10:
      b.dwEyeColor = m_dwEyeColor;
      if (b.hDrawWnd) RefreshBoard();
      break;
    default:
      break;
  }
}
