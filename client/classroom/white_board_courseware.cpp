// The classroom's courseware: the document tabs, the page buttons and the
// page number box, the slide and page commands of the whiteboard's receive
// thread, the page switches sent to the other side; and the shared images,
// sounds and videos, the players' commands and the help desk.
#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "add_lesson.h"
#include "chat_view.h"
#include "draw_panel.h"
#include "image_decoder.h"
#include "lesson_event.h"
#include "lm_controls.h"
#include "media_players.h"
#include "net_msg_queues.h"
#include "notice_windows.h"
#include "on_help.h"
#include "posted_records.h"
#include "soui/dialogs.h"
#include "soui/window_extras.h"
#include "system/system.h"
#include "system_helpers.h"
#include "text_helpers.h"
#include "tool_palette.h"
#include "websocket_log.h"
#include "white_board_dlg.h"
#include "whiteboard_command.h"

namespace SOUI {

namespace {

constexpr const char* kLog = "WhiteBoardDlg";
// Every tab in the strip counts towards this, the draft board's included. AddDocumentTab inserts
// while 10 tabs are open and refuses at 11.
constexpr int kMaxDocumentTabs = 11;
// 100 * 1024 * 1024. The test in UploadChosenFile is "greater than", so a file of exactly this
// size still goes through.
constexpr int kMaxVideoBytes = 104857600;
constexpr const char* kDraftTitle = "草稿板";
constexpr const char* kSlidesTitle = "幻灯片";

// A page image the slide loader delivered, on its way to the UI thread.
// A slide decoded off the window's thread; the first page's preview skin too.
struct SlideLoaded {
    std::string name;
    // Zero-based, as the loader reports it. SetPageLabels adds one for display.
    int page = 0;
    std::string path;
    std::shared_ptr<gfx::Bitmap> image;
    // Filled for page 0 only, because OnSlideLoaded uses no other page as a preview.
    CAutoRefPtr<ISkinObj> preview;
};

// Strips trailing spaces only; tabs and leading blanks stay.
std::string RightTrimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The document a tab title stands for.
std::string DocumentOfTitle(const SStringW& title) {
    const std::string text = RightTrimmed(WideToAnsi(title));
    if (text == kDraftTitle) return kDraftboardName;
    if (text == kSlidesTitle) return kNoDocumentName;
    // Courseware tabs are titled with the document's id in decimal (see MakeCoursewareTab), so "12
    // " gives "12" here, and callers compare ids as text.
    return text;
}

// The whole text reads as a number (trailing blanks allowed).
bool IsNumber(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    // strtod leaves end at the start when it converts nothing, so "abc" fails here. "12a" gets
    // past this and fails at the last test, because 'a' is left over.
    if (end == text.c_str()) return false;
    while (*end == ' ' || *end == '\t') ++end;
    return *end == '\0';
}

// The leading integer of a text as atoi reads it ("2.5" gives 2), but a value
// beyond int gives 0 instead of undefined behaviour.
int LeadingInt(const std::string& text) {
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // turn a good number into 0.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // 3000000000 fits a long long but not an int, so it gives 0. In OnJumpPage that is out of
    // range and leaves the page unchanged.
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return 0;
    return static_cast<int>(value);
}

SStringW Wide(const std::string& ansi) {
    std::u16string wide;
    AnsiToWideStr(ansi, wide);
    return SStringW(wide);
}

}  // namespace

// ---- Roles ----

bool CWhiteBoardDlg::IsLessonHost() const { return m_LoadType == 0 || (m_LoadType == 2 && m_nLessonKind == 2); }
// A recorder gets the host's tabs and page buttons, but it is not a host for sounds and videos:
// there it follows the operations it receives.
bool CWhiteBoardDlg::IsRecorder() const { return m_LoadType == 3; }

// ---- Tabs ----

void CWhiteBoardDlg::SelectDocumentTab(std::string& name) {
    // The name is rewritten in the caller's variable: whoever is neither host nor recorder has one
    // slides tab standing for all courseware, so "12" becomes kNoDocumentName. Callers therefore
    // pass a local copy, not a name they still need.
    if (name != kDraftboardName && !IsLessonHost() && !IsRecorder()) name = kNoDocumentName;
    if (!m_pTabMain) return;
    const int count = m_pTabMain->GetItemCount();
    int found = -1;
    for (int i = 0; i < count && found < 0; ++i)
        if (STabPage* page = m_pTabMain->GetItem(i))
            if (DocumentOfTitle(page->GetTitle()) == name) found = i;
    // A name without a tab falls back to tab 0, which the next line treats as having reached the
    // draft board.
    m_pTabMain->SetCurSel(found < 0 ? 0 : found);
    const bool reachedDraft = found < 0 || name == kDraftboardName;
    // For load type 1 this shows the two switch buttons alone, since SetPageButtons keeps the
    // other page controls for host and recorder.
    if (reachedDraft && m_LoadType == 1) SetPageButtons(true);
}

void CWhiteBoardDlg::RemoveDocumentTab(std::string name) {
    if (!m_pTabMain) return;
    for (int i = 0; i < m_pTabMain->GetItemCount(); ++i)
        if (STabPage* page = m_pTabMain->GetItem(i))
            if (DocumentOfTitle(page->GetTitle()) == name) {
                // Removal shifts the later indices, so the loop must not go on after it. Only the
                // first tab with this name goes.
                m_pTabMain->RemoveItem(i);
                return;
            }
}

bool CWhiteBoardDlg::HasDocumentTab(std::string name) {
    if (!m_pTabMain) return false;
    for (int i = 0; i < m_pTabMain->GetItemCount(); ++i)
        if (STabPage* page = m_pTabMain->GetItem(i))
            if (DocumentOfTitle(page->GetTitle()) == name) return true;
    return false;
}

void CWhiteBoardDlg::AddDocumentTab(std::string name) {
    if (!m_pTabMain) return;
    const int count = m_pTabMain->GetItemCount();
    // The limit is tested before the search for a duplicate, so with a full strip a name that
    // already has a tab also brings up the notice. MakeCoursewareTab asks HasDocumentTab first for
    // that reason.
    if (count >= kMaxDocumentTabs) {
        COverLessonDlg notice;
        notice.m_type = 7;
        notice.DoModal(m_hWnd);
        return;
    }
    if (HasDocumentTab(name)) return;
    // The title is an attribute value: the name is escaped for the markup.
    std::string escaped;
    for (char c : name) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    }
    // The new tab goes in front of the last one, which keeps its place at the end: with 3 tabs
    // open it gets index 2 and the former last tab moves to 3. An empty strip takes it at 0.
    m_pTabMain->InsertItem(Wide("<page title=\"" + escaped + "\"/>"), count > 0 ? count - 1 : 0);
}

