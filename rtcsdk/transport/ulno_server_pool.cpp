/*
 * Keeps lookup servers in two queues of pointers, candidates and in flight, over one list that
 * owns the entries. select() moves an entry from the first queue to the second, and a success, a
 * failure or a time-out moves it back, to the front or the end depending on the outcome. An
 * entry's stampMs changes meaning with the queue it is in, so the move and the new stamp belong
 * together. Reports about an address that isn't in flight are ignored.
 */
#include "ulno_server_pool.h"

#include <set>

#include "clock.h"
#include "deployment.h"
#include "log.h"

namespace orvex::rtc {

UlnoServerPool::UlnoServerPool() { resetToBuiltIn(); }

void UlnoServerPool::clear() {
    candidates_.clear();
    inFlight_.clear();
    entries_.clear();
}

void UlnoServerPool::resetToBuiltIn() {
    clear();
    std::vector<std::string> hosts;
    for (const auto& literal : deployment::ulnoBuiltInAddresses()) hosts.push_back(commons::ip::normalize_ip_literal(literal));
    addHosts(hosts);
    candidates_.clear();
    inFlight_.clear();
    for (auto& entry : entries_) candidates_.push_back(&entry);
}

void UlnoServerPool::addHosts(const std::vector<std::string>& hosts) {
    std::vector<std::pair<std::string, uint16_t>> pairs;
    // Ports form the outer loop and addAddresses() pushes to the front, so the order is reversed:
    // the last host with port 25000 ends up ahead of the first host with port 8000.
    for (uint16_t port : kDefaultPorts) {
        for (const auto& host : hosts) pairs.emplace_back(host, port);
    }
    addAddresses(pairs);
}

void UlnoServerPool::addAddresses(const std::vector<std::pair<std::string, uint16_t>>& pairs) {
    std::set<std::pair<std::string, uint16_t>> present;
    for (const auto& entry : entries_) present.emplace(commons::ip::to_ip_string(entry.address), entry.address.host_port());
    for (const auto& [host, port] : pairs) {
        if (present.count({host, port})) continue;
        Entry entry;
        entry.address = commons::ip::to_address(host, port);
        entries_.push_front(entry);
        candidates_.push_front(&entries_.front());
        if (commons::ip::is_ipv4(host)) {
            Entry v6;
            // Pushed after its IPv4 entry and therefore in front of it. The two are separate
            // entries, each with its own back-off, and select() picks between them by family.
            v6.address = commons::ip::ipv4_to_ipv6(entry.address);
            entries_.push_front(v6);
            candidates_.push_front(&entries_.front());
        }
    }
}

bool UlnoServerPool::select(commons::ip::sockaddr_t& out, bool preferIpv4) {
    const uint64_t now = commons::tick_ms();
    for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
        Entry* entry = *it;
        const bool ipv4 = entry->address.family() == commons::ip::kFamilyIPv4;
        if (ipv4 != preferIpv4) continue;
        // A failed server is passed over until its disable time lies in the past; the scan goes
        // on, so a later candidate can still be chosen.
        if (entry->stampMs != 0 && entry->stampMs >= now) continue;
        out = entry->address;
        // From here the stamp is the send time that collectTimedOut() measures from.
        entry->stampMs = now;
        inFlight_.push_back(entry);
        candidates_.erase(it);
        commons::log(1, "[ulno] selected: %s", commons::ip::to_string(out).c_str());
        return true;
    }
    commons::log(4, "[ulno] No available ULNO can be selected. %d in list", int(candidates_.size()));
    return false;
}

std::list<UlnoServerPool::Entry*>::iterator UlnoServerPool::findInFlight(const commons::ip::sockaddr_t& address) {
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
        if ((*it)->address == address) return it;
    }
    return inFlight_.end();
}

void UlnoServerPool::reportFailure(const commons::ip::sockaddr_t& address, int) {
    const auto it = findInFlight(address);
    if (it == inFlight_.end()) return;
    Entry* entry = *it;
    // The wait doubles from 4000 to 8000 and 16000 ms, then 32000 is cut to 30000. A server that
    // has ever succeeded gets 4000 each time, since succeeded stays set.
    if (entry->backoffMs == 0 || entry->succeeded) {
        entry->backoffMs = kFirstBackoffMs;
    } else {
        entry->backoffMs = entry->backoffMs * 2 > kBackoffCapMs ? kBackoffCapMs : entry->backoffMs * 2;
    }
    entry->stampMs = commons::tick_ms() + entry->backoffMs;
    commons::log(1, "[ulno] %s is reported failure, and will be disabled for %d ms",
                 commons::ip::to_string(entry->address).c_str(), int(entry->backoffMs));
    inFlight_.erase(it);
    candidates_.push_back(entry);
}

void UlnoServerPool::reportSuccess(const commons::ip::sockaddr_t& address) {
    const auto it = findInFlight(address);
    if (it == inFlight_.end()) return;
    Entry* entry = *it;
    entry->backoffMs = 0;
    entry->stampMs = 0;
    entry->succeeded = true;
    inFlight_.erase(it);
    candidates_.push_front(entry);
}

int UlnoServerPool::collectTimedOut(uint32_t timeoutMs, std::vector<commons::ip::sockaddr_t>* out) {
    const uint64_t now = commons::tick_ms();
    int count = 0;
    while (!inFlight_.empty()) {
        Entry* entry = inFlight_.front();
        // select() appends, so the oldest request is in front and the first young one ends the
        // search. With a limit of 2000, ages 2500, 2100 and 900 ms give back two.
        if (now - entry->stampMs < timeoutMs) break;
        if (out) out->push_back(entry->address);
        entry->backoffMs = 0;
        entry->stampMs = 0;
        inFlight_.pop_front();
        candidates_.push_back(entry);
        ++count;
    }
    return count;
}

std::vector<UlnoServerPool::Entry> UlnoServerPool::candidates() const {
    std::vector<Entry> out;
    for (const Entry* entry : candidates_) out.push_back(*entry);
    return out;
}

std::vector<UlnoServerPool::Entry> UlnoServerPool::inFlight() const {
    std::vector<Entry> out;
    for (const Entry* entry : inFlight_) out.push_back(*entry);
    return out;
}

}  // namespace orvex::rtc
