#pragma once
// The lookup servers one channel-lookup client asks: which one is asked
// next, which ones wait for a reply, and how long a failed one stays out of
// use. A plain member of its client, used on the engine thread only.
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "ip_address.h"

namespace orvex::rtc {

class UlnoServerPool {
public:
    // Given to built-in and resolved addresses, and to configured ones
    // without a port, in this order.
    static constexpr uint16_t kDefaultPorts[3] = {8000, 1080, 25000};
    static constexpr uint32_t kFirstBackoffMs = 4000;
    static constexpr uint32_t kBackoffCapMs = 30000;

    struct Entry {
        commons::ip::sockaddr_t address;
        bool succeeded = false;  // never cleared
        uint32_t backoffMs = 0;
        // A candidate: disabled until then (0 = not disabled). In flight: when
        // its request was sent.
        uint64_t stampMs = 0;
    };

    UlnoServerPool();

    // Clears everything and loads the built-in literals (deployment.h) with
    // the default ports: 51 entries.
    void resetToBuiltIn();
    void clear();
    // Each host with the three default ports.
    void addHosts(const std::vector<std::string>& hosts);
    void addResolvedHosts(const std::vector<std::string>& hosts) { addHosts(hosts); }
    // New pairs go to the front (the newest are tried first), each IPv4
    // literal preceded by its IPv6 form. A pair already present is skipped;
    // repeats within one call are not caught.
    void addAddresses(const std::vector<std::pair<std::string, uint16_t>>& pairs);

    // The first candidate of the family (IPv4 exactly when `preferIpv4`)
    // whose disable time has passed goes in flight.
    bool select(commons::ip::sockaddr_t& out, bool preferIpv4);
    // The in-flight server answered with an error (-1: no media server):
    // disabled for its back-off, to the end of the candidates.
    void reportFailure(const commons::ip::sockaddr_t& address, int code);
    // The in-flight server answered: first candidate again, back-off cleared.
    void reportSuccess(const commons::ip::sockaddr_t& address);
    // Takes back the requests at least `timeoutMs` old, without back-off.
    int collectTimedOut(uint32_t timeoutMs, std::vector<commons::ip::sockaddr_t>* out = nullptr);

    size_t candidateCount() const { return candidates_.size(); }
    size_t inFlightCount() const { return inFlight_.size(); }
    size_t entryCount() const { return entries_.size(); }
    // In order, for tests and logs.
    std::vector<Entry> candidates() const;
    std::vector<Entry> inFlight() const;

private:
    std::list<Entry*>::iterator findInFlight(const commons::ip::sockaddr_t& address);

    std::list<Entry> entries_;  // owned; a list keeps the references stable
    std::list<Entry*> candidates_;
    std::list<Entry*> inFlight_;
};

}  // namespace orvex::rtc
