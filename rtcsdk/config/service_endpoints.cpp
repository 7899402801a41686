/*
 * Chooses each service's host and address from the environment or the built-in values, and
 * converts addresses from and to text. Both public getters go through endpoint(), which gives an
 * address override to parseIpv4Endpoint(). Nothing is kept between calls, so each call reads the
 * environment again.
 */
#include "service_endpoints.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "ip_address.h"
#include "log.h"

namespace orvex::rtc {

namespace {

ServiceEndpoint endpoint(const char* hostVariable, const char* addressVariable, const char* builtInHost,
                         const char* builtInAddress) {
    ServiceEndpoint out;
    const char* host = std::getenv(hostVariable);
    // A variable set to an empty string counts as set and gives an empty host.
    out.host = host ? host : builtInHost;
    out.address = builtInAddress;
    const char* address = std::getenv(addressVariable);
    if (address) {
        std::string parsed;
        uint16_t port = kServicePort;
        if (parseIpv4Endpoint(address, parsed, port)) {
            out.address = parsed;
            out.port = port;
        } else {
            commons::log(4, "%s ignored: an IPv4 address with an optional port expected", addressVariable);
        }
    }
    return out;
}

}  // namespace

bool parseIpv4Endpoint(const std::string& text, std::string& address, uint16_t& port) {
    const size_t colon = text.find(':');
    const std::string ip = text.substr(0, colon);
    in_addr bytes;
    if (!commons::ip::is_ipv4(ip) || ::inet_pton(AF_INET, ip.c_str(), &bytes) != 1) return false;
    uint16_t parsedPort = kServicePort;
    if (colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        // The digit check refuses signs and spaces that strtoul would accept, as well as a second
        // colon. Five digits at most keep the value within unsigned long, so "99999" reaches the
        // range check below and fails there.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
        if (value == 0 || value > 65535) return false;
        parsedPort = uint16_t(value);
    }
    // The outputs are written only after every check has passed, so a refused text leaves them as
    // they were.
    address = ip;
    port = parsedPort;
    return true;
}

std::string serviceAddressText(const commons::ip::sockaddr_t& address, bool wantIpv4) {
    commons::ip::sockaddr_t converted;
    commons::ip::convert_family(address, converted, wantIpv4);
    const std::string port = std::to_string(converted.host_port());
    if (converted.family() == commons::ip::kFamilyIPv6)
        return "[" + commons::ip::to_ip_string_v6(converted) + "]:" + port;
    const std::string ip = commons::ip::to_ip_string_v4(converted);
    // An address with no IPv4 text still gives a well-formed "host:port".
    return (ip.empty() ? "0.0.0.0" : ip) + ":" + port;
}

ServiceEndpoint policyEndpoint() {
    return endpoint(kPolicyHostVariable, kPolicyAddressVariable, ORVEXRTC_POLICY_HOST_DEFAULT,
                    ORVEXRTC_POLICY_ADDRESS_DEFAULT);
}

ServiceEndpoint recordingEndpoint() {
    return endpoint(kRecordingHostVariable, kRecordingAddressVariable, ORVEXRTC_RECORDING_HOST_DEFAULT,
                    ORVEXRTC_RECORDING_ADDRESS_DEFAULT);
}

}  // namespace orvex::rtc
