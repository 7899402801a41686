/*
 * Ties one browser to the view that shows it. CreateBrowser passes this object to the framework as
 * client, and the callbacks then come back here: OnAfterCreated counts the browser, OnLoadEnd
 * opens the way for keys, and OnBeforeClose drops the reference and ends the message loop at the
 * last close. A download passes through OnBeforeDownload, which reserves a file name, and
 * OnDownloadUpdated, which gives up the entry in reserved_. The buffer and the text helper at the
 * end stand apart from the browser and share no state with it.
 */
#include "browser_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "soui/hostwnd.h"
#include "soui/trace.h"
#include "system/system.h"

namespace {

// Open browsers of the process; UI thread only.
int gOpenBrowsers = 0;

constexpr unsigned long kChildStyle = 0x40000000ul | 0x10000000ul | 0x04000000ul | 0x02000000ul | 0x00010000ul;
constexpr char16_t kEscape = 27;
constexpr char16_t kF11Code = 122;  // raw key-down events carry the key code in `character`
constexpr const char* kFallbackName = "download";
constexpr int kMaxNameTries = 10000;
// Room under the file system's 255 bytes for " (n)".
constexpr size_t kMaxNameBytes = 200;
// Longest ending, dot included, that survives the shortening of a name; a longer one is cut like
// the rest.
constexpr size_t kMaxExtensionBytes = 20;

// An outside name as one path component: separators and control characters
// dropped, "." and ".." refused.
std::string SingleComponent(const std::string& name) {
    std::string out;
    for (char c : name) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
        // and be dropped as control characters. "../a/b.txt" comes out as "..ab.txt".
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    size_t start = out.find_first_not_of(" ");
    out = start == std::string::npos ? "" : out.substr(start);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    // A name of only dots, spaces and dropped characters is empty by now.
    if (out.empty() || out == "." || out == "..") return kFallbackName;
    if (out.size() > kMaxNameBytes) {
        // Shortened before the extension, at a character boundary.
        size_t dot = out.find_last_of('.');
        std::string ext = dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxExtensionBytes
                              ? out.substr(dot) : "";
        // A 250-byte name ending in ".pdf" keeps 196 bytes and the 4 of its extension. out[keep]
        // is the first byte cut off; while it is a UTF-8 continuation byte the cut would split a
        // character, so it moves back.
        size_t keep = kMaxNameBytes - ext.size();
        while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
        out = out.substr(0, keep) + ext;
    }
    return out;
}

}  // namespace

int BrowserHandler::OpenBrowserCount() { return gOpenBrowsers; }

bool BrowserHandler::CreateBrowser(SOUI::HWND parent, int kind, int left, int top, int right, int bottom) {
    CefWindowInfo info;
    auto* handle = static_cast<CefWindowHandle>(parent);
    if (kind == kChild) {
        // The offset comes off the height too, so the bottom edge stays put: top 0 and bottom 600
        // give y 30 and height 570.
        info.SetAsChild(handle, CefRect(left, top + kChildTopOffset, right - left, bottom - (top + kChildTopOffset)));
        // Assigned after SetAsChild, so this value is the one that stands.
        info.style = kChildStyle;
    } else if (kind == kOffScreen) {
        info.SetAsWindowless(handle, true);
        // Only the size of the rectangle counts off screen; left and top serve just to work it
        // out.
        info.x = 0;
        info.y = 0;
        info.width = right - left;
        info.height = bottom - top;
    } else {
        return false;
    }
    // browser_ is set when the call returns, so a callback that runs inside the call still finds
    // the old value.
    browser_ = CefBrowserHost::CreateBrowserSync(info, this, "", CefBrowserSettings(), nullptr);
    return browser_ != nullptr;
}

void BrowserHandler::CloseBrowser(bool force) {
    if (!CefCurrentlyOn(TID_UI)) {
        // The task holds a reference, which keeps the handler alive until the UI thread has run
        // it.
        CefRefPtr<BrowserHandler> self(this);
        CefPostTask(TID_UI, [self, force]() { self->CloseBrowser(force); });
        return;
    }
    // Null before creation and after OnBeforeClose, so a late request does nothing.
    if (browser_) browser_->GetHost()->CloseBrowser(force);
}

bool BrowserHandler::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                              CefRefPtr<CefProcessMessage> message) {
    // With no handler set, the message counts as handled.
    if (messageHandler_ == nullptr) return true;
    return messageHandler_->OnProcessMessageReceived(browser, source_process, message);
}

void BrowserHandler::OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int) {
    // Keys reach the page from here on (OnPreKeyEvent); the trace lets a
    // driver of the running program know when typing can start.
    if (!loaded_) SOUI::STraceA("first load ended");
    // The end of any frame's load sets this, not just the main frame's, and nothing resets it:
    // later navigations do not hold keys back.
    loaded_ = 1;
    if (onLoadEnd_ && frame && frame->IsMain()) {
        // A copy: the callback may replace itself.
        const auto callback = onLoadEnd_;
        callback(frame->GetURL().ToString());
    }
}

