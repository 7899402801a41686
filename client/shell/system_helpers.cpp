/*
 * Answers questions about files, addresses, folders and coordinates with direct system calls. The
 * functions keep no state between calls and report failure by an empty or zero value instead of an
 * error. Both kinds of host lookup run through AddressesOf, which owns the buffer the resolver
 * writes into.
 */
#include "system_helpers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "soui/hostwnd.h"
#include "system/system.h"

namespace {

constexpr const char* kDataFolderName = "TaviraData/";
constexpr size_t kResolverBufferStart = 1024;
constexpr size_t kResolverBufferMax = 1 << 20;

// Reentrant resolver calls grow their buffer while it is too small.
template <typename Call>
std::vector<std::string> AddressesOf(Call call) {
    std::vector<std::string> out;
    std::vector<char> buffer(kResolverBufferStart);
    hostent entry {};
    hostent* result = nullptr;
    int herr = 0;
    int rc;
    // ERANGE means the buffer was too small: it doubles from 1024 bytes up to 1048576, and the
    // call at that size is the last.
    while ((rc = call(&entry, buffer.data(), buffer.size(), &result, &herr)) == ERANGE &&
           buffer.size() < kResolverBufferMax)
        buffer.resize(buffer.size() * 2);
    // Entries point into the local buffer, so the addresses are copied out as text before
    // returning; anything but 4-byte IPv4 gives an empty list.
    if (rc != 0 || result == nullptr || result->h_addrtype != AF_INET || result->h_length != 4) return out;
    for (char** a = result->h_addr_list; a != nullptr && *a != nullptr; ++a) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, *a, text, sizeof text)) out.emplace_back(text);
    }
    return out;
}

}  // namespace

std::string GetFileVersionString() { return lmsystem::ProductVersion(); }

int GetFileSizeByName(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    // The size is clamped before narrowing, as a 3 GB file would not fit an int.
    return st.st_size > INT_MAX ? INT_MAX : static_cast<int>(st.st_size);
}

std::vector<std::string> GetHostAddressList(const std::string& host) {
    if (host.empty()) return {};
    if (std::isalpha(static_cast<unsigned char>(host[0]))) {
        return AddressesOf([&](hostent* e, char* b, size_t n, hostent** r, int* h) {
            return gethostbyname_r(host.c_str(), e, b, n, r, h);
        });
    }
    in_addr address {};
    // Text that is not a dotted IPv4 address ends here, without a resolver call.
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return {};
    return AddressesOf([&](hostent* e, char* b, size_t n, hostent** r, int* h) {
        return gethostbyaddr_r(&address, sizeof address, AF_INET, e, b, n, r, h);
    });
}

std::string GetUserDataDir() {
    std::string base;
    if (const char* appData = getenv("APPDATA"); appData != nullptr && *appData != '\0') {
        base = appData;
    } else if (const char* xdg = getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        base = std::string(home != nullptr ? home : "") + "/.local/share";
    }
    if (base.size() > 1 && base.back() != '/' && base.back() != '\\') base += '/';
    std::string dir = base + kDataFolderName;
    struct stat st {};
    // Makes just the last folder, open to its owner alone; the path is returned whether or not
    // that worked.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) mkdir(dir.c_str(), 0700);
    return dir;
}

std::string GetMacAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string mac;
    for (ifaddrs* a = list; a != nullptr && mac.empty(); a = a->ifa_next) {
        // Interfaces may come without an address, so null is tested before the family is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // Six bytes are printed below, so shorter hardware addresses are passed over.
        if (ll->sll_halen < 6) continue;
        // Twelve hex digits and the terminator.
        char text[13];
        snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2],
                 ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        mac = text;
    }
    freeifaddrs(list);
    return mac;
}

void ScreenToClientRect(SOUI::RECT& rect, SOUI::HWND window) {
    // Both corners are converted separately, and the rectangle is rebuilt from the results.
    SOUI::CPoint topLeft(rect.left, rect.top), bottomRight(rect.right, rect.bottom);
    SOUI::ScreenToClient(window, &topLeft);
    SOUI::ScreenToClient(window, &bottomRight);
    rect = SOUI::CRect(topLeft.x, topLeft.y, bottomRight.x, bottomRight.y);
}
