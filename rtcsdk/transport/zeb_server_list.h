#pragma once
// The media servers the lookups named for the current call, and which one a
// channel tries next. A server is a candidate (selectable, most preferred
// first), in use (selected for a channel) or disabled (failed to log one in,
// until a later lookup result lists it again). A plain member of the
// channel controller; engine thread only, no timers, no signals.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ip_address.h"
#include "transport_records.h"

namespace orvex::rtc {

class ZebServerList {
public:
    struct Entry {
        commons::ip::sockaddr_t address;  // as the lookup result gave it
        // The form `select` handed out last: on an IPv6-only network an IPv4
        // server's NAT64 form, which is the address its channel knows.
        commons::ip::sockaddr_t handedOut;
        std::string ticket;
        uint64_t stampMs = 0;  // 0 when new or recycled; else selection or last time-out
    };

    // New servers and re-listed disabled ones go ahead of every older
    // candidate, in the order of the result. A re-listed disabled server takes
    // the result's ticket unless that is empty: its old ticket may be what the
    // server refused. Candidates and servers in use keep ticket and place.
    void addServers(const std::vector<signal::ZebServerAddress>& servers);
    // Moves the first usable candidate to in use: with `ipv4` only IPv4
    // servers, else every server in its IPv6 form (NAT64 for IPv4 ones).
    bool select(commons::ip::sockaddr_t& address, std::string& ticket, bool ipv4);
    // These three match a server in use by its own address or the form it
    // was handed out in.
    bool isInUse(const commons::ip::sockaddr_t& address) const;
    // True when the server has been in use `intervalMs` or longer since its
    // selection or last reported time-out; `refresh` restarts that period.
    bool isTimedOut(const commons::ip::sockaddr_t& address, uint64_t nowMs, uint32_t intervalMs, bool refresh);
    void reportFailure(const commons::ip::sockaddr_t& address);
    void clear();

    // In order, for tests and logs.
    std::vector<Entry> candidates() const { return copy(candidates_); }
    std::vector<Entry> inUse() const { return copy(inUse_); }
    std::vector<Entry> disabled() const { return copy(disabled_); }

private:
    using Refs = std::list<Entry*>;
    static std::vector<Entry> copy(const Refs& refs);
    static Refs::iterator findByKey(Refs& refs, const commons::ip::sockaddr_t& key);
    Refs::iterator findInUse(const commons::ip::sockaddr_t& address);
    Refs::const_iterator findInUse(const commons::ip::sockaddr_t& address) const;

    std::list<Entry> entries_;  // owned; a list keeps the references stable
    Refs candidates_;
    Refs disabled_;
    Refs inUse_;
};

}  // namespace orvex::rtc
