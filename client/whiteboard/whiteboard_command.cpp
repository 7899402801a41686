/*
 * Fills in the command objects that carry shapes, page changes and whole documents. The
 * constructors set the type that receivers switch on and otherwise store what they are given; the
 * slide command also builds the document it carries.
 */
#include "whiteboard_command.h"

CWhiteBoardShapeCommand::CWhiteBoardShapeCommand(int cmdFlag, const std::shared_ptr<CWhiteBoardShape>& shape,
                                                 const std::string& docName, int docId, int pageIndex)
    : CWhiteBoardCommand(kCommandShape),
      m_nCmdFlag(cmdFlag),
      m_ptrShape(shape),
      m_strDocName(docName),
      m_nPageIndex(pageIndex),
      m_nDocId(docId) {}

// This form leaves the address empty and is the one that lets the caller set m_bFlag.
CWhiteBoardPicCommand::CWhiteBoardPicCommand(int subKind, const std::string& docName, int docId, int pageCount,
                                             int pageIndex, double scrollPos, double aspectRatio, bool flag)
    : CWhiteBoardCommand(kCommandPicture),
      m_nSubType(subKind),
      m_strDocName(docName),
      m_nPageIndex(pageIndex),
      m_nPageCount(pageCount),
      m_dScrollPos(scrollPos),
      m_dAspectRatio(aspectRatio),
      m_bFlag(flag),
      m_nDocId(docId) {}

// The form with an address; m_bFlag is false here, so it asks for no forced load when sent.
CWhiteBoardPicCommand::CWhiteBoardPicCommand(int subKind, const std::string& docName, const std::string& address,
                                             int docId, int pageCount, int pageIndex, double scrollPos,
                                             double aspectRatio)
    : CWhiteBoardCommand(kCommandPicture),
      m_nSubType(subKind),
      m_strDocName(docName),
      m_strAddr(address),
      m_nPageIndex(pageIndex),
      m_nPageCount(pageCount),
      m_dScrollPos(scrollPos),
      m_dAspectRatio(aspectRatio),
      m_bFlag(false),
      m_nDocId(docId) {}

// The document starts out with its description alone; whoever builds the command adds pages and
// figures through m_ptrPPT.
CWhiteBoardSlideCmd::CWhiteBoardSlideCmd(int kind, const std::string& docName, const std::string& address, int docId,
                                         int pageCount, double aspectRatio)
    : CWhiteBoardCommand(kCommandSlide),
      m_ptrPPT(std::make_shared<CPowerPoint>(docName, docId, pageCount, aspectRatio)),
      m_dAspectRatio(aspectRatio),
      m_nKind(kind) {
  m_ptrPPT->m_strAddr = address;
}