void CWhiteBoardDlg::CloseDocumentTab(bool current) {
    if (!m_pTabMain) return;
    // The close button acts on the selected tab, while the OnCloseDocument message acts on the tab
    // under the mouse.
    const int index = current ? m_pTabMain->GetCurSel() : m_nHoverTab;
    STabPage* page = m_pTabMain->GetItem(index);
    if (!page) return;
    const std::string title = RightTrimmed(WideToAnsi(page->GetTitle()));
    COverLessonDlg notice;
    if (title == kDraftTitle) {
        notice.m_type = 4;
        notice.DoModal(m_hWnd);
        return;
    }
    notice.m_type = 2;
    // Only a result of 1 from the question goes on to close the tab; other results leave
    // everything as it was.
    if (notice.DoModal(m_hWnd) != 1) return;
    if (index == 0) {
        COverLessonDlg refused;
        refused.m_type = 5;
        refused.DoModal(m_hWnd);
        return;
    }
    // Closable tabs carry a numeric id as title. A title that is not a number gives id 0, and if
    // no document is found the tab stays.
    const int id = IsNumber(title) ? LeadingInt(title) : 0;
    std::shared_ptr<CPowerPoint> doc = m_ptrPowerPointMgr->GetPowerPoint(id);
    if (!doc) return;
    // Index 0 was refused above, so tab 0 is never the one being removed. Selecting it first means
    // the strip does not lose its selected page.
    m_pTabMain->SetCurSel(0);
    m_pTabMain->RemoveItem(index);
    if (m_pConnectManager)
        m_pConnectManager->addSlideLocalCache(doc->GetName().c_str(), "", doc->GetAddr().c_str(), false, nullptr);
    // After the close the view falls back to the document with id 1. Manager, labels, panel and
    // the other side are all moved to it, so that they agree on the current document.
    std::shared_ptr<CPowerPoint> first = m_ptrPowerPointMgr->GetPowerPoint(1);
    if (!first) return;
    m_ptrPowerPointMgr->m_nCurPPTId = first->m_nId;
    SetPageLabels(first);
    SwitchPanel(first, 0);
    SendPageSwitch(first->m_nCurPageIndex, false, first);
}

// ---- Page buttons and labels ----

void CWhiteBoardDlg::SetPageButtons(bool blankBoard) {
    // Host and recorder see all page controls whatever blankBoard says. Others see just the two
    // switch buttons, and those only on the blank board, where blankBoard is true.
    const bool all = IsLessonHost() || IsRecorder();
    for (SWindow* w : {m_pBtnLeftSwitch, m_pBtnRightSwitch})
        if (w) w->SetVisible(all || blankBoard, true);
    for (SWindow* w : {m_pBtnLeft, m_pBtnRight, m_pTotalNums, m_pSwitchEdit})
        if (w) w->SetVisible(all, true);
}

void CWhiteBoardDlg::SetPageLabels(const std::shared_ptr<CPowerPoint>& doc) {
    if (!doc) return;
    if (m_pSwitchEdit) {
        // The board without a document has no page number and shows "none". Otherwise the
        // zero-based index is shown from 1: index 0 reads "1".
        if (doc->GetName() == kNoDocumentName)
            m_pSwitchEdit->SetWindowText(u"none");
        else
            m_pSwitchEdit->SetWindowText(Wide(std::to_string(doc->m_nCurPageIndex + 1)));
    }
    if (m_pTotalNums) m_pTotalNums->SetWindowText(Wide("/" + std::to_string(doc->m_nPageCount)));
}

