/*
 * Tracks each known server as one owned entry whose pointer moves between three lists. addServers
 * fills the candidates, select moves one to in use, and reportFailure moves it on to disabled,
 * where select does not look; only a new lookup result naming it brings it back. Entries are freed
 * by clear alone, so the pointers stay valid through all these moves.
 */
#include "zeb_server_list.h"

#include <algorithm>

#include "clock.h"
#include "log.h"

namespace orvex::rtc {

namespace ip = commons::ip;

std::vector<ZebServerList::Entry> ZebServerList::copy(const Refs& refs) {
    std::vector<Entry> out;
    out.reserve(refs.size());
    for (const Entry* entry : refs) out.push_back(*entry);
    return out;
}

// Compares the lookup address only, which is what identifies an entry when results are merged;
// findInUse also accepts the converted form that a channel reports back.
ZebServerList::Refs::iterator ZebServerList::findByKey(Refs& refs, const ip::sockaddr_t& key) {
    return std::find_if(refs.begin(), refs.end(), [&](const Entry* entry) { return entry->address == key; });
}

ZebServerList::Refs::iterator ZebServerList::findInUse(const ip::sockaddr_t& address) {
    return std::find_if(inUse_.begin(), inUse_.end(), [&](const Entry* entry) {
        return entry->address == address || entry->handedOut == address;
    });
}

ZebServerList::Refs::const_iterator ZebServerList::findInUse(const ip::sockaddr_t& address) const {
    return std::find_if(inUse_.begin(), inUse_.end(), [&](const Entry* entry) {
        return entry->address == address || entry->handedOut == address;
    });
}

// With X already a candidate, a result of A, B pushes B and then A to the front, leaving A, B, X.
void ZebServerList::addServers(const std::vector<signal::ZebServerAddress>& servers) {
    // Backwards, each to the front: the result's order ends up ahead of the
    // older candidates, and of a repeated address the later one counts.
    for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
        const ip::sockaddr_t key = ip::to_address(it->ip, it->port);
        if (auto found = findByKey(disabled_, key); found != disabled_.end()) {
            Entry* entry = *found;
            disabled_.erase(found);
            // A recycled entry starts like a new one; its next selection sets the stamp again.
            entry->stampMs = 0;
            if (!it->ticket.empty()) entry->ticket = it->ticket;
            candidates_.push_front(entry);
            commons::log(1, "[zeb] recycle server: %s", ip::to_string(key).c_str());
            continue;
        }
        // A server already listed gets no second entry, so an address sits in one list at a time.
        if (findByKey(candidates_, key) != candidates_.end() || findByKey(inUse_, key) != inUse_.end()) continue;
        entries_.push_back(Entry{key, ip::sockaddr_t(), it->ticket, 0});
        candidates_.push_front(&entries_.back());
        commons::log(1, "[zeb] added server: %s", ip::to_string(key).c_str());
    }
}

bool ZebServerList::select(ip::sockaddr_t& address, std::string& ticket, bool ipv4) {
    const uint64_t now = commons::tick_ms();
    for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
        Entry* entry = *it;
        if (ipv4 && entry->address.family() != ip::kFamilyIPv4) continue;
        // A server whose address cannot be converted for this network is passed over but stays a
        // candidate for later calls.
        if (!ip::convert_family(entry->address, address, ipv4)) continue;
        ticket = entry->ticket;
        // Starts the period that isTimedOut measures.
        entry->stampMs = now;
        entry->handedOut = address;
        inUse_.push_back(entry);
        candidates_.erase(it);
        commons::log(1, "[zeb] selected: %s", ip::to_string(address).c_str());
        return true;
    }
    commons::log(4, "[zeb] No available zeb can be selected. %d in list", int(candidates_.size()));
    return false;
}

bool ZebServerList::isInUse(const ip::sockaddr_t& address) const { return findInUse(address) != inUse_.end(); }

bool ZebServerList::isTimedOut(const ip::sockaddr_t& address, uint64_t nowMs, uint32_t intervalMs, bool refresh) {
    auto found = findInUse(address);
    if (found == inUse_.end()) return false;
    // With a stamp of 1000 and an interval of 5000, 5999 is still within the period and 6000 is
    // timed out.
    if (nowMs - (*found)->stampMs < intervalMs) return false;
    // Without a refresh the stamp stays, so later calls go on reporting the time-out.
    if (refresh) (*found)->stampMs = commons::tick_ms();
    return true;
}

void ZebServerList::reportFailure(const ip::sockaddr_t& address) {
    auto found = findInUse(address);
    if (found == inUse_.end()) {
        commons::log(2, "[zeb] reportFailure: cannot find in inuse list: %s", ip::to_string(address).c_str());
        return;
    }
    Entry* entry = *found;
    commons::log(1, "[zeb] ZEB %s is disabled due to failing to join", ip::to_string(entry->address).c_str());
    // The pointer was read out beforehand, because erasing invalidates the iterator but not the
    // entry.
    disabled_.push_back(entry);
    inUse_.erase(found);
}

void ZebServerList::clear() {
    candidates_.clear();
    disabled_.clear();
    inUse_.clear();
    // Emptied last, since the three lists above point into it.
    entries_.clear();
}

}  // namespace orvex::rtc
