/*
 * Fills two courseware trees, one visible at a time, and hands the picked document or a chosen
 * local file to m_pConnect. Switching library or selecting an item requests a listing. The reply
 * comes back through m_onDocments as a posted message, and OnDocumentList adds its rows under the
 * root or the selected item. The connection, the upload callback and the lesson fields are public
 * members that this code only reads, so the owner sets them, and m_pConnect must be in place
 * before OnInitDialog for the first listing to be requested.
 */
#include "add_lesson.h"

#include <memory>

#include "lesson_event.h"
#include "text_helpers.h"
#include "websocket_log.h"

using namespace SOUI;

namespace {

constexpr const char* kLogModule = "AddLession";
// OnTabCommand tells the tabs apart by comparing these titles, so they must match the layout's
// page titles exactly; a page with another title changes nothing.
constexpr const char16_t* kMyLibraryTitle = u"我的课件库";
constexpr const char16_t* kCompanyLibraryTitle = u"Tavira课件库";

}  // namespace

CAddLesson::CAddLesson() : SHostDialog(u"LAYOUT:AddLessonXML") {}

BOOL CAddLesson::OnInitDialog(HWND, LPARAM) {
  m_pMyTree = FindChildByName2<STreeCtrl>(u"myTree");
  m_pLumoTree = FindChildByName2<STreeCtrl>(u"LmTree");
  for (STreeCtrl* tree : {m_pMyTree, m_pLumoTree})
    if (tree)
      tree->subscribeEvent(EventTCSelChanged::EventID, [this, tree](EventArgs*) { return OnTreeSelChanged(tree); });
  m_pTab = FindChildByName2<STabCtrl>(u"tab_lesson_window");
  m_pBtnUpload = FindChildByName(u"btnUpload");
  // No second courseware upload while one is running or converting.
  if (m_pConnect && m_pBtnUpload) m_pBtnUpload->EnableWindow(m_pConnect->GetUploadCoursewareStatus());

  const HWND self = m_hWnd;
  // Captures the window handle and a share of the record holder instead of this, so a late reply
  // does not touch the dialog object. The reply is copied because it is only a reference.
  m_onDocments = [self, posted = m_postedListings](const DocmentsNode& reply) {
    posted->Post(self, kMsgDocumentList, std::make_unique<DocmentsNode>(reply));
  };
  // The code fits into wParam, so this reply needs no heap record.
  m_onSelectDoc = [self](const SelectDocResultNode& reply) {
    if (::SOUI::IsWindow(self))
      ::SOUI::PostMessage(self, kMsgDocumentSelect, static_cast<WPARAM>(reply.getCode()), 0);
  };
  // Must follow the assignment of m_onDocments, which the first request passes along.
  ShowLibrary(kMyLibrary);
  return TRUE;
}

void CAddLesson::ShowLibrary(int library) {
  // Choosing the shown library again neither clears nor reloads it. kNoLibrary differs from both
  // libraries, so the first call gets through.
  if (library == m_activeLibrary) return;
  const bool mine = library == kMyLibrary;
  STreeCtrl* shown = mine ? m_pMyTree : m_pLumoTree;
  STreeCtrl* hidden = mine ? m_pLumoTree : m_pMyTree;
  if (shown) shown->SetVisible(true);
  if (hidden) hidden->SetVisible(false);
  if (m_pConnect)
    m_pConnect->getDocments(mine ? ConnectManager::GET_DOCMENT_MY_TREE : ConnectManager::GET_DOCMENT_LM_TREE, 0,
                            m_onDocments);
  // Clearing after the request loses no rows, since the reply is handled as a posted message once
  // this handler has returned.
  if (shown) shown->DeleteAllItems();
  m_activeLibrary = library;
}

void CAddLesson::OnTabCommand() {
  if (!m_pTab) return;
  const STabPage* page = m_pTab->GetItem(m_pTab->GetCurSel());
  if (!page) return;
  if (page->GetTitle() == kMyLibraryTitle) ShowLibrary(kMyLibrary);
  else if (page->GetTitle() == kCompanyLibraryTitle) ShowLibrary(kCompanyLibrary);
}