void CWhiteBoardDlg::ShowDrawingArea(bool always) {
    if (!m_pDrawPanel) return;
    const bool visible = Board().hDrawWnd && ::SOUI::IsWindowVisible(Board().hDrawWnd);
    // The drawing window is created on first need. Incoming commands pass false and bring it up
    // only while a lesson runs; a click on a tab passes true and opens it before that too.
    if (!visible && (always || m_nLessonRunning)) {
        if (!Board().hDrawWnd) CreateDrawWindow(m_pDrawPanel);
        ShowDrawWindow(SW_SHOW);
    }
    if (m_pPanelText) m_pPanelText->SetVisible(false, true);
}

void CWhiteBoardDlg::SwitchPanel(const std::shared_ptr<CPowerPoint>& doc, LPARAM lp) {
    if (!Board().hDrawWnd) return;
    // The message carries the address of this local pointer. That works because SendMessage
    // returns only after the handler has run; a posted message would find the pointer gone. The
    // copy also keeps the document alive during the call.
    std::shared_ptr<CPowerPoint> held = doc;
    ::SOUI::SendMessage(Board().hDrawWnd, kMsgSwitchPPT, reinterpret_cast<WPARAM>(&held), lp);
}

std::shared_ptr<CPowerPoint> CWhiteBoardDlg::CurrentDocument() const {
    return m_ptrPowerPointMgr ? m_ptrPowerPointMgr->GetCurPowerPoint() : nullptr;
}

void CWhiteBoardDlg::OnPageButton(bool next, bool switchButton) {
    std::shared_ptr<CPowerPoint> doc = CurrentDocument();
    if (!doc) return;
    int page = doc->m_nCurPageIndex;
    bool added = false;
    // Going back stops at page 0. Going forward past the end adds a page on the draft board only:
    // with 3 pages and index 2, the draft board appends page 3, while another document stays at 2.
    // A document without pages stays at 0.
    if (!next) {
        page = page > 0 ? page - 1 : 0;
    } else if (++page >= doc->m_nPageCount) {
        if (doc->GetName() == kDraftboardName) {
            doc->AppendPage(page);
            added = true;
        } else {
            page = doc->m_nPageCount > 0 ? doc->m_nPageCount - 1 : 0;
        }
    }
    // The index is stored first because the panel, the labels and the scroll position sent to the
    // other side are all taken from the document afterwards.
    doc->m_nCurPageIndex = page;
    SwitchPanel(doc, switchButton ? 1 : 0);
    SetPageLabels(doc);
    SendPageSwitch(page, added, doc);
}

void CWhiteBoardDlg::SendPageSwitch(int page, bool added, const std::shared_ptr<CPowerPoint>& doc) {
    if (!doc) return;
    // The scroll position comes from the document's own state, not from the page argument, so
    // callers must set m_nCurPageIndex to that page before calling.
    const double scroll = doc->GetCurPageScroll();
    const std::string name = doc->GetName();
    // The leading number is 1 for the draft board, 2 for the board without a document and 3 for
    // courseware, the same split as the cases of OnSlideCommand. Only courseware carries an
    // address, which the receiver needs to create the document.
    std::shared_ptr<CWhiteBoardCommand> command;
    if (name == kDraftboardName || name == kNoDocumentName)
        command = std::make_shared<CWhiteBoardPicCommand>(name == kDraftboardName ? 1 : 2, name, -1, doc->m_nPageCount,
                                                          page, scroll, doc->m_dAspectRatio, added);
    else
        command = std::make_shared<CWhiteBoardPicCommand>(3, name, doc->GetAddr(), -1, doc->m_nPageCount, page, scroll,
                                                          doc->m_dAspectRatio);
    if (m_ptrNetMsgSend) m_ptrNetMsgSend->PushCommand(command);
}

// ---- Commands of the receive thread ----

void CWhiteBoardDlg::LoadSlideImage(const std::string& name, int page) {
    ++slideLoads_;
    if (!m_pConnectManager) return;
    // The callbacks capture the window handle and not this, so a load that finishes after the
    // dialog is gone touches no member of it.
    const HWND self = m_hWnd;
    // The loader calls back on the calling thread for a cached page and on a
    // worker otherwise: either way the file is decoded on the image decoder's
    // thread and the page changes on the UI thread.
    m_pConnectManager->loadSlide(
        name.c_str(), static_cast<unsigned int>(page),
        [self, name](const char*, unsigned int at, const char* path) {
            // Without a path nothing is posted, so the page keeps what it had.
            if (!path || !*path) return;
            // The path is copied into the task, because the decoding runs later on another thread
            // and the loader's pointer need not last that long.
            lmimage::Decode([self, name, at, file = std::string(path)] {
                auto record = std::make_unique<SlideLoaded>();
                record->name = name;
                record->page = static_cast<int>(at);
                record->path = file;
                record->image = std::make_shared<gfx::Bitmap>(file);
                if (at == 0) record->preview.attach(CreateImageSkinFromFile(file));
                // Ownership passes to the UI thread only if the message was queued. If posting
                // fails, for instance because the window is gone, the record is freed here.
                if (::SOUI::PostMessage(self, kMsgSlideLoaded, reinterpret_cast<WPARAM>(record.get()), 0))
                    record.release();
            });
        },
        1);
}

