#pragma once
// The engine's persisted cache in memory: loaded from "orvexsdk.dat" when the
// engine starts, written back when its users ask and once more when the
// engine context goes; its DNS part answers the services' host look-ups on
// the network the answer was obtained on.
//
// Lives on the engine thread ("RtcEngineThread"); constructed and destroyed
// with the engine context.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache_file.h"
#include "cache_types.h"
#include "dns_resolver.h"

namespace orvex::rtc {

class RtcContext;
class DnsRequest;

// (0 or the resolver's error, the address texts in the resolver's order).
using DnsAnswerCallback = commons::dns_callback;

// How long a DNS answer is reused, in wall-clock seconds.
constexpr int64_t kDnsCacheSeconds = 86400;

class CacheManager {
public:
    explicit CacheManager(RtcContext* owner);
    // Saves the document one last time.
    ~CacheManager();
    CacheManager(const CacheManager&) = delete;
    CacheManager& operator=(const CacheManager&) = delete;

    // The path becomes <data folder>/orvexsdk.dat and the file is loaded;
    // when that fails the document starts empty. True when it loaded.
    bool open();
    bool loadFromStorage();
    // Writes the document from the file's first byte; before `open` there is
    // no path and nothing is written.
    bool saveToStorage();
    bool flush() { return saveToStorage(); }

    cache::CacheDocument& document() { return *document_; }
    const std::string& path() const { return path_; }

    // A cached answer calls `callback` before returning (and gives null); a
    // miss asks the resolver and caches its answer (the handle of that
    // query); without a network key nothing happens and the callback never
    // runs.
    std::unique_ptr<DnsRequest> queryDns(uint32_t requester, const std::string& host, DnsAnswerCallback callback);
    // The current network's key: the BSSID on Wi-Fi, the first adapter's
    // address on mobile networks, else empty (no caching).
    std::string networkKey() const;
    // Appends the unexpired cached addresses of (key, host); true when any.
    bool lookupDns(const std::string& key, const std::string& host, std::vector<std::string>& addresses) const;
    // Hands the answer on, then caches it under (key, host) for 24 hours; an
    // empty answer removes the entry.
    void storeDnsAnswer(const std::string& key, const std::string& host, const DnsAnswerCallback& callback,
                        int error, const std::vector<std::string>& addresses);

    // The session markers the call session keeps in the document. At a
    // join: logs the previous call's unended and unjoined sessions, hands
    // them out, marks `sid` as running and saves. At a leave: clears the
    // running mark, marks `sid` as never joined unless it joined, and saves.
    void beginSession(const std::string& sid, std::string& lastSid, std::string& failedSid);
    void endSession(const std::string& sid, bool joined);

private:
    RtcContext* owner_;
    std::unique_ptr<cache::CacheDocument> document_;
    // Fields of the file this version does not know, written back as read so
    // that another version's data survives our saves.
    cache::UnknownFields unknown_;
    std::string path_;
};

}  // namespace orvex::rtc
