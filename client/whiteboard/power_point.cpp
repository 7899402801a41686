/*
 * Keeps documents in a map by id, and each document's pages in a map by index. Drawing, shape
 * storage, scroll and image lookups all go through the current page index, so a page must exist
 * under it first; otherwise reads give null or 0 and writes are dropped. The manager finds its
 * current document the same way, by an id that may match nothing.
 */
#include "power_point.h"

#include "text_helpers.h"

namespace {

constexpr int kBlankImageWidthPx = 800;
constexpr int kBlankImageHeightPx = 450;

// Decided by exact name, not by id, so a document under another name shows its own page images.
bool ShowsBlankImage(const std::string& name) { return name == kDraftboardName || name == kNoDocumentName; }

}  // namespace

CPage::CPage() : m_ptrItems(std::make_shared<CWhiteBoardItems>()) {}

CPowerPoint::CPowerPoint(const std::string& name, int id, int pageCount, double aspectRatio)
    : m_nPageCount(pageCount),
      m_dAspectRatio(aspectRatio),
      m_strName(name),
      m_nId(id),
      m_ptrBlankImage(std::make_shared<gfx::Bitmap>(kBlankImageWidthPx, kBlankImageHeightPx)) {
  gfx::Graphics graphics(m_ptrBlankImage.get());
  graphics.Clear(gfx::Color(0xFFFFFFFF));
}

CPage* CPowerPoint::CurPage() const {
  // find rather than operator[], which would insert a null page that HasPage then reports as
  // present.
  auto it = m_mapPages.find(m_nCurPageIndex);
  return it == m_mapPages.end() ? nullptr : it->second.get();
}

void CPowerPoint::AddPage(int index) {
  // Replacing a page drops its shapes, image and scroll with it.
  m_mapPages[index] = std::make_shared<CPage>();
  m_nCurPageIndex = index;
}

void CPowerPoint::AppendPage(int index) {
  AddPage(index);
  // Counts map entries, not the highest index: appending page 5 to an empty document gives 1, and
  // appending it again still gives 1.
  m_nPageCount = static_cast<int>(m_mapPages.size());
}

void CPowerPoint::SetPageImage(int index, const std::string& path) {
  std::u16string widePath;
  AnsiToWideStr(path, widePath);
  SetPageImage(index, path, std::make_shared<gfx::Bitmap>(WideToAnsi(widePath)));
}

void CPowerPoint::SetPageImage(int index, const std::string& path, std::shared_ptr<gfx::Bitmap> image) {
  std::u16string widePath;
  AnsiToWideStr(path, widePath);
  // An existing page keeps its shapes and scroll, and the current index stays where it was.
  if (!HasPage(index)) AddPage(index);
  CPage& page = *m_mapPages[index];
  page.m_strImagePath = widePath;
  // A null image becomes a 0 x 0 bitmap, so the pointer is non-null once an image was set, even a
  // failed one.
  page.m_ptrImage = image ? std::move(image) : std::make_shared<gfx::Bitmap>(0, 0);
}

void CPowerPoint::AddShapeToCurPage(const std::shared_ptr<CWhiteBoardShape>& shape) {
  CPage* page = CurPage();
  if (page == nullptr || !shape) return;
  page->m_ptrItems->m_vecItems.push_back(shape);
}

void CPowerPoint::DrawCurPage(gfx::Graphics* graphics, gfx::TextureBrush* texture, int width, int height) {
  CPage* page = CurPage();
  if (page == nullptr) return;
  // Stored order matters: an erasing shape covers only what was drawn before it.
  for (const auto& shape : page->m_ptrItems->m_vecItems) {
    if (shape) shape->Draw(graphics, texture, width, height);
  }
}

std::shared_ptr<gfx::Bitmap> CPowerPoint::GetCurPageImage() const {
  if (ShowsBlankImage(m_strName)) return m_ptrBlankImage;
  CPage* page = CurPage();
  return page ? page->m_ptrImage : nullptr;
}

double CPowerPoint::GetCurPageScroll() const {
  CPage* page = CurPage();
  return page ? page->m_dScroll : 0.0;
}

void CPowerPoint::SetCurPageScroll(double scroll) {
  if (CPage* page = CurPage()) page->m_dScroll = scroll;
}

void CPowerPointMgr::AddPowerPoint(const std::shared_ptr<CPowerPoint>& ppt) {
  if (!ppt) return;
  m_mapPPT.emplace(ppt->m_nId, ppt);  // keeps a document already stored under the id
}

std::shared_ptr<CPowerPoint> CPowerPointMgr::GetPowerPoint(int id) const {
  auto it = m_mapPPT.find(id);
  return it == m_mapPPT.end() ? nullptr : it->second;
}

std::shared_ptr<CPowerPoint> CPowerPointMgr::GetCurPowerPoint() const { return GetPowerPoint(m_nCurPPTId); }

std::shared_ptr<CPowerPoint> CPowerPointMgr::FindByName(const std::string& name) const {
  for (const auto& entry : m_mapPPT) {
    if (entry.second && entry.second->m_strName == name) return entry.second;
  }
  return nullptr;
}

std::shared_ptr<CPowerPoint> CPowerPointMgr::NewPowerPoint(const std::string& name, const std::string& address, int id,
                                                           int pageCount, double aspectRatio) {
  auto ppt = std::make_shared<CPowerPoint>(name, id, pageCount, aspectRatio);
  // Overrides the pageCount passed in: the blank board ends up with 1.
  if (name == kDraftboardName) ppt->AppendPage(0);
  ppt->m_strAddr = address;
  return ppt;
}

std::shared_ptr<CPowerPoint> CPowerPointMgr::CreatePowerPoint(const std::string& name, const std::string& address,
                                                              int id, double aspectRatio) {
  auto ppt = NewPowerPoint(name, address, id, 0, aspectRatio);
  // Whoever still holds the replaced document keeps it alive, but lookups no longer return it.
  m_mapPPT[id] = ppt;
  return ppt;
}

std::shared_ptr<CPowerPoint> CPowerPointMgr::GetOrCreatePowerPoint(const std::string& name, const std::string& address,
                                                                   int id, int pageCount, double aspectRatio) {
  // An existing document wins even when the name, address, page count or ratio passed in differ.
  if (auto existing = GetPowerPoint(id)) return existing;
  auto ppt = NewPowerPoint(name, address, id, pageCount, aspectRatio);
  m_mapPPT[id] = ppt;
  return ppt;
}

void CPowerPointMgr::Clear() {
  m_strName.clear();
  m_nCurPPTId = 0;
  m_mapPPT.clear();
}
