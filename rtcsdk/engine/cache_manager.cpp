/*
 * Keeps one cache document in memory and mirrors it to a file. The document holds DNS answers,
 * filed by network key and host name, and markers that tell the next call how the previous one
 * ended. A DNS query is answered from the document when it can be; otherwise the resolver is asked
 * and its answer passes through storeDnsAnswer on the way to the requester. open must run first,
 * since it sets the path that loading and saving depend on. DNS answers change memory only until
 * the next save; session changes are written at once.
 */
#include "cache_manager.h"

#include <cerrno>

#include "cache_file.h"
#include "clock.h"
#include "ip_address.h"
#include "log.h"
#include "network_info.h"
#include "network_monitor.h"
#include "rtc_context.h"
#include "system_helpers.h"

namespace orvex::rtc {

namespace {

constexpr int kLogDetail = 0x800;

// Address literals only; "0.0.0.0" and names never enter or leave the cache.
bool isCachableAddress(const std::string& address) {
    // A colon is enough to count as an IPv6 literal, since no host name contains one; the text is
    // not parsed further.
    return commons::ip::is_ipv4(address) || address.find(':') != std::string::npos;
}

}  // namespace

CacheManager::CacheManager(RtcContext* owner) : owner_(owner), document_(std::make_unique<cache::CacheDocument>()) {}

CacheManager::~CacheManager() { saveToStorage(); }

bool CacheManager::open() {
    path_ = commons::join_path(owner_->dataDirectory(), cache::kCacheFileName);
    if (loadFromStorage()) return true;
    // Nothing of a partly read file survives.
    document_ = std::make_unique<cache::CacheDocument>();
    unknown_.clear();
    return false;
}

bool CacheManager::loadFromStorage() {
    const uint64_t start = commons::tick_ms();
    int error = 0;
    cache::CacheDocument loaded;
    cache::UnknownFields unknown;
    // Reads into locals and moves them over only on success, so a failed reload leaves the current
    // document and unknown fields as they were.
    const bool ok = !path_.empty() && cache::readCacheFile(path_, loaded, unknown, error);
    if (path_.empty()) error = ENOENT;
    const int elapsed = int(commons::tick_ms() - start);
    if (ok) {
        *document_ = std::move(loaded);
        unknown_ = std::move(unknown);
        commons::log(1, "CacheManager: load cache from storage elapsed %d", elapsed);
    } else {
        commons::log(4, "CacheManager: load cache from storage error, err=%d elapsed %d", error, elapsed);
    }
    return ok;
}

bool CacheManager::saveToStorage() {
    const uint64_t start = commons::tick_ms();
    int error = 0;
    const bool ok = !path_.empty() && cache::writeCacheFile(path_, *document_, unknown_, error);
    commons::log(1, "CacheManager: save cache to storage elapsed %d", int(commons::tick_ms() - start));
    return ok;
}

std::string CacheManager::networkKey() const {
    const auto& info = owner_->networkMonitor()->current();
    switch (info.type) {
    case commons::network::kNetworkWifi:
        return info.bssid;
    case 3:
    case 4:
    case 5:
        return commons::network::first_adapter_address(info.type);
    default:
        return {};
    }
}

std::unique_ptr<DnsRequest> CacheManager::queryDns(uint32_t requester, const std::string& host,
                                                   DnsAnswerCallback callback) {
    const std::string key = networkKey();
    if (key.empty()) return nullptr;
    std::vector<std::string> cached;
    if (lookupDns(key, host, cached)) {
        callback(0, cached);
        return nullptr;
    }
    // The key is captured when the question is asked, so an answer that arrives after a network
    // change is still filed under the network it was asked on. The lambda holds a bare `this` and
    // must not run once the manager is gone.
    auto store = [this, key, host, callback = std::move(callback)](int error,
                                                                   const std::vector<std::string>& addresses) {
        storeDnsAnswer(key, host, callback, error, addresses);
    };
    return owner_->queryDns(requester, host, std::move(store), false);
}

bool CacheManager::lookupDns(const std::string& key, const std::string& host,
                             std::vector<std::string>& addresses) const {
    if (key.empty()) return false;
    const auto network = document_->dnsList2.find(key);
    if (network == document_->dnsList2.end()) return false;
    const auto entry = network->second.find(host);
    if (entry == network->second.end()) return false;
    const uint32_t now = uint32_t(commons::system_time_s());
    // An expiry of 0 means the entry never ages. Otherwise it is good through the expiry second
    // itself: with expired = 5000 it is used at 5000 and missed at 5001. The stale entry stays in
    // place until a new answer overwrites or erases it.
    if (entry->second.expired != 0 && entry->second.expired < int64_t(now)) return false;
    bool found = false;
    for (const auto& address : entry->second.ipList) {
        if (!isCachableAddress(address)) continue;
        if (commons::log_enabled(kLogDetail))
            commons::log(kLogDetail, "[cm] load key '%s' dns '%s' ip '%s'", key.c_str(), host.c_str(), address.c_str());
        addresses.push_back(address);
        found = true;
    }
    return found;
}

void CacheManager::storeDnsAnswer(const std::string& key, const std::string& host, const DnsAnswerCallback& callback,
                                  int error, const std::vector<std::string>& addresses) {
    // The requester gets the whole answer, including addresses the cache filter drops below.
    // `error` is only passed on; whether `addresses` is empty decides between storing and erasing.
    if (callback) callback(error, addresses);
    auto& list = document_->dnsList2;
    if (addresses.empty()) {
        auto network = list.find(key);
        if (network != list.end()) network->second.erase(host);
        return;
    }
    document_->__isset.dnsList2 = true;
    // Creates the entry or reuses the old one, whose addresses are replaced, not merged. If the
    // filter drops every new address the entry stays with an empty list, which lookupDns reports
    // as a miss.
    cache::DnsItem2& entry = list[key][host];
    entry.ipList.clear();
    for (const auto& address : addresses) {
        if (!isCachableAddress(address)) continue;
        if (commons::log_enabled(kLogDetail))
            commons::log(kLogDetail, "[cm] save key '%s' dns '%s' ip '%s'", key.c_str(), host.c_str(), address.c_str());
        entry.ipList.push_back(address);
    }
    entry.expired = int64_t(commons::system_time_s()) + kDnsCacheSeconds;
}

void CacheManager::beginSession(const std::string& sid, std::string& lastSid, std::string& failedSid) {
    cache::CacheDocument& doc = *document_;
    if (!doc.lastSid.empty()) commons::log(4, "[cm] session '%s' was not terminated properly", doc.lastSid.c_str());
    if (!doc.failedSid.empty()) commons::log(2, "[cm] session '%s' was not joined successfully", doc.failedSid.c_str());
    lastSid = doc.lastSid;
    failedSid = doc.failedSid;
    // The old markers have been copied out by now, so they can be replaced. Saving right away
    // leaves the running mark on disk if the process dies: after begin "A", a crash and a reload,
    // begin "B" hands out "A" as lastSid.
    doc.__set_lastSid(sid);
    doc.failedSid.clear();
    doc.__isset.failedSid = false;
    flush();
}

void CacheManager::endSession(const std::string& sid, bool joined) {
    cache::CacheDocument& doc = *document_;
    // Without this the next beginSession would report a properly ended session as unterminated.
    doc.lastSid.clear();
    doc.__isset.lastSid = false;
    if (!joined) doc.__set_failedSid(sid);
    flush();
}

}  // namespace orvex::rtc