LRESULT CWhiteBoardDlg::OnSlideLoaded(UINT, WPARAM wp, LPARAM) {
    // Takes over the record released by LoadSlideImage, so each early return below frees it.
    std::unique_ptr<SlideLoaded> record(reinterpret_cast<SlideLoaded*>(wp));
    if (!record || record->path.empty() || !m_ptrPowerPointMgr) return 0;
    ++slidesArrived_;
    // The document is looked up again by name, because it may have gone while the image was
    // loading; the image is then dropped.
    std::shared_ptr<CPowerPoint> doc = m_ptrPowerPointMgr->FindByName(record->name);
    if (!doc) return 0;
    doc->SetPageImage(record->page, record->path, record->image);
    // The first page doubles as the preview picture before the lesson starts. The load type picks
    // the control: 0 the teacher's, 1 the student's, 3 the recorder's; other types show none.
    if (record->page == 0 && !m_nLessonRunning) {
        SWindow* preview = m_LoadType == 0 ? m_pTeacherPpt : m_LoadType == 1 ? m_pStudentPpt
                                                                            : IsRecorder() ? m_pPreTeacherPpt : nullptr;
        if (preview) {
            preview->SetVisible(true, true);
            if (record->preview) preview->SetSkin(record->preview.get());
        }
    }
    SwitchPanel(doc, 0);
    return 0;
}

void CWhiteBoardDlg::MakeCoursewareTab(const std::shared_ptr<CPowerPoint>& doc) {
    if (!IsLessonHost() && !IsRecorder()) return;
    const std::string id = std::to_string(doc->m_nId);
    if (!HasDocumentTab(id) && doc->m_bVisible) AddDocumentTab(id);
    // The first real document takes over from the placeholder tab. Its own tab is selected before
    // the placeholder is removed, so the selection is not on the tab that goes away.
    if (HasDocumentTab(kNoDocumentName)) {
        std::string name = id;
        SelectDocumentTab(name);
        RemoveDocumentTab(kNoDocumentName);
    }
}

LRESULT CWhiteBoardDlg::OnSlideCatchUp(UINT, WPARAM wp, LPARAM) {
    // The sender keeps the shared pointer and lends its address for the length of the call, so it
    // is copied here and never deleted. The message must be sent, not posted.
    auto* lent = reinterpret_cast<std::shared_ptr<CWhiteBoardSlideCmd>*>(wp);
    if (!lent || !*lent || !(*lent)->m_ptrPPT) return 0;
    const std::shared_ptr<CWhiteBoardSlideCmd> command = *lent;
    const std::shared_ptr<CPowerPoint> doc = command->m_ptrPPT;
    ShowDrawingArea(false);
    if (command->m_nKind == 1) {
        m_ptrPowerPointMgr->AddPowerPoint(doc);
        // Catch-up delivers several documents, of which those not marked current are only
        // registered. Tabs, labels and panel follow the current one.
        if (!command->m_bIsCurrent) return 0;
        std::string name = kDraftboardName;
        SelectDocumentTab(name);
        m_ptrPowerPointMgr->m_nCurPPTId = doc->m_nId;
        SetPageLabels(doc);
        SwitchPanel(doc, 0);
    } else if (command->m_nKind == 3) {
        m_ptrPowerPointMgr->AddPowerPoint(doc);
        MakeCoursewareTab(doc);
        if (!command->m_bIsCurrent) return 0;
        std::string name = std::to_string(doc->m_nId);
        SelectDocumentTab(name);
        m_ptrPowerPointMgr->m_nCurPPTId = doc->m_nId;
        SetPageLabels(doc);
        // The panel is not switched here: OnSlideLoaded does it once the image has arrived.
        LoadSlideImage(doc->GetName(), doc->m_nCurPageIndex);
    } else if (command->m_nKind == 2) {
        // The board before any document: its figures come back with it, as
        // the draft board's do.
        m_ptrPowerPointMgr->AddPowerPoint(doc);
        if (!command->m_bIsCurrent) return 0;
        SetPageButtons(false);
        std::string name = kNoDocumentName;
        SelectDocumentTab(name);
        if (m_pSwitchEdit) m_pSwitchEdit->SetWindowText(u"none");
        // SetPageLabels is not called for this board, so its page box is set by hand above and the
        // total keeps its former text.
        m_ptrPowerPointMgr->m_nCurPPTId = kNoDocumentId;
        SwitchPanel(doc, 0);
    }
    return 0;
}

