// The update description's two roads: a newer client starts the updater and
// closes; a current one chooses the platform address, loads the front-end
// from it and pins the manager to the host's address.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "cef_web_view.h"
#include "file.h"
#include "login_config.h"
#include "main_dlg.h"
#include "notice_windows.h"
#include "system/system.h"
#include "system_helpers.h"
#include "text_helpers.h"
#include "websocket_log.h"

namespace SOUI {

namespace {

const char kModule[] = "CMainDlg";
const char16_t kCaption[] = u"登录";

// One dotted field as a number: a field that is not all digits counts as 0,
// and a field too large to hold stays the largest value.
std::uint64_t FieldValue(const std::string& field) {
    if (field.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::numeric_limits<std::uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::uint64_t> Fields(const std::string& version) {
    std::vector<std::uint64_t> out;
    size_t start = 0;
    while (true) {
        const size_t dot = version.find('.', start);
        out.push_back(FieldValue(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

bool IsDotted(const std::string& host) {
    if (host.empty()) return false;
    for (char c : host)
        if ((c < '0' || c > '9') && c != '.') return false;
    return true;
}

}  // namespace

// Versions compare field by field as numbers; a missing field is 0.
int CompareVersions(const std::string& a, const std::string& b) {
    std::vector<std::uint64_t> fa = Fields(a), fb = Fields(b);
    const size_t n = std::max(fa.size(), fb.size());
    fa.resize(n, 0);
    fb.resize(n, 0);
    for (size_t i = 0; i < n; ++i)
        if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
    return 0;
}

std::u16string GetModuleFolder() {
    std::u16string out;
    AnsiToWideStr(File::getCurPath(), out);
    return out;
}

void CMainDlg::CloseWithBox(const char16_t* text, UpdateInfoNode* node) {
    SMessageBox(m_hWnd, text, kCaption, MB_OK);
    delete node;
    PostMessage(WM_CLOSE);
}

void CMainDlg::OnUpdateInfo(UpdateInfoNode* node) {
    if (!node) return CloseWithBox(u"服务器链接失败，请检测下网络状况!null1", nullptr);
    if (node->getCode() != 0) return CloseWithBox(u"服务器链接失败，请检测下网络状况!json", node);
    // The thread of an earlier description reads the fields written below.
    JoinResolveThread();

    if (CompareVersions(node->getVersion(), GetFileVersionString()) > 0) {
        std::unique_ptr<UpdateInfoNode> owned(node);
        COverLessonDlg notice;
        notice.m_type = 8;  // the update notice
        std::vector<std::string> messages;
        for (unsigned int i = 0; i < owned->getUpdateMsgSize(); ++i)
            messages.push_back(Utf8ToAnsi(owned->getUpdateMsgAt(i)));
        if (!messages.empty()) notice.m_updateLines = messages;
        if (notice.DoModal(m_hWnd) == IDOK) {
            const std::string updater = WideToAnsi(GetModuleFolder()) + "LmUpdate";
            if (!lmsystem::OpenDetached(updater, {owned->getUpdateUrl()}))
                LogError(kModule, "the updater %s did not start", updater.c_str());
            owned.reset();
            PostMessage(WM_CLOSE);
        }
        return;
    }

    // Every road below asks the manager.
    if (!m_pConnectManager) return CloseWithBox(u"服务器链接失败，请检测下网络状况! null", node);
    m_strSlideAddr += node->getSlideAddr();
    m_strSlbAddr += node->getSlbAddr();
    m_strDirectAddr += node->getDirectAddr();

    // An early choice (made while the window was being set up) is taken as
    // it is.
    std::unique_ptr<ServerChoice> early;
    if (m_pendingUpdate && m_pendingUpdate->TakeChoice(m_hWnd, early)) {
        delete node;
        if (early) UseServerChoice(std::move(early));
        return;
    }

    // The pings run on a worker: each may take the manager's ping limit, and
    // the window keeps painting meanwhile. The choice comes back as 1181.
    JoinPingThread();
    auto* choice = new ServerChoice;
    choice->node = node;
    ConnectManager* manager = m_pConnectManager.get();
    const ServerCandidates candidates{m_nDirect, m_strDirectAddr, LoginConfig::getHostUrl(), m_strSlbAddr};
    m_pingThread = std::thread([choice, manager, candidates, window = m_hWnd] {
        ChooseServer(*manager, candidates, *choice);
        if (!::SOUI::PostMessage(window, kMsgServerChosen, reinterpret_cast<WPARAM>(choice), 0)) {
            delete choice->node;
            delete choice;
        }
    });
}

void ChooseServer(ConnectManager& manager, const ServerCandidates& candidates, ServerChoice& choice) {
    if (candidates.direct == 1) {
        if (candidates.directAddr.empty())
            choice.failure = u"服务器链接失败，请检测下网络状况! code =3.1";
        else if (manager.pingURL(candidates.directAddr.c_str()) != 0)
            choice.failure = u"服务器链接失败，请检测下网络状;code =3";
        else
            choice.server = candidates.directAddr;
    } else {
        choice.server = candidates.configured;
        if (manager.pingURL(choice.server.c_str()) != 0) {
            if (candidates.slb.empty())
                choice.failure = u"服务器链接失败，请检测下网络状况!2";
            else if (manager.pingURL(candidates.slb.c_str()) == 0)
                choice.server = candidates.slb;
        }
    }
}

PendingUpdateReply::PendingUpdateReply(ConnectManager* manager, int direct, std::string configured)
    : manager_(manager), direct_(direct), configured_(std::move(configured)) {}

PendingUpdateReply::~PendingUpdateReply() { Join(); }

void PendingUpdateReply::Arrive(const UpdateInfoNode& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (window_) return CMainDlg::OnUpdateInfoReply(node, window_);
    node_ = std::make_unique<UpdateInfoNode>(node);
    // Only the server road pings; the update road and failures wait for the
    // window as they are.
    if (!manager_ || early_ != Early::None || node.getCode() != 0 ||
        CompareVersions(node.getVersion(), GetFileVersionString()) > 0)
        return;
    early_ = Early::Running;
    const ServerCandidates candidates{direct_, node.getDirectAddr(), configured_, node.getSlbAddr()};
    pings_ = std::thread([this, manager = manager_, candidates] {
        auto choice = std::make_unique<ServerChoice>();
        ChooseServer(*manager, candidates, *choice);
        std::lock_guard<std::mutex> lock(mutex_);
        if (early_ != Early::HandedOver) {
            choice_ = std::move(choice);
            early_ = Early::Made;
        } else if (::SOUI::PostMessage(choiceWindow_, kMsgServerChosen, reinterpret_cast<WPARAM>(choice.get()), 0)) {
            choice.release();
        }
    });
}

std::unique_ptr<UpdateInfoNode> PendingUpdateReply::Deliver(HWND window) {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = window;
    if (!node_) return nullptr;
    // A failure still waits for the window to be shown before its box.
    if (early_ == Early::Made && !choice_->failure) return std::move(node_);
    UpdateInfoNode* node = node_.release();
    if (!::SOUI::PostMessage(window, kMsgUpdateInfo, reinterpret_cast<WPARAM>(node), 0)) delete node;
    return nullptr;
}

bool PendingUpdateReply::Arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return node_ != nullptr;
}

bool PendingUpdateReply::Chosen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return early_ == Early::Made;
}

bool PendingUpdateReply::TakeChoice(HWND window, std::unique_ptr<ServerChoice>& ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (early_ == Early::Made) ready = std::move(choice_);
    else if (early_ == Early::Running) choiceWindow_ = window;
    else return false;
    early_ = Early::HandedOver;
    return true;
}

void PendingUpdateReply::Join() {
    std::thread pings;
    {
        // No pings start once the manager may go.
        std::lock_guard<std::mutex> lock(mutex_);
        manager_ = nullptr;
        pings.swap(pings_);
    }
    if (pings.joinable()) pings.join();
}

LRESULT CMainDlg::OnServerChosenMsg(UINT, WPARAM wp, LPARAM) {
    UseServerChoice(std::unique_ptr<ServerChoice>(reinterpret_cast<ServerChoice*>(wp)));
    return 0;
}

void CMainDlg::UseServerChoice(std::unique_ptr<ServerChoice> choice) {
    JoinPingThread();
    if (!choice) return;
    UpdateInfoNode* node = choice->node;
    if (choice->failure) {
        CloseWithBox(choice->failure, node);
        return;
    }
    m_strServer = choice->server;

    const size_t slash = m_strServer.rfind('/');
    const std::string prefix = slash == std::string::npos ? std::string() : m_strServer.substr(0, slash + 1);
    m_strHost = m_strServer.substr(prefix.size());
    m_strPort.clear();
    const size_t colon = m_strHost.rfind(':');
    if (colon != std::string::npos) {
        m_strPort = m_strHost.substr(colon + 1);
        m_strHost.erase(colon);
    }

    m_pConnectManager->SetHostUrl(m_strServer.c_str());
    m_pConnectManager->SetSildeAddr(m_strSlideAddr.c_str());

    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // An address without a path ("https://host:port") keeps its port in the page's.
    const std::string page =
        prefix + m_strHost + (m_strPort.empty() ? "" : ":" + m_strPort) + "?" + std::to_string(ms);
    std::u16string wide;
    AnsiToWideStr(page, wide);
    if (m_pWebView) m_pWebView->LoadURL(wide);

    m_resolveThread = std::thread([this] { ResolveHostThread(this); });
    delete node;
}

// Pins the manager to the host's first address, keeping the chosen scheme. An
// https host name stays a name: its certificate is checked against it.
int ResolveHostThread(CMainDlg* mainWindow) {
    const std::string& chosen = mainWindow->m_strServer;
    const std::string& host = mainWindow->m_strHost;
    const std::string& port = mainWindow->m_strPort;
    std::string scheme = "https";
    const size_t sep = chosen.find("://");
    if (sep != std::string::npos && sep + 3 <= chosen.size() - host.size()) scheme = chosen.substr(0, sep);

    std::vector<std::string> addresses;
    if (IsDotted(host) || (!host.empty() && scheme != "https")) addresses = GetHostAddressList(host);

    std::string address;
    if (!addresses.empty()) {
        address = scheme + "://" + addresses.front();
        if (!port.empty()) address += ":" + port;
    } else {
        const size_t last = chosen.find_last_not_of('/');
        address = last == std::string::npos ? std::string() : chosen.substr(0, last + 1);
    }
    if (ConnectManager* manager = mainWindow->GetConnectManager()) manager->SetHostUrl(address.c_str());
    return 1;
}

}  // namespace SOUI