std::string BrowserHandler::ReserveDownloadPath(const std::string& suggested_name) {
    const std::string folder = lmsystem::DocumentsFolder();
    if (folder.empty()) return "";
    const std::string name = SingleComponent(suggested_name);
    // The last dot splits the name: "a.tar.gz" is followed by "a.tar (1).gz". A name whose only
    // dot comes first, such as ".profile", is all stem, and the number goes at its end.
    size_t dot = name.find_last_of('.');
    if (dot == 0 || dot == std::string::npos) dot = name.size();
    const std::string stem = name.substr(0, dot), ext = name.substr(dot);
    std::string path = folder + "/" + name;
    // n is the number for the next try, as the first try takes the bare name; the last one made is
    // " (9998)".
    for (int n = 1; n < kMaxNameTries; ++n) {
        // O_EXCL makes the test and the creation one step, so of two callers racing for a name
        // only one gets it.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            return path;
        }
        // A folder that takes no file: the download fails where it lands.
        if (errno != EEXIST) return path;
        path = folder + "/" + stem + " (" + std::to_string(n) + ")" + ext;
    }
    return "";
}

void BrowserHandler::OnBeforeDownload(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                                      const CefString& suggested_name, CefRefPtr<CefBeforeDownloadCallback> callback) {
    if (!callback) return;
    const std::string path = ReserveDownloadPath(suggested_name.ToString());
    // Noted before Continue, so an update that arrives during that call already finds the entry.
    if (browser && item && !path.empty()) reserved_[{browser->GetIdentifier(), item->GetId()}] = path;
    callback->Continue(path, true);
}

void BrowserHandler::OnDownloadUpdated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                                       CefRefPtr<CefDownloadItemCallback>) {
    // Progress reports end here; only a completed or cancelled download goes on.
    if (!browser || !item || !(item->IsComplete() || item->IsCanceled())) return;
    auto it = reserved_.find({browser->GetIdentifier(), item->GetId()});
    if (it != reserved_.end()) {
        // A cancelled download leaves no empty file behind under its name.
        struct stat st {};
        // lstat does not follow a symbolic link, and the size test spares a file that already
        // holds data.
        if (item->IsCanceled() && lstat(it->second.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            unlink(it->second.c_str());
        reserved_.erase(it);
    }
    // A popup closes once its download has ended, whether or not a path was reserved for it.
    if (browser->IsPopup()) browser->GetHost()->CloseBrowser(true);
}

bool BrowserHandler::OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, CefEventHandle,
                                   bool*) {
    // True swallows the key, so the page sees none before the first load ends.
    if (!loaded_) return true;
    auto window = static_cast<SOUI::HWND>(browser ? browser->GetHost()->GetWindowHandle() : nullptr);
    if (event.character == kEscape) {
        // Escape goes to the parent window instead of the page, posted so that this callback
        // returns first.
        SOUI::PostMessage(SOUI::GetParent(window), SOUI::WM_KEYDOWN, SOUI::VK_ESCAPE, 0);
        return true;
    }
    // The high bit means Shift is down. The key still reaches the page, as false is returned
    // below.
    if (SOUI::GetKeyState(SOUI::VK_SHIFT) & 0x8000) {
        SOUI::STraceA("char:%d", static_cast<int>(event.character));
        if (event.character == kF11Code && browser) browser->GetMainFrame()->ViewSource();
    }
    return false;
}

void BrowserHandler::OnAfterCreated(CefRefPtr<CefBrowser>) { ++gOpenBrowsers; }

void BrowserHandler::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
    // Compared by identifier, so the close of another browser served by this client leaves
    // browser_ alone.
    if (browser_ && browser && browser->GetIdentifier() == browser_->GetIdentifier()) browser_ = nullptr;
    // To replace the last browser, make the new one before the old one closes; otherwise the count
    // touches zero and the loop ends.
    if (--gOpenBrowsers == 0) {
        SOUI::STraceA("quit message loop");
        cef_quit_message_loop();
    }
}

