// What travels between the drawing panel, the classroom window and the
// whiteboard's send and receive queues. Commands are held by std::shared_ptr
// and not changed after they are handed to another thread.
#pragma once

#include <memory>
#include <string>

#include "power_point.h"
#include "whiteboard_shape.h"

// Stages of a shape command.
constexpr int CMD_FLAG_START = 1;
constexpr int CMD_FLAG_MIDDLE = 2;
constexpr int CMD_FLAG_END = 3;

enum WhiteBoardCommandType {
  kCommandShape = 1,
  kCommandPicture = 2,
  kCommandSlide = 3,
};

class CWhiteBoardCommand {
 public:
  explicit CWhiteBoardCommand(int type) : m_nType(type) {}
  virtual ~CWhiteBoardCommand() = default;
  virtual int GetType() = 0;

  int m_nType;
};

// One stage of a shape on its way to or from the peer.
class CWhiteBoardShapeCommand : public CWhiteBoardCommand {
 public:
  CWhiteBoardShapeCommand(int cmdFlag, const std::shared_ptr<CWhiteBoardShape>& shape, const std::string& docName,
                          int docId, int pageIndex);
  int GetType() override { return m_nType; }

  int m_nCmdFlag;
  std::shared_ptr<CWhiteBoardShape> m_ptrShape;
  std::string m_strDocName;
  int m_nPageIndex;
  int m_nDocId;  // 0 from the panel; the document's id on the receive side
};

// A slide or scroll action.
class CWhiteBoardPicCommand : public CWhiteBoardCommand {
 public:
  // Sub-kinds: 1 the blank board, 2 no document, 3 a courseware page, 4 a scroll.
  CWhiteBoardPicCommand(int subKind, const std::string& docName, int docId, int pageCount, int pageIndex,
                        double scrollPos, double aspectRatio, bool flag);
  CWhiteBoardPicCommand(int subKind, const std::string& docName, const std::string& address, int docId,
                        int pageCount, int pageIndex, double scrollPos, double aspectRatio);
  int GetType() override { return m_nType; }

  int m_nSubType;
  std::string m_strDocName;
  std::string m_strAddr;  // the slide set's address; empty when not given
  int m_nPageIndex;
  int m_nPageCount;
  double m_dScrollPos;  // board units, negated: a page scrolled down by d carries -d
  double m_dAspectRatio;
  bool m_bFlag;
  int m_nDocId;
};

// A whole document built during a catch-up.
class CWhiteBoardSlideCmd : public CWhiteBoardCommand {
 public:
  // Kinds: 1 the blank board, 2 no document, 3 a courseware document.
  CWhiteBoardSlideCmd(int kind, const std::string& docName, const std::string& address, int docId, int pageCount,
                      double aspectRatio);
  int GetType() override { return m_nType; }

  std::shared_ptr<CPowerPoint> m_ptrPPT;
  bool m_bIsCurrent = false;
  double m_dAspectRatio;
  int m_nKind;
};