LRESULT CWhiteBoardDlg::OnSlideCommand(UINT, WPARAM wp, LPARAM) {
    auto* lent = reinterpret_cast<std::shared_ptr<CWhiteBoardPicCommand>*>(wp);
    if (!lent || !*lent) return 0;
    const std::shared_ptr<CWhiteBoardPicCommand> cmd = *lent;
    ShowDrawingArea(false);
    switch (cmd->m_nSubType) {
    case 1: {
        SetPageButtons(true);
        std::shared_ptr<CPowerPoint> doc = m_ptrPowerPointMgr->GetPowerPoint(cmd->m_nDocId);
        if (!doc) doc = m_ptrPowerPointMgr->GetOrCreatePowerPoint(cmd->m_strDocName, cmd->m_strDocName, cmd->m_nDocId, 0, 1.0);
        // A page that exists is just turned to, and a missing one is appended. With pages 0 to 2,
        // a command for page 3 adds it. The panel is told which case it was: 1 for an existing
        // page, 0 for a new one.
        const bool existed = doc->HasPage(cmd->m_nPageIndex);
        if (existed)
            doc->m_nCurPageIndex = cmd->m_nPageIndex;
        else
            doc->AppendPage(cmd->m_nPageIndex);
        SetPageLabels(doc);
        m_ptrPowerPointMgr->m_nCurPPTId = cmd->m_nDocId;
        std::string name = cmd->m_strDocName;
        SelectDocumentTab(name);
        SwitchPanel(doc, existed ? 1 : 0);
        break;
    }
    case 3: {
        SetPageButtons(false);
        std::shared_ptr<CPowerPoint> doc = m_ptrPowerPointMgr->GetOrCreatePowerPoint(
            cmd->m_strDocName, cmd->m_strAddr, cmd->m_nDocId, cmd->m_nPageCount, cmd->m_dAspectRatio);
        MakeCoursewareTab(doc);
        std::string name = std::to_string(cmd->m_nDocId);
        SelectDocumentTab(name);
        // GetOrCreatePowerPoint may return a document that is already known, so the count from the
        // command is written over it before the labels are set.
        doc->m_nPageCount = cmd->m_nPageCount;
        m_ptrPowerPointMgr->m_nCurPPTId = cmd->m_nDocId;
        // The page is registered before its image is requested, so a repeated command for it finds
        // it and does not load it again.
        if (!doc->HasPage(cmd->m_nPageIndex)) {
            doc->AddPage(cmd->m_nPageIndex);
            LoadSlideImage(doc->GetName(), cmd->m_nPageIndex);
        }
        doc->m_nCurPageIndex = cmd->m_nPageIndex;
        SetPageLabels(doc);
        SwitchPanel(doc, 0);
        break;
    }
    case 2: {
        SetPageButtons(false);
        std::shared_ptr<CPowerPoint> doc =
            m_ptrPowerPointMgr->GetOrCreatePowerPoint(kNoDocumentName, cmd->m_strAddr, kNoDocumentId, 0, 1.78);
        m_ptrPowerPointMgr->m_nCurPPTId = kNoDocumentId;
        std::string name = kNoDocumentName;
        SelectDocumentTab(name);
        if (m_pSwitchEdit) m_pSwitchEdit->SetWindowText(u"none");
        SwitchPanel(doc, 0);
        break;
    }
    case 4:
        if (Board().hDrawWnd) {
            // A double does not travel in the message itself, so the address of this local is
            // sent. It stays valid because SendMessage waits for the handler.
            double scroll = cmd->m_dScrollPos;
            ::SOUI::SendMessage(Board().hDrawWnd, kMsgPageScroll, reinterpret_cast<WPARAM>(&scroll), 0);
        }
        break;
    default:
        break;
    }
    return 0;
}

// ---- The tab strip, the page box and the buttons ----

void CWhiteBoardDlg::OnTabClick() {
    if (!m_pTabMain) return;
    // A click shows the drawing area even when no lesson is running, unlike the commands of the
    // other side.
    ShowDrawingArea(true);
    STabPage* page = m_pTabMain->GetItem(m_pTabMain->GetCurSel());
    if (!page) return;
    const std::string title = RightTrimmed(WideToAnsi(page->GetTitle()));
    std::shared_ptr<CPowerPoint> doc;
    // The two fixed tabs create their document at the first click. A numbered tab needs a document
    // already in the manager; without one the click changes neither the page nor the other side.
    if (title == kDraftTitle) {
        doc = m_ptrPowerPointMgr->FindByName(kDraftboardName);
        if (!doc) doc = m_ptrPowerPointMgr->CreatePowerPoint(kDraftboardName, "", kDraftboardId, 1.78);
    } else if (title == kSlidesTitle) {
        doc = m_ptrPowerPointMgr->FindByName(kNoDocumentName);
        if (!doc) doc = m_ptrPowerPointMgr->CreatePowerPoint(kNoDocumentName, "", kNoDocumentId, 1.78);
    } else if (IsNumber(title)) {
        doc = m_ptrPowerPointMgr->GetPowerPoint(LeadingInt(title));
    }
    if (!doc) return;
    m_ptrPowerPointMgr->m_nCurPPTId = doc->m_nId;
    SetPageLabels(doc);
    SwitchPanel(doc, 0);
    SendPageSwitch(doc->m_nCurPageIndex, false, doc);
}

LRESULT CWhiteBoardDlg::OnJumpPage(UINT, WPARAM, LPARAM) {
    if (!m_pSwitchEdit) return 0;
    const std::string text = WideToAnsi(m_pSwitchEdit->GetWindowText());
    if (!IsNumber(text)) {
        // This includes the "none" of the board without a document: jumping from there ends here
        // and changes no page.
        m_pSwitchEdit->SetWindowText(u"undefine");
        return 0;
    }
    const int n = LeadingInt(text);
    std::shared_ptr<CPowerPoint> doc = CurrentDocument();
    if (!doc) return 0;
    // The box counts from 1. With 5 pages, "0" and "6" put the current number back, and "2.5" goes
    // to page 2, which is index 1.
    if (n < 1 || n > doc->m_nPageCount) {
        SetPageLabels(doc);
        return 0;
    }
    doc->m_nCurPageIndex = n - 1;
    SendPageSwitch(n - 1, false, doc);
    SwitchPanel(doc, 0);
    SetPageLabels(doc);
    return 0;
}