LRESULT CAddLesson::OnDocumentList(UINT, WPARAM wp, LPARAM) {
  if (!wp) return 0;
  std::unique_ptr<DocmentsNode> reply = m_postedListings->Take(wp);
  LogInfo(kLogModule, "show to be selected slide list begin");
  STreeCtrl* tree = nullptr;
  if (reply->getNodeCount() > 0) {
    // A listing whose owner names neither library is ignored.
    const int owner = reply->getNodeAt(0).ownerType;
    if (owner == ConnectManager::GET_DOCMENT_MY_TREE) tree = m_pMyTree;
    else if (owner == ConnectManager::GET_DOCMENT_LM_TREE) tree = m_pLumoTree;
  }
  // Set outside the loop: a node of any other type takes the image of the node before it, or the
  // folder image if it is first.
  int image = kFolderImage;
  for (int i = 0; tree && i < reply->getNodeCount(); ++i) {
    const DocmentsNode::FileNode& node = reply->getNodeAt(i);
    std::u16string name;
    AnsiToWideStr(Utf8ToAnsi(node.name.toString()), name);
    HSTREEITEM parent = STreeCtrl::STVI_ROOT;
    // If folder 42 was asked for and 57 is selected by now, nodes with parentId 42 are dropped.
    if (node.parentId != 0) {
      // Children of a folder that is no longer selected: the reply is stale.
      parent = tree->GetSelectedItem();
      if (!parent || tree->GetItemData(parent) != static_cast<LPARAM>(node.parentId)) break;
    }
    if (node.docType == kFolder) image = kFolderImage;
    else if (node.docType == kFile) image = kFileImage;
    HSTREEITEM item = tree->InsertItem(name, image, image, node.id, parent);
    if (item) tree->EnsureVisible(item);
  }
  LogInfo(kLogModule, "show to be selected slide list end");
  return 0;
}

bool CAddLesson::OnTreeSelChanged(STreeCtrl* tree) {
  const HSTREEITEM item = tree->GetSelectedItem();
  const LPARAM data = item ? tree->GetItemData(item) : 0;
  // Item data is the node's id, and 0 is what ShowLibrary sends for the top level.
  if (data == 0) return true;
  if (tree->ItemHasChildren(item)) {
    // Children are fetched again on every selection.
    while (HSTREEITEM child = tree->GetChildItem(item)) tree->DeleteItem(child);
    m_currentFolder = static_cast<int>(data);
  } else {
    const HSTREEITEM parent = tree->GetParentItem(item);
    // A childless item with id 12 under folder 7 gives 7, and one at the root gives 0. OnUpload
    // sends this as the target folder.
    m_currentFolder = parent && parent != STreeCtrl::STVI_ROOT ? static_cast<int>(tree->GetItemData(parent)) : 0;
  }
  if (m_pConnect)
    m_pConnect->getDocments(tree == m_pMyTree ? ConnectManager::GET_DOCMENT_MY_TREE
                                              : ConnectManager::GET_DOCMENT_LM_TREE,
                            static_cast<int>(data), m_onDocments);
  return true;
}

void CAddLesson::OnSure() {
  STreeCtrl* tree = m_activeLibrary == kCompanyLibrary ? m_pLumoTree : m_pMyTree;
  const HSTREEITEM item = tree ? tree->GetSelectedItem() : 0;
  // Nothing chosen: there is nothing to add.
  if (!item || !m_pConnect) return;
  int id = static_cast<int>(tree->GetItemData(item));
  const std::string name = WideToAnsi(tree->GetItemText(item));
  const char* names[] = {name.c_str()};
  // The dialog stays open here; OnDocumentSelect closes it once the reply's code is 0.
  m_pConnect->selectDocments(&id, names, 1, m_onSelectDoc);
  lessonevent::Append(m_eventLogPath, lessonevent::MakeEntry("pptselected", "从课件库选择课件", m_lessonUid), m_hWnd);
}

LRESULT CAddLesson::OnDocumentSelect(UINT, WPARAM code, LPARAM) {
  if (code == 0) EndDialog(IDOK);
  else SMessageBox(m_hWnd, u"上传课件失败", u"上传课件", MB_OK);
  return 0;
}

void CAddLesson::OnUpload() {
  FileOpenRequest request;
  request.owner = GetActiveWindow();
  request.filters = {{u"pdf,pptx,ppt,docx,doc", u"*.pdf;*.pptx;*.ppt;*.docx;*.doc"}, {u"All files (*.*)", u"*.*"}};
  request.defaultExt = u"文件";
  std::string path;
  if (SFileOpenDialog(request, &path)) {
    if (m_pConnect)
      m_pConnect->uploadFile(ConnectManager::UPLOAD_COURSEWARE, path.c_str(), m_onUploadStatus, 0, 0,
                             m_currentFolder);
    EndDialog(IDOK);
  }
  lessonevent::Append(m_eventLogPath, lessonevent::MakeEntry("pptupload", "上传课件", m_lessonUid), m_hWnd);
}

void CAddLesson::OnCloseButton() { EndDialog(IDOK); }