bool BrowserHandler::GetRootScreenRect(CefRefPtr<CefBrowser> b, CefRect& r) {
    // render_ is a plain pointer that holds no reference: the view has to reset it before the
    // object goes away. Without one, false leaves the rectangle untouched.
    return render_ ? render_->GetRootScreenRect(b, r) : false;
}
bool BrowserHandler::GetViewRect(CefRefPtr<CefBrowser> b, CefRect& r) {
    return render_ ? render_->GetViewRect(b, r) : false;
}
bool BrowserHandler::GetScreenPoint(CefRefPtr<CefBrowser> b, int x, int y, int& sx, int& sy) {
    return render_ ? render_->GetScreenPoint(b, x, y, sx, sy) : false;
}
bool BrowserHandler::GetScreenInfo(CefRefPtr<CefBrowser> b, CefScreenInfo& info) {
    return render_ ? render_->GetScreenInfo(b, info) : false;
}
void BrowserHandler::OnPopupShow(CefRefPtr<CefBrowser> b, bool show) {
    if (render_) render_->OnPopupShow(b, show);
}
void BrowserHandler::OnPopupSize(CefRefPtr<CefBrowser> b, const CefRect& r) {
    if (render_) render_->OnPopupSize(b, r);
}
void BrowserHandler::OnPaint(CefRefPtr<CefBrowser> b, PaintElementType type, const RectList& dirty,
                             const void* buffer, int width, int height) {
    if (render_) render_->OnPaint(b, type, dirty, buffer, width, height);
}
void BrowserHandler::OnCursorChange(CefRefPtr<CefBrowser> b, CefCursorHandle c, CursorType t,
                                    const CefCursorInfo& i) {
    if (render_) render_->OnCursorChange(b, c, t, i);
}
bool BrowserHandler::StartDragging(CefRefPtr<CefBrowser> b, CefRefPtr<CefDragData> d, DragOperationsMask m, int x,
                                   int y) {
    // False tells the framework that no drag was started.
    return render_ ? render_->StartDragging(b, d, m, x, y) : false;
}
void BrowserHandler::UpdateDragCursor(CefRefPtr<CefBrowser> b, DragOperation op) {
    if (render_) render_->UpdateDragCursor(b, op);
}
void BrowserHandler::OnScrollOffsetChanged(CefRefPtr<CefBrowser> b, double x, double y) {
    if (render_) render_->OnScrollOffsetChanged(b, x, y);
}

// --- BytesWriteHandler -----------------------------------------------------

BytesWriteHandler::Realloc BytesWriteHandler::s_realloc = realloc;

BytesWriteHandler::BytesWriteHandler(size_t grow)
    : grow_(grow), size_(static_cast<int64_t>(grow)), data_(malloc(grow)) {
    // Size 0 makes the first Write grow, and realloc of a null block allocates afresh.
    if (data_ == nullptr) size_ = 0;
}

BytesWriteHandler::~BytesWriteHandler() { free(data_); }

size_t BytesWriteHandler::Write(const void* ptr, size_t size, size_t n) {
    // Keeps size * n from wrapping round to a small length.
    if (size != 0 && n > std::numeric_limits<size_t>::max() / size) return 0;
    const size_t len = size * n;
    if (len > static_cast<size_t>(std::numeric_limits<int64_t>::max() - offset_)) return 0;
    // An exact fit grows too: with 100 allocated, 10 bytes at offset 90 lead to 200. The step is
    // never smaller than the write, so 500 bytes there lead to 600 in one go.
    if (offset_ + static_cast<int64_t>(len) >= size_) {
        const size_t step = grow_ > len ? grow_ : len;
        const size_t wanted = static_cast<size_t>(size_) + step;
        if (wanted < step) return 0;
        // Kept apart from data_ until it succeeds, since a failed realloc leaves the old block and
        // its bytes in place.
        void* grown = s_realloc(data_, wanted);
        if (grown == nullptr) return 0;
        data_ = grown;
        size_ = static_cast<int64_t>(wanted);
    }
    if (len) memcpy(static_cast<char*>(data_) + offset_, ptr, len);
    offset_ += static_cast<int64_t>(len);
    return n;
}

int BytesWriteHandler::Seek(int64_t offset, int whence) {
    int64_t target;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR:
        // Only a positive offset can overflow, because offset_ is never negative.
        if ((offset > 0 && offset_ > std::numeric_limits<int64_t>::max() - offset)) return -1;
        target = offset_ + offset;
        break;
    case SEEK_END: {
        // The smallest value has no positive counterpart to negate to.
        if (offset == std::numeric_limits<int64_t>::min()) return -1;
        // Either sign counts back: with 100 allocated, -20 and 20 both land on 80.
        const int64_t back = offset < 0 ? -offset : offset;
        if (back > size_) return -1;
        offset_ = size_ - back;
        return 0;
    }
    default: return -1;
    }
    // The allocated size itself is allowed; the next Write grows before it copies there.
    if (target < 0 || target > size_) return -1;
    offset_ = target;
    return 0;
}

void TextToStorageMedium(dnd::STGMEDIUM* medium, const std::u16string& text) {
    // Counts the terminator: "ab" takes 3 units, 6 bytes.
    const size_t bytes = (text.size() + 1) * sizeof(char16_t);
    dnd::HGLOBAL block = dnd::GlobalAlloc(dnd::GMEM_ZEROINIT, bytes);
    if (block != nullptr) memcpy(dnd::GlobalLock(block), text.c_str(), bytes);
    if (block != nullptr) dnd::GlobalUnlock(block);
    medium->tymed = dnd::TYMED_HGLOBAL;
    medium->hGlobal = block;
    // With no release object named, whoever releases the medium frees the block itself.
    medium->pUnkForRelease = nullptr;
}