LRESULT CWhiteBoardDlg::OnCloseDocument(UINT, WPARAM, LPARAM) {
    // False picks the tab under the mouse, which need not be the selected one.
    CloseDocumentTab(false);
    return 1;
}

void CWhiteBoardDlg::OpenCoursewareDialog() {
    CAddLesson dlg;
    dlg.m_pConnect = m_pConnectManager;
    dlg.m_lessonUid = m_strLessonUid;
    dlg.m_onUploadStatus = m_fnUploadStatus;
    dlg.m_eventLogPath = m_strActionLogPath;
    dlg.DoModal(m_hWnd);
}

// Returns false for a name that is none of these controls, so the caller can tell whether the
// click was handled. The "Switch" variants of the page buttons do the same page step but pass 1
// instead of 0 to the panel.
bool CWhiteBoardDlg::OnCoursewareCommand(const SStringW& name) {
    if (name == u"BtnLeftSwitch" || name == u"BtnLeft") {
        OnPageButton(false, name == u"BtnLeftSwitch");
    } else if (name == u"BtnRightSwitch" || name == u"BtnRight") {
        OnPageButton(true, name == u"BtnRightSwitch");
    } else if (name == u"tab_main") {
        OnTabClick();
    } else if (name == u"btnClosePPT") {
        CloseDocumentTab(true);
    } else if (name == u"BtnUploadClass") {
        OpenCoursewareDialog();
    } else if (name == u"btnHelp") {
        COnHelp help;
        help.m_pConnect = m_pConnectManager;
        help.m_hNotify = m_hWnd;
        help.DoModal(nullptr);
    } else if (name == u"btnOnlineHelp") {
        COverLessonDlg notice;
        notice.m_type = 1;
        notice.m_sellerName = m_strSellerName;
        notice.m_phone = m_strSellerMobile;
        notice.DoModal(m_hWnd);
    } else {
        return false;
    }
    return true;
}

// ---- Uploads ----

namespace {

using VideoProbe = int (*)(const char* path, int* width, int* height);

// FFmpeg's libraries (some sixty with their codecs) are loaded at the first
// probe, from the program's own folder, rather than with the program.
VideoProbe LoadVideoProbe() {
    // A static local is initialised once, even with several threads calling. A failed load is
    // remembered too: the probe stays null until the program restarts.
    static const VideoProbe probe = []() -> VideoProbe {
        const std::string path = lmsystem::ProgramFolder() + "/libLmVideoProbe.so";
        // The module is never closed, so the function pointer stays valid for the life of the
        // process. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (module == nullptr) {
            LogInfo(kLog, "no video probe: %s\n", dlerror());
            return nullptr;
        }
        return reinterpret_cast<VideoProbe>(dlsym(module, "LmProbeVideoSize"));
    }();
    return probe;
}

}  // namespace

bool CWhiteBoardDlg::ProbeVideoSize(const std::string& path, int* width, int* height) {
    const VideoProbe probe = LoadVideoProbe();
    // Without the library this reports failure, as it does when the probe returns 0, and the
    // caller then uses its default size.
    return probe != nullptr && probe(path.c_str(), width, height) != 0;
}

void CWhiteBoardDlg::UploadChosenFile(int kind) {
    FileOpenRequest request;
    request.owner = GetActiveWindow();
    // Kind 2 is an image, 3 a sound, and the remaining case a video; OnUploadKind lets only 2 to 4
    // through.
    if (kind == 2) {
        request.filters = {{u"png,jpg,jpeg", u"*.png;*.jpg;*.jpeg"},
                           {u"png(*.png)", u"*.png"},
                           {u"jpg(*.jpg)", u"*.jpg"},
                           {u"jpeg(*.jpeg)", u"*.jpeg"},
                           {u"All files (*.*)", u"*.*"}};
        request.defaultExt = u"自定义文件";
    } else if (kind == 3) {
        request.filters = {{u"mp3(*.mp3)", u"*.mp3"}, {u"wav(*.wav)", u"*.wav"}, {u"All files (*.*)", u"*.*"}};
        request.defaultExt = u"mp3";
    } else {
        request.filters = {{u"mp4(*.mp4)", u"*.mp4"}};
        request.defaultExt = u"mp4";
    }
    std::string path;
    const bool chosen = SFileOpenDialog(request, &path);
    if (kind == 4) {
        if (!chosen) return;
        // The size is checked before the probe, so a file that is too large is refused without
        // being opened for its dimensions.
        if (GetFileSizeByName(path) > kMaxVideoBytes) {
            SMessageBox(nullptr, u"请上传小于100M的文件", u"提示", MB_OK);
            return;
        }
        int width = 0, height = 0;
        // A video whose size cannot be read is still uploaded, as 1280 by 720, since the size sent
        // with it sets the player window's size on the receiving side.
        if (!ProbeVideoSize(path, &width, &height) || width == 0 || height == 0) {
            width = 1280;
            height = 720;
        }
        if (m_pConnectManager)
            m_pConnectManager->uploadFile(static_cast<ConnectManager::_UploadFileType>(7), path.c_str(),
                                          m_fnUploadStatus, width, height, 0);
        return;
    }
    if (chosen && m_pConnectManager) {
        const int zero = 0;
        m_pConnectManager->uploadFile(static_cast<ConnectManager::_UploadFileType>(kind == 2 ? 1 : 2), path.c_str(),
                                      m_fnUploadStatus, zero, zero, 0);
    }
    AppendLessonEvent(kind == 2 ? lessonevent::MakeEntry("imgupload", "上传图片", m_strLessonUid)
                                : lessonevent::MakeEntry("audioupload", "上传音频", m_strLessonUid));
}

