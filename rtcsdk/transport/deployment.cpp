/*
 * Picks server addresses and a host name from build-time defaults or the environment. Each list
 * getter returns its default when the variable is unset, and otherwise takes the override only as
 * a whole: one bad entry discards the entire list. Nothing is cached, so each call reads the
 * environment again, and the defaults themselves are not checked for shape.
 */
#include "deployment.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "ip_address.h"
#include "log.h"

namespace orvex::rtc::deployment {

namespace {

// Empty pieces are kept: "a,,b" gives three entries and an empty text gives one empty entry, so a
// stray comma or a blank variable fails the shape checks below.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

bool parses(int family, const std::string& text) {
    // Sixteen bytes hold an IPv6 address, the larger of the two families; only the parse result is
    // used.
    unsigned char bytes[16];
    return ::inet_pton(family, text.c_str(), bytes) == 1;
}

// One IPv6 literal (a zone index allowed), then eight IPv4 literals.
bool hasBuiltInShape(const std::vector<std::string>& list) {
    if (list.size() != kUlnoBuiltInCount) return false;
    // inet_pton refuses a zone suffix, so it is cut for this check only; the list handed back
    // keeps it.
    if (!parses(AF_INET6, commons::ip::strip_zone_index(list[0]))) return false;
    for (size_t i = 1; i < list.size(); ++i) {
        if (!commons::ip::is_ipv4(list[i]) || !parses(AF_INET, list[i])) return false;
    }
    return true;
}

bool allIpv4(const std::vector<std::string>& list, size_t count) {
    if (list.size() != count) return false;
    for (const std::string& text : list) {
        if (!commons::ip::is_ipv4(text) || !parses(AF_INET, text)) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> ulnoBuiltInAddresses() {
    const std::vector<std::string> builtIn = split(ORVEXRTC_ULNO_BUILTIN_DEFAULT, ',');
    const char* value = std::getenv(kUlnoBuiltInVariable);
    if (!value) return builtIn;
    const std::vector<std::string> override = split(value, ',');
    if (!hasBuiltInShape(override)) {
        commons::log(4, "[ulno] %s ignored: nine literals expected, one IPv6 then eight IPv4", kUlnoBuiltInVariable);
        return builtIn;
    }
    return override;
}

std::vector<std::string> iceBuiltInAddresses() {
    const std::vector<std::string> builtIn = split(ORVEXRTC_ICE_BUILTIN_DEFAULT, ',');
    const char* value = std::getenv(kIceBuiltInVariable);
    if (!value) return builtIn;
    const std::vector<std::string> override = split(value, ',');
    if (!allIpv4(override, kIceBuiltInCount)) {
        commons::log(4, "[p2p] %s ignored: four IPv4 literals expected", kIceBuiltInVariable);
        return builtIn;
    }
    return override;
}

std::string ulnoHostName() {
    const char* value = std::getenv(kUlnoHostVariable);
    // No shape is checked here, so a variable that is set but blank still replaces the default.
    return value ? value : ORVEXRTC_ULNO_HOST_DEFAULT;
}

}  // namespace orvex::rtc::deployment
