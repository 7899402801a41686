// Courseware documents and their pages: per page the shapes drawn on it, the
// page image and the scroll position.
//
// Used on the UI thread, except documents built during a catch-up on the
// signalling message thread, which are handed over complete and not touched
// there again.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "gfx/bitmap.h"
#include "gfx/brush.h"
#include "gfx/graphics.h"
#include "whiteboard_shape.h"

// The blank board and "no document": names and ids.
constexpr const char* kDraftboardName = "draftboard";
constexpr const char* kNoDocumentName = "none";
constexpr int kDraftboardId = 51;
constexpr int kNoDocumentId = 52;

class CPage {
 public:
  CPage();

  std::shared_ptr<CWhiteBoardItems> m_ptrItems;
  std::shared_ptr<gfx::Bitmap> m_ptrImage;  // empty until an image is set
  std::u16string m_strImagePath;
  double m_dScroll = 0;
};

class CPowerPoint {
 public:
  CPowerPoint(const std::string& name, int id, int pageCount, double aspectRatio);
  virtual ~CPowerPoint() = default;

  std::string GetName() const { return m_strName; }
  std::string GetAddr() const { return m_strAddr; }
  bool HasPage(int index) const { return m_mapPages.count(index) != 0; }
  // A new empty page under index (replacing one there) that becomes current;
  // the page count stays.
  void AddPage(int index);
  // AddPage, then the page count becomes the number of pages.
  void AppendPage(int index);
  // Loads the page's image from a file (UTF-8 path); creates and selects the
  // page when there is none under index. A file that cannot be read leaves
  // the page a failed image that draws nothing.
  void SetPageImage(int index, const std::string& path);
  // The same with the image already decoded from that file (off the window's thread).
  void SetPageImage(int index, const std::string& path, std::shared_ptr<gfx::Bitmap> image);
  void AddShapeToCurPage(const std::shared_ptr<CWhiteBoardShape>& shape);
  // Draws the current page's shapes in order with the panel's drawing context.
  void DrawCurPage(gfx::Graphics* graphics, gfx::TextureBrush* texture, int width, int height);
  // The blank image for the blank board and "no document"; else the current
  // page's image, or empty.
  std::shared_ptr<gfx::Bitmap> GetCurPageImage() const;
  double GetCurPageScroll() const;
  void SetCurPageScroll(double scroll);

  int m_nCurPageIndex = 0;
  int m_nReserved = 0;
  int m_nPageCount;  // pages of the slide set, not pages in the map
  double m_dAspectRatio;  // page width / height
  std::string m_strName;  // the slide cache's key, or one of the fixed names
  std::string m_strAddr;  // the slide set's address
  bool m_bVisible = true;
  int m_nId;
  std::map<int, std::shared_ptr<CPage>> m_mapPages;
  std::shared_ptr<gfx::Bitmap> m_ptrBlankImage;  // 800 x 450, opaque white

 private:
  CPage* CurPage() const;
};

class CPowerPointMgr {
 public:
  virtual ~CPowerPointMgr() = default;

  // Stores the document under its id unless one is stored there already.
  void AddPowerPoint(const std::shared_ptr<CPowerPoint>& ppt);
  std::shared_ptr<CPowerPoint> GetPowerPoint(int id) const;
  std::shared_ptr<CPowerPoint> GetCurPowerPoint() const;
  // The document of lowest id with exactly this name.
  std::shared_ptr<CPowerPoint> FindByName(const std::string& name) const;
  // A new document with no pages (the blank board gets page 0), stored under
  // id in place of any document there.
  std::shared_ptr<CPowerPoint> CreatePowerPoint(const std::string& name, const std::string& address, int id,
                                                double aspectRatio);
  // The document under id, untouched, or a new one stored there.
  std::shared_ptr<CPowerPoint> GetOrCreatePowerPoint(const std::string& name, const std::string& address, int id,
                                                     int pageCount, double aspectRatio);
  void Clear();

  std::string m_strName;
  int m_nCurPPTId = 0;  // written directly by the classroom window
  std::map<int, std::shared_ptr<CPowerPoint>> m_mapPPT;

 private:
  static std::shared_ptr<CPowerPoint> NewPowerPoint(const std::string& name, const std::string& address, int id,
                                                    int pageCount, double aspectRatio);
};

// Maps board units to panel pixels; a short-lived value on the panel's stack.
class CPositionChange {
 public:
  CPositionChange() = default;
  CPositionChange(float panelWidth, float panelHeight)
      : m_fPanelWidth(panelWidth),
        m_fPanelHeight(panelHeight),
        m_fScaleX(panelWidth / kBoardWidth),
        m_fScaleY(panelHeight / kBoardHeight) {}
  virtual ~CPositionChange() = default;

  float m_fBoardWidth = kBoardWidth;
  float m_fBoardHeight = kBoardHeight;
  float m_fPanelWidth = 0;
  float m_fPanelHeight = 0;
  float m_fScaleX = 0;  // panel width / 800
  float m_fScaleY = 0;  // panel height / 450
};