LRESULT CWhiteBoardDlg::OnUploadKind(UINT, WPARAM kind, LPARAM) {
    // Kind 1 is courseware, which has its own dialog instead of the file chooser. Values outside 1
    // to 4 are ignored.
    if (kind == 1)
        OpenCoursewareDialog();
    else if (kind >= 2 && kind <= 4)
        UploadChosenFile(static_cast<int>(kind));
    return 0;
}

void CWhiteBoardDlg::ShowUploadPage() {
    CTipsDlg* tips = m_pTipsDlg.get();
    SWindow* button = FindChildByName(u"BtnUpload");
    CRect rc;
    if (!tips || !tips->IsWindow() || !button || !GetControlScreenRect(button, &rc)) return;
    // Page and height go together, because the window is placed by its height. For a host with the
    // button's top edge at 700, the window starts at 700 - 146 = 554 and ends exactly at the
    // button.
    int page = 9, height = 55;
    if (IsLessonHost()) {
        page = 8;
        height = 146;
    } else if (IsRecorder()) {
        page = 10;
        height = 110;
    }
    tips->ShowToolPage(page);
    tips->SetWindowPos(m_LoadType == 1 ? HWND_TOPMOST : HWND_TOP, rc.left, rc.top - height, 120, height,
                       SWP_SHOWWINDOW | SWP_NOOWNERZORDER | SWP_NOSENDCHANGING);
}

LRESULT CWhiteBoardDlg::OnToolSelect(UINT, WPARAM code, LPARAM) {
    if (code == 7 || code == 8) {
        // Tool codes and draw types are numbered differently: code 7 sets draw type 2, while code
        // 8 happens to set 8.
        if (m_pDrawPanel) Board().nDrawType = code == 7 ? 2 : 8;
    } else if (code == 9) {
        ShowUploadPage();
    } else if (m_pTipsDlg) {
        m_pTipsDlg->ApplyToolSetting(static_cast<int>(code));
    }
    return 0;
}

// ---- Shared sounds and videos ----

void CWhiteBoardDlg::onVoiceFile(const char* fileName, int operation, double position) {
    // The host's own player is the one in control (OnAudioControl sets m_bControl by the same
    // test), so it takes only operation 0, a new file, from here.
    if (IsLessonHost() && operation != 0) return;
    WPARAM op = 0;
    LPARAM at = 0;
    switch (operation) {
    case 0: {
        // The posted message has no room for the name, so it is left in a member that
        // OnAudioControl reads under the same lock. If two files arrive before the UI thread gets
        // to the first message, both messages read the later name.
        std::lock_guard<std::mutex> lock(mediaNameMutex_);
        m_strAudioFileName = fileName ? fileName : "";
        break;
    }
    case 1: case 2: case 3: op = static_cast<WPARAM>(operation); break;
    // The position travels as a whole number, so 12.7 arrives as 12.
    case 4: op = 4; at = static_cast<LPARAM>(static_cast<int>(position)); break;
    default: return;
    }
    PostMessage(kMsgAudioControl, op, at);
}

void CWhiteBoardDlg::onVideoFile(const char* fileName, int operation, double position, const int& width,
                                 const int& height) {
    if (IsLessonHost() && operation != 0) return;
    WPARAM op = 0;
    LPARAM at = 0;
    switch (operation) {
    case 0: {
        // Name and size are stored under one lock, so the UI thread cannot pair one file's name
        // with another's size. The references are copied here, before the callback returns.
        std::lock_guard<std::mutex> lock(mediaNameMutex_);
        m_strVideoFileName = fileName ? fileName : "";
        m_nVideoWidth = width;
        m_nVideoHeight = height;
        break;
    }
    case 1: case 2: case 4: op = static_cast<WPARAM>(operation); break;
    // For videos operation 3 carries the position, where for sounds it is 4. OnVideoControl tests
    // for the same number.
    case 3: op = 3; at = static_cast<LPARAM>(static_cast<int>(position)); break;
    default: return;
    }
    PostMessage(kMsgVideoControl, op, at);
}

LRESULT CWhiteBoardDlg::OnAudioControl(UINT, WPARAM wp, LPARAM lp) {
    const int op = static_cast<int>(wp);
    const double position = op == 4 ? static_cast<double>(static_cast<int>(lp)) : 0.0;
    CAudioDlg* audio = m_pAudioDlg.get();
    if (!audio) return 0;
    const bool host = IsLessonHost();
    if (op == 0) {
        LogInfo(kLog, "enter audio:");
        if (audio->IsWindow()) {
            LogInfo(kLog, "show audio:");
            CRect rc;
            GetWindowRect(&rc);
            audio->SetWindowPos(HWND_TOPMOST, rc.left + 55, rc.top + 125, 0, 0,
                              SWP_NOSIZE | SWP_NOOWNERZORDER | SWP_NOSENDCHANGING);
            audio->AnimateHostWindow(500, AW_ACTIVATE | AW_CENTER);
        } else {
            LogInfo(kLog, "在线播放音频失败：m_pAudioDlg->m_hWnd 为空。");
        }
        std::string name;
        {
            // The lock covers only the copy, so the network callback does not wait while the
            // player loads the file.
            std::lock_guard<std::mutex> lock(mediaNameMutex_);
            name = m_strAudioFileName;
        }
        audio->m_bControl = host;
        audio->ReloadAudio(name);
        audio->EnableAudio(host);
        // One medium plays at a time. A host tells the other side before closing its own video;
        // the others just close theirs.
        if (m_pVideoDlg && m_pVideoDlg->IsWindow() && m_pVideoDlg->IsWindowVisible()) {
            if (host) m_pVideoDlg->SendVideoClose();
            m_pVideoDlg->CloseVideo();
        }
        return 0;
    }
    audio->ApplyAudioOperation(op, position);
    return 0;
}

LRESULT CWhiteBoardDlg::OnVideoControl(UINT, WPARAM wp, LPARAM lp) {
    const int op = static_cast<int>(wp);
    const double position = op == 3 ? static_cast<double>(static_cast<int>(lp)) : 0.0;
    CVideo* video = m_pVideoDlg.get();
    if (!video) return 0;
    const bool host = IsLessonHost();
    if (op == 0) {
        LogInfo(kLog, "enter video:");
        std::string name;
        int width, height;
        {
            std::lock_guard<std::mutex> lock(mediaNameMutex_);
            name = m_strVideoFileName;
            width = m_nVideoWidth;
            height = m_nVideoHeight;
        }
        if (video->IsWindow()) {
            LogInfo(kLog, "show video:");
            CRect rc;
            GetWindowRect(&rc);
            // The window is 20 wider and 50 taller than the picture to leave room around it: 1280
            // by 720 gives 1300 by 770.
            video->SetWindowPos(HWND_TOPMOST, rc.left + 105, rc.top + 120, width + 20, height + 50,
                              SWP_NOOWNERZORDER | SWP_NOSENDCHANGING);
            video->AnimateHostWindow(500, AW_ACTIVATE | AW_CENTER);
        } else {
            LogInfo(kLog, " video play fail");
        }
        video->m_bControl = host;
        video->ReloadVideo(name);
        video->EnableVideo(host);
        // The mirror of OnAudioControl: a new video closes the sound. The host's notice goes out
        // first, while the player still holds the file name that the notice needs.
        if (m_pAudioDlg && m_pAudioDlg->IsWindow()) {
            if (host && m_pConnectManager)
                m_pConnectManager->sendAudioStatus(m_pAudioDlg->m_fileName, ConnectManager::AUDIO_OPERATOR_CLOSE, 0);
            m_pAudioDlg->CloseAudio();
        }
        return 0;
    }
    video->ApplyVideoOperation(op, position);
    return 0;
}

// ---- Help ----

std::function<void(int, const char*)> CWhiteBoardDlg::OnlineHelpCallback(HWND self) {
    // Only the handle is captured, so the callback does not depend on the dialog object. Code 0
    // puts a greeting line into the chat; other codes post the answer for a message box.
    return [self](int code, const char* answer) {
        if (code != 0) {
            // The answer is copied to the heap because the message is handled after this callback
            // has returned. OnHelpAnswer frees it, or this line's successor does if posting fails.
            auto* text = new std::string(answer ? answer : "");
            if (!::SOUI::PostMessage(self, kMsgHelpAnswer, 0, reinterpret_cast<LPARAM>(text))) delete text;
            return;
        }
        auto* line = new ChatLineRecord;
        line->kind = 2;
        line->text = "您好，有什么可以帮助您的？";
        if (!::SOUI::PostMessage(self, kMsgChatLine, reinterpret_cast<WPARAM>(line), 0)) delete line;
    };
}

LRESULT CWhiteBoardDlg::OnHelpRequest(UINT, WPARAM wp, LPARAM) {
    std::unique_ptr<HelpRecord> record(reinterpret_cast<HelpRecord*>(wp));
    if (!record) return 1;
    // The converted strings are temporaries that live until the end of this full expression, so
    // their pointers hold during the call but not after it.
    if (m_pConnectManager)
        m_pConnectManager->requestOnlineHelp(m_fnOnlineHelp, AnsiToUtf8(record->pictureMessage.c_str()).c_str(),
                                             AnsiToUtf8(record->problemType.c_str()).c_str(),
                                             AnsiToUtf8(record->description.c_str()).c_str());
    return 0;
}

LRESULT CWhiteBoardDlg::OnHelpAnswer(UINT, WPARAM wp, LPARAM lp) {
    // Ownership is taken before wp is tested, so the text is freed on the early returns as well.
    std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lp));
    if (wp != 0) return 1;
    if (!text) return 0;
    std::u16string wide;
    // The answer is UTF-8 and AnsiToWideStr expects the ANSI form, hence the two conversions.
    AnsiToWideStr(Utf8ToAnsi(text->c_str()), wide);
    SMessageBox(nullptr, SStringW(wide), u"在线帮助", MB_OK);
    return 0;
}

}  // namespace SOUI
